#pragma once
// Pool::TaskRowLock: keeps apart, in every process of the machine, the
// changes of the vault's task rows that a making of a task and a mount
// judge each other by, those of one name under one computer and those of
// one GUID: the named mutexes "Global\TaskRows_<computer id>_<name>" (the
// name in lower case, as a hash: names that hash alike only share a lock)
// and "Global\TaskRow_<GUID>" (without braces, in lower case), taken in
// that order. A making holds it from its row to its set, or to
// the row's removal when the set cannot be made; a mount holds it where it
// asks whether the vault holds its task and where it adds its row. So
// neither judges by a row that the other is about to take away again, and
// the two end as one of them alone and then the other would. Taken before
// any SyncSetLock. A holder that died leaves it to the next waiter; a
// thread may take it again while holding it. The wait for each name is
// "InternalSyncLockTimeout" milliseconds (default 120000), as the set
// lock's, from its open on: a process stopped inside the name's holder
// table holds the open no longer.

#include <cstdint>
#include <string>

#include "platform/win_types.h"

namespace Pool {

class TaskRowLock {
 public:
  // Raises std::runtime_error naming the mutex when it cannot be made or
  // its wait runs out, holding nothing then.
  TaskRowLock(const std::string& taskGuid, std::uint32_t computerId, const std::string& taskName);
  ~TaskRowLock();
  TaskRowLock(const TaskRowLock&) = delete;
  TaskRowLock& operator=(const TaskRowLock&) = delete;

 private:
  void take(const std::string& name, HANDLE& mutex);
  void release();

  HANDLE computer_ = nullptr;
  HANDLE guid_ = nullptr;
};

}  // namespace Pool
