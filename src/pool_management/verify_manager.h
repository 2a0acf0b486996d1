#pragma once
// Pelmark::VerifyManager: the checks before a task's pool data is verified.
// verifyTask makes sure the task's synchronisation files can be read,
// re-creates a missing main or mirror file (under the task's pool system
// write lock), and lists the task files and the online pools to verify;
// verifyTaskFile checks one index file of the task, a file too short or
// failing its header check raising Pool::DisableTaskWritersError (which
// the pool error handler turns into marking the task suspect).

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "jobs/vault_command_session.h"

namespace Pelmark {

class VerifyManager {
 public:
  // Appends the paths of "synch.dat" and "synch.mir" (main first; none for
  // a set of the old file format) and the GUIDs of the task's pools that
  // are not secondary, in database order. Every failure is logged and
  // raised as PelmarkException with its text.
  static void verifyTask(const boost::shared_ptr<VaultCommandSession>& session, const DataObjects::TaskDataObject& task,
                         std::vector<std::string>& taskFiles, std::vector<std::string>& poolGuids);
  // A file error or a file shorter than its 512-byte header raises
  // Pool::DisableTaskWritersError for the task; other pool errors pass as
  // they are; anything else raises PelmarkException.
  static void verifyTaskFile(const boost::shared_ptr<VaultCommandSession>& session,
                             const DataObjects::TaskDataObject& task, const std::string& path);
};

}  // namespace Pelmark
