/*
 * Lets a parent ask a child process to stop and wait for its answer through two named events. Both
 * sides build a ProcessAbort for the child's id and arrive at the same names, so either may come
 * first. The parent sets the request and waits on the reply and, if it has one, on the process
 * handle; the child polls the request and sets the reply. Neither event is ever reset here.
 */
#include "logging/process_abort.h"

#include <stdexcept>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "platform/process_facts.h"
#include "platform/sync_objects.h"

namespace {

const char kPrefix[] = "Global\\PROCESS_ABORT_41AE96C9-F847-4a20-9C18-64F50F3492D6_";

HANDLE openEvent(const std::string& name, const char* failure) {
  // Manual-reset and at first not set. If the name already exists, the existing event is opened
  // and keeps its state, so a request set before the child got here is still seen.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (!event) throw std::runtime_error(VaultUtilities::formatMessage(failure, static_cast<int>(GetLastError())));
  return event;
}

// The start of the process behind `processId`; with its handle, only while
// the handle shows it running, so the start read is that process's own.
std::uint64_t startOf(unsigned long processId, HANDLE process) {
  std::uint64_t ticks = 0;
  if (!platform::process_start_ticks(static_cast<DWORD>(processId), ticks)) return 0;
  // The order matters: a process still running after its start was read cannot have given up its
  // id before the read. Otherwise 0 is returned and the names go without a start.
  if (process && WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return 0;
  return ticks;
}

}  // namespace

std::string ProcessAbort::eventName(unsigned long processId, std::uint64_t startTicks, const char* suffix) {
  // The Windows names put nothing between the prefix and the id; the
  // process's start goes there.
  std::string name = kPrefix;
  // With start 987654 and id 4242 the prefix is followed by "987654_4242_REQUEST"; with start 0,
  // by "_4242_REQUEST".
  if (startTicks) name += std::to_string(startTicks);
  return name + VaultUtilities::formatMessage("_%u_%s", static_cast<unsigned>(processId), suffix);
}

ProcessAbort::ProcessAbort(unsigned long processId, HANDLE process) : process(process) {
  const std::uint64_t start = startOf(processId, process);
  requestName = eventName(processId, start, "REQUEST");
  replyName = eventName(processId, start, "REPLY");
  try {
    requestEvent = openEvent(requestName, "Failed to create ProcessAbort request event. LastError: %d");
    replyEvent = openEvent(replyName, "Failed to create ProcessAbort reply event. LastError: %d");
  } catch (...) {
    // The destructor does not run when a constructor throws, so a request event already opened is
    // closed here.
    close();
    throw;
  }
}

ProcessAbort::~ProcessAbort() { close(); }

void ProcessAbort::close() {
  if (replyEvent) CloseHandle(replyEvent);
  if (requestEvent) CloseHandle(requestEvent);
  replyEvent = requestEvent = nullptr;
}

void ProcessAbort::abortChildProcess() {
  SetEvent(requestEvent);
  unsigned int seconds = 120;
  sys_getconfignum("WaitSecondsForProcessToAbort", &seconds, 120);
  const unsigned long long ms = static_cast<unsigned long long>(seconds) * 1000ull;
  // Multiplied in 64 bits and capped below INFINITE: 4294968 seconds are 4294968000 ms, which
  // would wrap to 704 in 32 bits. The cap keeps a huge setting from becoming an endless wait.
  const DWORD limit = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);

  DWORD result;
  if (!process) {
    result = WaitForSingleObject(replyEvent, limit);
  } else {
    // A child that has already ended will not answer, so there is nothing to wait for.
    if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return;
    HANDLE handles[2] = {process, replyEvent};
    // FALSE means either handle is enough: the child may reply, or end without replying.
    result = WaitForMultipleObjects(2, handles, FALSE, limit);
  }
  if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 ||
      result == WAIT_ABANDONED_0 + 1) {
    return;
  }
  if (result == WAIT_TIMEOUT) throw std::runtime_error("time-out waiting for process to finish: " + replyName);
  throw std::runtime_error(VaultUtilities::formatMessage("Failed to wait for process to finish (LastError: %d):  ",
                                                         static_cast<int>(GetLastError())) +
                           replyName);
}

bool ProcessAbort::checkAndHandleParentAbortRequest() {
  // A wait of 0 only looks at the event. The request stays set, so later calls return true and
  // reply again.
  if (WaitForSingleObject(requestEvent, 0) != WAIT_OBJECT_0) return false;
  SetEvent(replyEvent);
  return true;
}

void ProcessAbort::replyToParentAbortRequest() { SetEvent(replyEvent); }
