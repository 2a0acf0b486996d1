#pragma once
// Pool::LeftTransaction: the task transaction files a synchronisation
// folder holds (its log and working copies), judged where a mount claims
// the folder or the vault makes a set there. A transaction is its task's:
// the task its working copies of the synch files name in their headers or,
// once those are renamed (or cannot be read), the task the folder's synch
// files name. A transaction of a task the vault no longer holds was left by
// a writer that is gone: nothing commits it, and a playback would carry it
// into the next task made or mounted there, so it is cleared, with a
// warning, where that task's other files are cleared. Everything here runs
// under the folder's SyncSetLock, which the caller holds from the check to
// the change it guards.

#include <string>
#include <vector>

namespace DatabaseInterfaces {
class AdministratorInterface;
}

namespace Pool {

class LeftTransaction {
 public:
  // Reads `directory`: its transaction files and the tasks they name, each
  // asked of the vault by its one spelling. A lookup that fails raises, and
  // nothing is judged left. `madeGuid`, when given, is the GUID of a task
  // whose row was just added: a transaction naming it was left by an
  // earlier row of that GUID that the vault deleted, since the new row has
  // written nothing yet, and it counts as a gone task's.
  LeftTransaction(const std::string& directory, DatabaseInterfaces::AdministratorInterface& administrator,
                  const std::string& madeGuid = std::string());

  // The transaction files, in listing order.
  const std::vector<std::string>& files() const { return files_; }
  // The tasks the files name that the vault holds, as the files spell them.
  const std::vector<std::string>& heldTasks() const { return held_; }
  // The tasks the files name, held or not.
  const std::vector<std::string>& tasks() const { return named_; }
  // Whether the files are a gone writer's: there are some, and no task the
  // vault holds is named by them.
  bool left() const { return !files_.empty() && held_.empty(); }

  // When left: each file logged as a warning ending in `before`, then the
  // log removed, its removal flushed, so that no playback runs what stays,
  // then the working copies. Raises std::runtime_error naming what could
  // not be removed.
  void clear(const std::string& before) const;

 private:
  std::string directory_;
  std::vector<std::string> files_;
  std::vector<std::string> named_;
  std::vector<std::string> held_;
  bool remade_ = false;  // a task named is the one whose row was just added
};

}  // namespace Pool
