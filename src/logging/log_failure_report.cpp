/*
 * Turns a failure of the logging into one event log entry, without going through the log calls
 * that failed.
 */
#include "logging/log_failure_report.h"

#include <exception>

#include "foundation/error.h"
#include "logging/system_event.h"
#include "platform/last_error.h"
#include "platform/process.h"

namespace logging_detail {

void reportLoggingFailure(const std::string& what) noexcept {
  try {
    // Read before anything else, since later system calls may replace the thread's last error.
    std::string reason = std::to_string(static_cast<int>(GetLastError()));
    // Empty outside a catch block; the error number then stays the reason. Rethrowing is the way
    // to reach the exception's text.
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& error) {
        reason = error.what();
      } catch (...) {
      }
    }
    const VaultUtilities::Error entry(1, 4097, "[%d,%d] %s, error = %s", static_cast<int>(GetCurrentProcessId()),
                                      static_cast<int>(GetCurrentThreadId()), what.c_str(), reason.c_str());
    VaultUtilities::WriteSystemEvent(entry, "Vault File Services", nullptr, 0);
  } catch (...) {
    // Nothing is left to report a failed report to.
  }
}

}  // namespace logging_detail
