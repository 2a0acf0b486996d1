#pragma once
// SyncSetLock: the lock of one synchronisation-file directory, shared by the
// processes of a vault. Its named mutex is named after the folder's identity
// ("Global\SyncSet_<device>_<inode>", links followed), so that every
// spelling of one folder (letter case, long form, a link, a share or a bind
// mount leading into it) is one lock. A folder not there yet is named after
// its deepest folder that is, with the names below it as the path mapping
// folds them ("Global\SyncSet_803_5e1/new/t"); each folder above a
// directory gives it a name the same way. So that a locker that named the
// folder before it was made and one that named it after are one lock, the
// first looks again once it holds its name and takes the folder's own name
// too where it was made meanwhile, and every locker first takes those names
// above its own that such a locker made. Text that the platform cannot map
// takes the mutex "Global\<directory>" with '$', '/', ':' and '\' made '_'
// and a trailing backslash ("D:\Vault\T1" locks Global\D__Vault_T1_).
// Held from construction to destruction; a thread may take it again while
// holding it; a holder that died leaves it to the next waiter. The wait is
// "InternalSyncLockTimeout" milliseconds (default 120000) for the whole
// lock, read by the first lock of the process.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/futex.h"
#include "platform/win_types.h"

class SyncSetLock {
 public:
  // Raises std::runtime_error "Could not create sync file lock of folder
  // ...", or "Could not obtain sync file lock: timeout after ..." when the
  // wait runs out (also where another process holds a name's holder table
  // all along), or "Could not obtain sync file lock of folder ..." when it
  // could not be had otherwise; each says why and names the directory as
  // given (and the named object's entry, where what is at its name refused
  // it).
  explicit SyncSetLock(const std::string& directory);
  ~SyncSetLock();
  SyncSetLock(const SyncSetLock&) = delete;
  SyncSetLock& operator=(const SyncSetLock&) = delete;

  // The mutex names of a directory, those of the folders farthest above it
  // first, and its own, the last.
  static std::vector<std::string> mutexNames(const std::string& directory);
  static std::string mutexName(const std::string& directory);

  // Tests: called with "named" once a lock has its names, before it takes
  // any, and with "made meanwhile" where a lock of a folder not there when
  // named finds it made, before it takes the folder's own name.
  static void setStepHook(const std::function<void(const char* step)>& hook);

 private:
  bool holds(const std::string& name) const;
  // What is left of the lock's wait.
  DWORD left() const;
  // Waits for `mutex` of `name`, then held; raises, holding nothing, where
  // the wait fails.
  void take(HANDLE mutex, const std::string& name);
  // Raises `what`, holding nothing.
  [[noreturn]] void fail(const std::string& what);
  // When the whole wait runs out.
  platform::Deadline deadline() const;
  // Raises that the mutex could not be made or opened (the last error `error`).
  [[noreturn]] void failToCreate(DWORD error);
  // Raises that the wait ran out, ending with `reason` (": ..." or empty).
  [[noreturn]] void failTimedOut(const std::string& reason);
  void release();

  std::string directory_;  // as the caller gave it, for the messages
  DWORD wait_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::vector<HANDLE> mutexes_;     // held, in the order taken
  std::vector<std::string> names_;  // theirs
};
