#pragma once
// HandleHolder: a process-wide handle slot, empty at load; a handle stored
// in it is closed when the holder ends (the library unloads) or when another
// takes its place.

#include <atomic>

#include "platform/win_types.h"

class HandleHolder {
 public:
  HandleHolder() = default;
  ~HandleHolder();
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;

  HandleHolder& operator=(HANDLE handle);
  operator HANDLE() const { return handle_.load(); }

 private:
  std::atomic<HANDLE> handle_{nullptr};
};

// The event a vault service signals to stop its server.
extern HandleHolder hServerStopEvent;
