#pragma once
// LockMutex: holds a named mutex for the life of a scope. An abandoned
// mutex (its holder died) counts as taken, as the record behind it is
// still usable.

#include "platform/win_types.h"

class LockMutex {
 public:
  // An empty handle makes a lock that does nothing. Throws
  // std::runtime_error when the wait times out or fails.
  LockMutex(HANDLE mutex, DWORD timeoutMs);
  ~LockMutex();
  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;

 private:
  HANDLE mutex_;
};
