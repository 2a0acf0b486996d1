#pragma once
// The named objects through which pool operation interrupts meet, keyed by
// the task's GUID (see pool_op_interrupt_checker.h and interrupt_request.h),
// and the small calls both sides use on them.

#include <string>

#include "platform/win_types.h"

namespace Pool {
namespace interrupt_objects {

// "Global\InterruptPoolOperation_<guid>": signalled while a request is active.
std::string eventName(const std::string& guid);
// "Global\InterruptPoolOperationSemaphore_<guid>": requesters beyond the first.
std::string semaphoreName(const std::string& guid);
// "Global\InterruptPoolOperationReq_<guid>_<thread>": that thread asked itself.
std::string requestMarkerName(const std::string& guid, DWORD threadId);
// "Global\InterruptSelfInterruptible_<guid>": requesters want their own thread stopped too.
std::string selfInterruptibleName(const std::string& guid);
// "Global\InterruptDisabled_<guid>_<process>": the process's maintenance event stays out of lock waits.
std::string disabledMarkerName(const std::string& guid, DWORD processId);
// The live requesters beside the semaphore, and the robust mutex over them
// and over every change of the event and the semaphore.
std::string requestersName(const std::string& guid);
std::string requestersMutexName(const std::string& guid);
// Entries of the requesters' table.
constexpr unsigned kRequesterEntries = 128;

// Whether the event `name` exists: opened by name (never created) and
// closed at once.
bool markerExists(const std::string& name);

// The system's text of `error`, or "Unknown error" when it has none.
std::string errorText(DWORD error);

// What could not be made; each has its own text naming the task, the
// error number and the system's text.
enum class Failure {
  CreateEvent,              // the interrupt event or a request marker
  SetEvent,                 // setting the existing interrupt event
  CreateSemaphore,          // the requester semaphore
  CreateSelfInterruptible,  // the self-interruptible marker
  CreateRequesters,         // the live requesters' table or its mutex
};
// Raises std::runtime_error (a std::exception) with the failure's text.
[[noreturn]] void raise(Failure failure, const std::string& taskName, DWORD error);

}  // namespace interrupt_objects
}  // namespace Pool
