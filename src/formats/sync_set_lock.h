#pragma once
// SyncSetLock: the lock of one synchronisation-file directory, shared by the
// processes of a vault. Its named mutexes are named after the folder's
// identity ("Global\SyncSet_<device>_<inode>", links followed), so that every
// spelling of one folder (letter case, long form, a link, a share or a bind
// mount leading into it) is one lock. A folder not there yet is named after
// its deepest folder that is, with the names below it as the path mapping
// folds them ("Global\SyncSet_803_5e1/new/t"). Each folder the directory's
// path passes on the way from its drive or share is taken too, with the
// names from it down: a locker that named the directory before it was made
// and one that named it after meet at the folder above it. Text that the
// platform cannot map takes the one mutex "Global\<directory>" with '$',
// '/', ':' and '\' made '_' and a trailing backslash ("D:\Vault\T1" locks
// Global\D__Vault_T1_).
// Held from construction to destruction; a thread may take it again while
// holding it; a holder that died leaves it to the next waiter. The wait is
// "InternalSyncLockTimeout" milliseconds (default 120000) for the whole
// lock, read by the first lock of the process.

#include <string>
#include <vector>

#include "platform/win_types.h"

class SyncSetLock {
 public:
  // Raises std::runtime_error "Could not create sync file lock", or "Could
  // not obtain sync file lock: timeout" when the wait runs out.
  explicit SyncSetLock(const std::string& directory);
  ~SyncSetLock();
  SyncSetLock(const SyncSetLock&) = delete;
  SyncSetLock& operator=(const SyncSetLock&) = delete;

  // The mutex names for a directory, in the order they are taken (the
  // folders farthest above it first), and the directory's own, the last.
  static std::vector<std::string> mutexNames(const std::string& directory);
  static std::string mutexName(const std::string& directory);

 private:
  void release();

  std::vector<HANDLE> mutexes_;  // held, in the order taken
};
