/*
 * Runs an action on a thread of its own: once at the start, then again whenever the interval runs
 * out or the action's starter event is signaled. The destructor sets the stop event and joins, so
 * it waits for a run in progress to return. Exceptions from a run are sorted in runGuarded, whose
 * result decides whether the loop goes on.
 */
#include "foundation/destructable_thread_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/log_call.h"
#include "foundation/rtl_setup.h"
#include "foundation/unexpected_result.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

namespace {

constexpr int kLogModule = 1;
constexpr int kInformation = 4097;
constexpr int kError = 4099;

// A negative interval waits without limit. Long ones are held one below INFINITE, so that a finite
// interval cannot turn into an endless wait; 60 gives 60000.
DWORD waitMilliseconds(int intervalSeconds) {
  if (intervalSeconds < 0) return INFINITE;
  const unsigned long long ms = static_cast<unsigned long long>(intervalSeconds) * 1000ull;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

DestructableThreadDriver::DestructableThreadDriver(IRepeatableAction& action)
    : action(action), stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)), thread(nullptr) {
  // The event must exist before the thread starts, since the thread waits on it. It is
  // manual-reset, so a stop set during a run is still there at the next wait.
  if (!stopEvent) throw unexpected_result(static_cast<int>(GetLastError()));
  try {
    thread = new boost::thread(&DestructableThreadDriver::threadFunction, this);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the event is closed
    // here.
    CloseHandle(stopEvent);
    throw;
  }
}

DestructableThreadDriver::~DestructableThreadDriver() {
  // An exception leaving a destructor would end the process, so failures are only logged.
  try {
    SetEvent(stopEvent);
    thread->join();
  } catch (const std::exception& e) {
    log_show(kLogModule, kError, "Error in DestructableThreadDriver::~DestructableThreadDriver: %s", e.what());
  } catch (...) {
    log_show(nullptr, kLogModule, kError,
             std::string("Unknown error in DestructableThreadDriver::~DestructableThreadDriver"));
  }
  delete thread;
  CloseHandle(stopEvent);
}

// Returns false only for a runtime_error, which is how an action ends its own thread. Other
// exceptions are logged and the repetition continues. The runtime_error handler must stay first,
// because std::exception would catch it too.
bool DestructableThreadDriver::runGuarded() {
  try {
    action.run();
  } catch (const std::runtime_error& e) {
    log_show(kLogModule, kInformation, "Thread function exiting: %s", e.what());
    return false;
  } catch (const std::exception& e) {
    log_show(kLogModule, kError, "Thread function ended with error: %s", e.what());
  } catch (...) {
    log_show(nullptr, kLogModule, kError, std::string("Unexpected error in thread function"));
  }
  return true;
}

void DestructableThreadDriver::threadFunction() {
  RtlSetupTerminator guard;
  try {
    SetThreadName(GetCurrentThreadId(), action.getName().c_str());
    if (!runGuarded()) return;
    for (;;) {
      // The starter event and the interval are asked for anew in each round, so the action may
      // change them between runs; a null event leaves only the stop event to wait for.
      HANDLE handles[2] = {stopEvent, action.getStarterEvent()};
      const DWORD count = handles[1] ? 2 : 1;
      const DWORD result = WaitForMultipleObjects(count, handles, FALSE, waitMilliseconds(action.getIntervalSeconds()));
      if (result == WAIT_OBJECT_0 || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count)) return;
      if (result == WAIT_OBJECT_0 + 1) {
        log_show(nullptr, kLogModule, kInformation, std::string("Thread driver starter event was signaled"));
        std::printf("Thread driver starter event was signaled\n");
        std::fflush(stdout);
      } else if (result != WAIT_TIMEOUT) {
        throw unexpected_result(static_cast<int>(result));
      }
      // Reached after a timeout as well as after a starter signal.
      if (!runGuarded()) return;
    }
  } catch (const unexpected_result&) {
    // An unknown wait result ends the thread without a log line.
  } catch (...) {
    // The action's name or starter event could not be had: nothing may
    // escape a thread function.
  }
}

// Needs the kernel's id of a thread in this process. A name that cannot be set is passed over
// silently.
void SetThreadName(unsigned long threadId, const char* name) {
  if (!name) return;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%lu/comm", threadId);
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Linux keeps 16 bytes for a thread name including the terminator, so 15 remain.
  const std::size_t length = std::min<std::size_t>(std::strlen(name), 15);
  if (::write(fd, name, length) < 0) {
    // An unnamed thread runs as well as a named one.
  }
  ::close(fd);
}
