#pragma once
// SyncSetLock: the lock of one synchronisation-file directory, shared by the
// processes of a vault: a named mutex "Global\<directory>" with '$', '/',
// ':' and '\' made '_' and a trailing backslash ("D:\Vault\T1" locks
// Global\D__Vault_T1_). The directory is taken as the platform resolves it
// (platform::resolved_windows_path), so that every spelling of one folder
// (letter case, long form, a link or a share leading into it) is one lock.
// Held from construction to destruction; a thread may take it again while
// holding it; a holder that died leaves it to the next waiter. The wait is
// "InternalSyncLockTimeout" milliseconds (default 120000), read by the
// first lock of the process.

#include <string>

#include "platform/win_types.h"

class SyncSetLock {
 public:
  // Raises std::runtime_error "Could not create sync file lock", or "Could
  // not obtain sync file lock: timeout" when the wait runs out.
  explicit SyncSetLock(const std::string& directory);
  ~SyncSetLock();
  SyncSetLock(const SyncSetLock&) = delete;
  SyncSetLock& operator=(const SyncSetLock&) = delete;

  // The mutex name for a directory.
  static std::string mutexName(const std::string& directory);

 private:
  HANDLE mutex_;
};
