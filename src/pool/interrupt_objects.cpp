/*
 * Builds the names under which processes share the kernel objects of a pool interrupt, tests for
 * marker events and turns a failed step into an exception. Each name starts with the Global
 * prefix, which reaches across sessions, and carries the given guid; two add a thread or process
 * id. Processes meet only by equal names, so the texts must stay the same in all of them.
 */
#include "pool/interrupt_objects.h"

#include <stdexcept>

#include "foundation/error.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace Pool {
namespace interrupt_objects {

std::string eventName(const std::string& guid) { return "Global\\InterruptPoolOperation_" + guid; }

// Windows keeps events, semaphores, mutexes and file mappings in one namespace, so each kind of
// object needs its own prefix.
std::string semaphoreName(const std::string& guid) { return "Global\\InterruptPoolOperationSemaphore_" + guid; }

std::string requestMarkerName(const std::string& guid, DWORD threadId) {
  // For guid g and thread 12 the name ends in InterruptPoolOperationReq_g_12.
  return VaultUtilities::formatMessage("Global\\InterruptPoolOperationReq_%s_%u", guid.c_str(),
                                       static_cast<unsigned>(threadId));
}

std::string selfInterruptibleName(const std::string& guid) { return "Global\\InterruptSelfInterruptible_" + guid; }

std::string disabledMarkerName(const std::string& guid, DWORD processId) {
  return VaultUtilities::formatMessage("Global\\InterruptDisabled_%s_%u", guid.c_str(),
                                       static_cast<unsigned>(processId));
}

std::string requestersName(const std::string& guid) { return "Global\\InterruptPoolOperationRequesters_" + guid; }

std::string requestersMutexName(const std::string& guid) {
  return "Global\\InterruptPoolOperationRequestersMutex_" + guid;
}

bool markerExists(const std::string& name) {
  HANDLE marker = OpenEventA(EVENT_ALL_ACCESS, TRUE, name.c_str());
  // Any failure to open counts as no marker, not just a missing name.
  if (!marker) return false;
  // An open handle would keep the marker alive after its owner closed it.
  CloseHandle(marker);
  return true;
}

std::string errorText(DWORD error) {
  const char* text = platform::win_error_text(error);
  // The text may be null, and std::string must not be built from null.
  return text ? text : "Unknown error";
}

// The error is passed in, as calls made since the failure may have replaced the last error.
void raise(Failure failure, const std::string& taskName, DWORD error) {
  const char* name = taskName.c_str();
  const int number = static_cast<int>(error);
  const std::string text = errorText(error);
  std::string message;
  switch (failure) {
    case Failure::CreateEvent:
      message = VaultUtilities::formatMessage("Could not create interrupt event for task '%s' (Error #%d, '%s')", name,
                                              number, text.c_str());
      break;
    // The one message without quotes round the error text.
    case Failure::SetEvent:
      message = VaultUtilities::formatMessage("Could not set interrupt event for task '%s' (Error #%d, %s)", name,
                                              number, text.c_str());
      break;
    case Failure::CreateSemaphore:
      message = VaultUtilities::formatMessage("Could not create interrupt semaphore for task '%s' (Error #%d, '%s')",
                                              name, number, text.c_str());
      break;
    case Failure::CreateSelfInterruptible:
      message = VaultUtilities::formatMessage(
          "Could not create self interruptible interrupt event for task '%s' (Error #%d, '%s')", name, number,
          text.c_str());
      break;
    case Failure::CreateRequesters:
      message = VaultUtilities::formatMessage(
          "Could not create the interrupt requesters table for task '%s' (Error #%d, '%s')", name, number,
          text.c_str());
      break;
  }
  throw std::runtime_error(message);
}

}  // namespace interrupt_objects
}  // namespace Pool
