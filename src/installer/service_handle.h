#pragma once
// CServiceHandle: one service-control handle (the manager's or a
// service's), closed when the object ends without disturbing the thread's
// last error, and the waits for a service to reach its running or stopped
// state. Waits go through the system's sleep (os_time), so tests skip them.

#include "platform/services.h"

namespace Corvell {

class CServiceHandle {
 public:
  explicit CServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~CServiceHandle();
  CServiceHandle(const CServiceHandle&) = delete;
  CServiceHandle& operator=(const CServiceHandle&) = delete;

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the handle held (keeping the last error) and takes `handle`.
  void reset(SC_HANDLE handle = nullptr);

  // Whether the service can be opened. A missing one (1060) gives false
  // with the last error cleared; another failure adds a text to the error
  // list and gives false.
  static bool Exists(SC_HANDLE manager, const char* name);
  // True when deleted, missing (1060) or marked for deletion (1072).
  bool DeleteService();
  // Starts the service (three more tries 5 s apart after a refusal) and
  // polls its state `polls` times `interval` ms apart until it runs.
  bool StartServiceA(unsigned polls, unsigned interval);
  // Asks the service to stop and polls until it stopped, at most `polls`
  // waits of `interval` ms.
  bool StopSingleService(unsigned polls, unsigned interval);
  // Sets the account the service runs as; an empty account or password
  // counts as not given (the password is never kept, see services.h).
  bool ChangeServiceCredentials(const char* account, const char* password);

 private:
  SC_HANDLE handle_;
};

}  // namespace Corvell
