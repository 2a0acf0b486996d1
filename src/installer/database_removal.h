#pragma once
// The take-back of what an install of the database instance made (run by
// its undo, install_undo.h), and the removal of the instance: both run
// from a journal (install_journal.h) that is on disk before their first
// change, so that one cut short by a kill or a power loss is finished by
// the next install or uninstall. They remove only what the journal proves
// the install made, by descriptors where the cluster's account may change
// what lies there, and run no tool as root on what that account owns. The
// uninstall itself (DBConfigurator::UninstallDatabaseInstanceImpl) is here
// too.

#include <string>
#include <vector>

#include "installer/install_journal.h"

namespace Corvell {
namespace engine {

// Takes back the steps of an install or a removal of the instance for
// the cluster configuration folder `configuration`, newest first. A failed
// install's take-back (`removal` false) goes on past a step that fails and
// logs it; a removal stops at it and raises its failure, so that its
// journal stays for the next run to finish.
void takeBack(const std::vector<InstallStep>& steps, const std::string& configuration, bool removal);

// Where the installation's record is kept while the instance is installed.
std::string recordPath();

// Removes the installation's record with what it records: a removal's, or
// the record of the install taken back (the one of the same id).
void forgetRecord(const InstallJournal& journal);

// Takes back an install that a kill or a power loss cut short, or
// finishes such a removal, as the journal at `path` records it, newest
// first, then removes the journal. A journal that cannot be trusted is
// refused whole, and nothing is taken back. Answers the engine type of the
// removal it finished, else 0.
int finishInterruptedWork(const std::string& path);

}  // namespace engine
}  // namespace Corvell
