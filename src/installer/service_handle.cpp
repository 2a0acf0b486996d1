/*
 * Opens, starts, stops, deletes and reconfigures Windows services through one owned handle. A
 * caller wraps a handle it has opened, and the member functions pass it to the system calls of the
 * same kind, written with a leading :: because some members share their names. Results come back
 * as a bool, with the thread's last error carrying the reason, so codes are saved before other
 * calls can replace them. Starting and checking for existence also add texts to the shared
 * g_DLLErrors list.
 */
#include "installer/service_handle.h"

#include <string>

#include "foundation/os_time.h"
#include "installer/dll_error.h"
#include "installer/loggable.h"
#include "platform/last_error.h"

namespace Corvell {

namespace {

constexpr DWORD kStartRetries = 3;
constexpr DWORD kStartRetryWait = 5000;

void pause(DWORD milliseconds) { os_time::source().sleep(milliseconds); }

}  // namespace

CServiceHandle::~CServiceHandle() { reset(); }

void CServiceHandle::reset(SC_HANDLE handle) {
  if (handle_) {
    // Closing may overwrite the last error, and this also runs from the destructor while a
    // caller's failure code is still to be read.
    const DWORD error = GetLastError();
    CloseServiceHandle(handle_);
    SetLastError(error);
  }
  handle_ = handle;
}

bool CServiceHandle::Exists(SC_HANDLE manager, const char* name) {
  // Full access is asked for, so a service that is there but denies it takes the error path below,
  // not the missing one.
  CServiceHandle service(::OpenServiceA(manager, name, SERVICE_ALL_ACCESS));
  if (service) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
    SetLastError(0);
    return false;
  }
  g_DLLErrors.append("Tarnex Software Keldmoor encountered problems with the service " + std::string(name ? name : "") +
                     " (error code: " + std::to_string(error) + ").\nAborting installation.");
  SetLastError(error);
  return false;
}

bool CServiceHandle::DeleteService() {
  if (::DeleteService(handle_)) return true;
  const DWORD error = GetLastError();
  return error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE;
}

bool CServiceHandle::StartServiceA(unsigned polls, unsigned interval) {
  for (DWORD failures = 0; !::StartServiceA(handle_, 0, nullptr);) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      g_DLLErrors.append("The service may not have started successfully.\nPlease make sure that all Vault services have started.");
      break;
    }
    if (error == ERROR_SERVICE_ALREADY_RUNNING) break;
    // Refusals one to three each wait 5000 ms and try again; the fourth fails, after 15 seconds of
    // waiting.
    if (failures++ < kStartRetries) {
      logger().printMessage("Could not start the service, error code: %d. Will retry", static_cast<int>(error));
      pause(kStartRetryWait);
      continue;
    }
    g_DLLErrors.append("Could not start the service, error code: " + std::to_string(error));
    SetLastError(error);
    return false;
  }
  // Drops the code of a pending or already running service, so that success does not leave it
  // behind.
  SetLastError(0);
  for (unsigned poll = 0; poll < polls; ++poll) {
    SERVICE_STATUS status;
    if (!::QueryServiceStatus(handle_, &status)) {
      const DWORD error = GetLastError();
      g_DLLErrors.append("Could not query service status, error code: " + std::to_string(error));
      SetLastError(error);
      return false;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) return true;
    pause(interval);
  }
  g_DLLErrors.append("Service start try count exhausted");
  // A start that never reached running must not read as success.
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return false;
}

bool CServiceHandle::StopSingleService(unsigned polls, unsigned interval) {
  SERVICE_STATUS status;
  if (!::ControlService(handle_, SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING || error == ERROR_SERVICE_NOT_ACTIVE) {
      SetLastError(0);
      return true;
    }
    return false;
  }
  DWORD last = status.dwCurrentState;
  for (unsigned counted = 0;;) {
    // Only the stop request's own answer can make this true, since the loop returns once a query
    // reports stopped.
    if (!::QueryServiceStatus(handle_, &status)) return last == SERVICE_STOPPED;
    last = status.dwCurrentState;
    if (last == SERVICE_STOPPED) {
      SetLastError(0);
      return true;
    }
    // Stop pending, or any other state: the same bounded wait.
    if (++counted > polls) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
    pause(interval);
  }
}

bool CServiceHandle::ChangeServiceCredentials(const char* account, const char* password) {
  // A null tells the system to keep the current setting, so empty strings become null here.
  const char* name = account && *account ? account : nullptr;
  const char* secret = password && *password ? password : nullptr;
  return ::ChangeServiceConfigA(handle_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, name, secret, nullptr) != FALSE;
}

}  // namespace Corvell
