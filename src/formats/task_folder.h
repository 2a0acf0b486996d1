#pragma once
// Whether a folder is the synchronisation folder the vault keeps for a task,
// and whether the vault still holds that task: what a save of a set, and a
// task transaction's commit or playback, ask under the folder's SyncSetLock
// before they change the folder. A mount's roll-back holds that lock from
// its check to its removal of the task, so a change that passes here never
// lands in the folder of a task that is gone.

#include <string>

#include "database/task_data_object.h"

namespace DatabaseInterfaces {
class AdministratorInterface;
}

// Whether `directory` is the task's own synchronisation folder: a vault
// task (a row, not standalone) with its location chosen, and the folder the
// platform maps `directory` to is, by its device and inode, the one the
// task's location maps to, however either is spelt. A folder of another
// provider's, which has no identity here, is compared by its text. Where
// the task's folder cannot be worked out, `directory` is taken as its own.
bool isTaskSynchFolder(const DataObjects::TaskDataObject& task, const std::string& directory);

// Whether two task GUID texts are one: braces and letter case aside,
// whatever else the texts hold.
bool sameTaskGuid(const std::string& one, const std::string& other);

// The one spelling the vault is asked a task GUID by: no braces, lower case.
std::string bareTaskGuid(const std::string& guid);

// Whether the vault holds a task of that GUID, however the text spells it.
// A lookup that fails raises: nothing is judged a gone task's leftover
// while the vault cannot answer.
bool vaultHoldsTaskGuid(DatabaseInterfaces::AdministratorInterface& administrator, const std::string& guid);

// The task GUID text in the header of the synchronisation file (or copy of
// one) at `path`; raises when the header cannot be read.
std::string taskGuidInHeader(const std::string& path);

// Whether the vault still holds the task: its id, with its GUID. A change
// to the task's own folder once it does not would land where no task finds
// it, or over the set of a task mounted again since under a new id.
bool vaultHoldsTask(const DataObjects::TaskDataObject& task);
