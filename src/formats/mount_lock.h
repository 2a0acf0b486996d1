#pragma once
// Pool::MountLock: keeps a second mount, or an export, of one task out
// while one runs, in any process of the machine: the named mutex
// "Global\TaskMount_<GUID>" (the GUID without braces, in lower case, so
// that every spelling of it is one lock). A killed holder's mutex counts
// as free.

#include <string>

#include "platform/win_types.h"

namespace Pool {

class MountLock {
 public:
  // Raises std::runtime_error when the mutex cannot be made or taken (naming
  // the error and its reason), or "Task <GUID> is being mounted by another
  // process" when another holds it.
  explicit MountLock(const std::string& taskGuid);
  ~MountLock();
  MountLock(const MountLock&) = delete;
  MountLock& operator=(const MountLock&) = delete;

  // Whether a process other than this one mounts that task now. Raises
  // std::runtime_error, naming the error and its reason, where that cannot
  // be told (the mutex cannot be made or waited for): a failed open is no
  // mount under way.
  static bool heldElsewhere(const std::string& taskGuid);

 private:
  HANDLE mutex_ = nullptr;
};

}  // namespace Pool
