// The named events of maintenance runs: the run's stop and cancel events
// (GlobalLogInfo), the cancel of a tag's threads (GlobalLogInfoMgr) and the
// threads' interrupt and job-done events.
#include "jobs/maintenance_events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/nt_security_info.h"
#include "foundation/settings.h"
#include "jobs/global_log_info_mgr.h"
#include "jobs/vault_command_session.h"
#include "logging/log_show.h"
#include "logging/progress.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

namespace {

// Passed as the first argument of log_show, which picks the message prefix from it.
constexpr int kQolt = 1;
constexpr int kJmgr = 76;
// Only opened here, never created, so without the service there is simply no second event to wait
// for.
const char* const kQueueManagerStopEvent = "Global\\qoqueuemanager_stopservice_event";

// Milliseconds that count as one second. With 10 here, a setting of 30 seconds waits 300 ms. It is
// atomic because waiting threads may read it while a test changes it.
std::atomic<DWORD> g_second{1000};

// `count` seconds in milliseconds, kept below INFINITE.
DWORD secondsToWait(std::uint64_t count) {
  // The product is formed in 64 bits and then capped. 30 seconds give 30000, but 5000000 seconds
  // would give 5000000000, which does not fit a DWORD, and become 4294967294. Reaching INFINITE
  // itself would turn a timed wait into an endless one.
  return static_cast<DWORD>(std::min<std::uint64_t>(count * g_second.load(), INFINITE - 1));
}

[[noreturn]] void raise(const std::string& text) { throw std::runtime_error(text); }

// Attributes granting everyone all event access.
class WorldEventSecurity {
 public:
  WorldEventSecurity() : info_(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS) {}
  bool valid() const { return info_.IsValid(); }
  // Null when the descriptor is invalid, which makes CreateEventA use default security. The stop
  // and cancel events check valid() first and raise instead.
  SECURITY_ATTRIBUTES* attributes() { return info_.IsValid() ? info_.GetSecurityAttributes() : nullptr; }

 private:
  VNTSecurityInfo info_;
};

// Closes the handles it holds when it goes.
class Handles {
 public:
  Handles() = default;
  // A copy would close the same handles a second time.
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (HANDLE handle : handles) {
      // Entries may be null, because the event functions return null outside a host.
      if (handle) CloseHandle(handle);
    }
  }
  std::vector<HANDLE> handles;
};

}  // namespace

void setMaintenanceSecondForTesting(DWORD milliseconds) { g_second.store(milliseconds ? milliseconds : 1000); }

// Makes the run's stop event once; later calls keep the first. The name therefore carries the id
// of the thread that made the first call, whichever thread waits or signals later.
void GlobalLogInfo::createStopEvent() {
  if (m_stopEvent) return;
  WorldEventSecurity security;
  if (!security.valid())
    raise(VaultUtilities::formatMessage(
        "GlobalLogInfo::createStopEvent: Failed to create proper security attributes for stop event. LastError: %d",
        static_cast<int>(GetLastError())));
  const DWORD thread = GetCurrentThreadId();
  const std::string name = "Global\\MaintenanceJobStopEvent_" + std::to_string(static_cast<int>(thread));
  m_stopEvent = CreateEventA(security.attributes(), TRUE, FALSE, name.c_str());
  // Read at once, since the log call below may change the thread's last error before it is
  // reported.
  const DWORD error = GetLastError();
  log_show(kJmgr, 16387, "GlobalLogInfo::createStopEvent: thread id = %u", static_cast<unsigned>(thread));
  if (!m_stopEvent)
    raise(VaultUtilities::formatMessage("GlobalLogInfo::createStopEvent: Failed to create the stop event. LastError: %d",
                                        static_cast<int>(error)));
}

// Makes or opens the cancel event named after the global tag, so runs with the same tag share one
// event. An empty tag is refused because the name would then be the bare prefix, common to all
// such runs.
void GlobalLogInfo::createCancelEvent() {
  if (m_globalTag.empty()) raise("GlobalLogInfo::createCancelEvent: empty global tag");
  if (m_cancelEvent) return;
  WorldEventSecurity security;
  if (!security.valid())
    raise(VaultUtilities::formatMessage(
        "GlobalLogInfo::createCancelEvent: Failed to create proper security attributes for cancel event. LastError: %d",
        static_cast<int>(GetLastError())));
  const std::string name = "Global\\GlobalMaintenanceStopEvent_" + m_globalTag;
  // Manual reset: once set, the event stays set for every run that checks it until
  // resetCancelEvent.
  m_cancelEvent = CreateEventA(security.attributes(), TRUE, FALSE, name.c_str());
  if (!m_cancelEvent)
    raise(VaultUtilities::formatMessage(
        "GlobalLogInfo::createCancelEvent: Failed to create the cancel event. LastError: %d",
        static_cast<int>(GetLastError())));
}

// Needs createStopEvent first. The event is never reset here, so a wait that starts after the
// signal still ends at once.
void GlobalLogInfo::signalStopEvent() {
  if (!m_stopEvent) raise("GlobalLogInfo::signalStopEvent: attempting to signal a nullptr stop event");
  if (!SetEvent(m_stopEvent))
    raise(VaultUtilities::formatMessage("GlobalLogInfo::signalStopEvent: Failed to set the stop event. LastError: %d",
                                        static_cast<int>(GetLastError())));
}

void GlobalLogInfo::signalCancelEvent() {
  if (!m_cancelEvent) raise("GlobalLogInfo::signalCancelEvent: attempting to signal a nullptr cancel event");
  if (!SetEvent(m_cancelEvent))
    raise(VaultUtilities::formatMessage(
        "GlobalLogInfo::signalCancelEvent: Failed to set the cancel event. LastError: %d",
        static_cast<int>(GetLastError())));
  // The shared event is set first, then the tag's threads are interrupted. This call blocks until
  // they are done or the configured time is over, and with false it resets their interrupt events
  // afterwards.
  GlobalLogInfoMgr::instance()->cancelGlobalTag(m_globalTag, false);
}

void GlobalLogInfo::resetCancelEvent() {
  if (!m_cancelEvent) raise("GlobalLogInfo::resetCancelEvent: attempting to reset a nullptr cancel event");
  if (!ResetEvent(m_cancelEvent))
    raise(VaultUtilities::formatMessage(
        "GlobalLogInfo::resetCancelEvent: Failed to reset the cancel event. LastError: %d",
        static_cast<int>(GetLastError())));
}

void GlobalLogInfo::checkForCancelEvent() {
  if (!m_cancelEvent) raise("GlobalLogInfo::checkForCancelEvent: attempting to check a nullptr cancel event");
  // A zero timeout only polls. The check does not clear the manual-reset event, so each later
  // check raises as well until it is reset.
  if (WaitForSingleObject(m_cancelEvent, 0) == WAIT_OBJECT_0) raise("operation received CANCEL request.");
}

// Waits one interval for the stop events and translates the outcome. handles[0] must be the run's
// stop event and handles[1] the queue manager's, because the results are told apart by index. With
// a count of 1 the second is ignored. If both are set, the lower index wins and the result is
// StopSignalled.
GlobalLogInfo::WaitResult GlobalLogInfo::doWaitForStopEvent(std::uint32_t count, HANDLE* handles,
                                                            WaitReason reason) {
  DWORD interval;
  if (reason == ChildCountCheck) {
    unsigned seconds = 30;
    sys_getconfignum("MaintenanceAllTasksChildCountCheckInterval", &seconds, 30);
    interval = secondsToWait(seconds);
  } else {
    unsigned minutes = 10;
    sys_getconfignum("MaintenanceUpdateLogInterval", &minutes, 10);
    // The default of 10 minutes becomes 600 seconds and then 600000 ms. Widening before the
    // multiplication matters: from 71582789 minutes on, the product no longer fits 32 bits.
    interval = secondsToWait(std::uint64_t{minutes} * 60);
  }
  switch (WaitForMultipleObjects(count, handles, FALSE, interval)) {
    case WAIT_OBJECT_0:
      log_show(kJmgr, 4097, "Stop Event for %s was signaled", m_globalTag.c_str());
      return StopSignalled;
    case WAIT_OBJECT_0 + 1:
      log_show(kJmgr, 4097, "%s", "Exiting due to QueueManager service stop");
      return QueueManagerStopping;
    case WAIT_ABANDONED_0:
      log_show(kJmgr, 4097, "Stop Event for %s was abandoned", m_globalTag.c_str());
      return StopSignalled;
    case WAIT_ABANDONED_0 + 1:
      log_show(kJmgr, 4097, "QueueManager service stop event %s was abandoned", m_globalTag.c_str());
      return QueueManagerStopping;
    case WAIT_TIMEOUT:
      return TimedOut;
    default:
      raise(VaultUtilities::formatMessage(
          "GlobalLogInfo::waitForStopEvent: Failed to wait for the stop events. LastError: %d",
          static_cast<int>(GetLastError())));
  }
}

// Waits for the run to be stopped. For WaitForJobs a timeout only refreshes the status text and
// the wait goes on, so it ends with a stop, a stopping queue manager or an exception. For other
// reasons the caller gets TimedOut after one interval and decides itself. The progress record may
// be null.
GlobalLogInfo::WaitResult GlobalLogInfo::waitForStopEvent(boost::shared_ptr<VProgress> progress, WaitReason reason) {
  if (!m_stopEvent) raise("GlobalLogInfo::waitForStopEvent: attempting to wait for a nullptr stop event");
  Handles queueManager;
  HANDLE handles[2] = {m_stopEvent, OpenEventA(EVENT_ALL_ACCESS, TRUE, kQueueManagerStopEvent)};
  // Only the handle opened here goes to the guard; the stop event belongs to this object and must
  // stay open.
  queueManager.handles.push_back(handles[1]);
  if (!handles[1]) log_show(kJmgr, 4097, "%s", "Not waiting for QueueManager service stop event (no stop handle)");
  WaitResult result;
  do {
    // Runs again after each timeout, so the job count and the disabled note follow changes made
    // during the wait.
    if (reason == WaitForJobs) {
      unsigned ignore = 0;
      sys_getconfignum("IgnoreMaintenanceRequests", &ignore, 0);
      const std::string text = VaultUtilities::formatMessage("Waiting for %u job(s) to finish.%s", getJobSize() - 1,
                                                             ignore ? " Maintenance is disabled." : "");
      log_show(kQolt, 4097, "%s", text.c_str());
      if (progress) progress->SetStatusMsg(text, 0);
    }
    // A null second handle would make the whole wait fail, so it is left out of the count.
    result = doWaitForStopEvent(handles[1] ? 2 : 1, handles, reason);
    // Only the run's own stop event marks the progress as cancelled; a stopping queue manager does
    // not.
    if (result == StopSignalled && progress) progress->SetCancelFlag();
  } while (reason == WaitForJobs && result == TimedOut);
  return result;
}

// Registers a thread to be interrupted when the tag is cancelled. Ids are kept in a set, so adding
// one twice has no effect and a single removal takes it out.
void GlobalLogInfoMgr::addGlobalTagThreads(const std::string& globalTag, const std::uint32_t& threadId) {
  log_show(kJmgr, 16385, "GlobalLogInfoMgr::addGlobalTagThreads: adding global tag thread id = %u", threadId);
  boost::recursive_mutex::scoped_lock lock(m_tagThreadLock);
  m_tagThreads[globalTag].insert(threadId);
}

void GlobalLogInfoMgr::removeGlobalTagThreads(const std::string& globalTag, const std::uint32_t& threadId) {
  log_show(kJmgr, 16385, "GlobalLogInfoMgr::removeGlobalTagThreads: removing global tag thread id = %u", threadId);
  boost::recursive_mutex::scoped_lock lock(m_tagThreadLock);
  const auto found = m_tagThreads.find(globalTag);
  if (found == m_tagThreads.end()) return;
  found->second.erase(threadId);
  // An empty set is dropped with its tag, so a later cancel finds nothing and returns early.
  if (found->second.empty()) m_tagThreads.erase(found);
}

// Interrupts the tag's other threads, then waits for their job-done events up to a configured
// limit. A timeout is logged but does not fail the call. With keepSet the interrupt events stay
// signalled; since the handles are closed on return, that lasts only while someone else holds the
// events open.
void GlobalLogInfoMgr::cancelGlobalTag(const std::string& globalTag, bool keepSet) {
  Handles interrupts, jobsDone;
  {
    // Held only while the events are set and collected. Keeping it through the wait would block
    // threads that call removeGlobalTagThreads as they finish.
    boost::recursive_mutex::scoped_lock lock(m_tagThreadLock);
    const auto found = m_tagThreads.find(globalTag);
    if (found == m_tagThreads.end()) {
      log_show(kJmgr, 16385, "GlobalLogInfoMgr::cancelGlobalTag: Nothing found for global tag: %s", globalTag.c_str());
      return;
    }
    const std::set<std::uint32_t> threads = found->second;
    log_show(kJmgr, 16385, "GlobalLogInfoMgr::cancelGlobalTag: setting cancel event for global tag: %s",
             globalTag.c_str());
    const std::uint32_t self = GetCurrentThreadId();
    for (const std::uint32_t thread : threads) {
      // The caller may belong to the tag. Without this it would interrupt itself and wait for its
      // own job-done event.
      if (thread == self) continue;
      interrupts.handles.push_back(SetMaintenanceInterruptRequest(thread));
      log_show(kJmgr, 16385, "GlobalLogInfoMgr::cancelGlobalTag: setting cancel event for thread: %u", thread);
      // Opens the thread's event if it has one. Otherwise a new one starts signalled, so a thread
      // without an event does not hold up the wait.
      jobsDone.handles.push_back(createJobDoneEvent(thread));
    }
  }
  std::vector<HANDLE> waited;
  for (HANDLE handle : jobsDone.handles) {
    // One null handle would make the whole wait fail.
    if (handle) waited.push_back(handle);
  }
  if (!waited.empty()) {
    unsigned seconds = 60;
    sys_getconfignum("MaintenanceInterruptRequestWaitSeconds", &seconds, 60);
    log_show(kJmgr, 4097, "Waiting %u seconds for all global tag '%s' events to finish...", seconds, globalTag.c_str());
    // A wait takes at most 64 handles: groups of them share one deadline,
    // and the events stay set once set, so this is one wait for all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(secondsToWait(seconds));
    bool timedOut = false;
    // With 150 handles the groups are 64, 64 and 22. If the first group takes 45 of 60 seconds,
    // the rest share the remaining 15. Once the deadline has passed, the time left is raised to 0,
    // so a group is still polled once; the first timeout ends the loop.
    for (std::size_t at = 0; at < waited.size() && !timedOut; at += MAXIMUM_WAIT_OBJECTS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const DWORD count = static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, waited.size() - at));
      timedOut = WaitForMultipleObjects(count, &waited[at], TRUE,
                                        static_cast<DWORD>(std::max<std::int64_t>(0, left.count()))) == WAIT_TIMEOUT;
    }
    if (timedOut)
      log_show(kJmgr, 4097, "Global tag '%s': Not all the threads are completed after waiting %u seconds...",
               globalTag.c_str(), seconds);
  }
  if (keepSet) return;
  for (HANDLE handle : interrupts.handles) {
    if (!handle) raise("GlobalLogInfoMgr::cancelGlobalTag: found nullptr global tag HANDLE");
    const unsigned value = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
    log_show(kJmgr, 16385, "GlobalLogInfoMgr::cancelGlobalTag: reset the cancel handle: %u", value);
    // Needed because the events are manual reset: left set, an interrupt would still be seen by
    // the thread's next operation.
    if (!ResetEvent(handle))
      log_show(kJmgr, 16385, "GlobalLogInfoMgr::cancelGlobalTag: failed to reset the cancel handle: %u", value);
  }
}

// Makes the thread's interrupt event or opens the existing one. An existing event keeps its state,
// so a pending interrupt is not lost when the thread opens it later.
HANDLE createMaintenanceInterruptEvent(const std::uint32_t& threadId) {
  if (!VaultCommandSession::isDllRun()) return nullptr;
  log_show(kJmgr, 16385, "createMaintenanceInterruptEvent: creating interrupt request for thread id = %u", threadId);
  WorldEventSecurity security;
  const std::string name = "Global\\InterruptMaintenanceOperation_" + std::to_string(threadId);
  HANDLE event = CreateEventA(security.attributes(), TRUE, FALSE, name.c_str());
  if (!event)
    raise(VaultUtilities::formatMessage("Could not create maintenance interrupt event for thread: %u (Error: %d)",
                                        threadId, static_cast<int>(GetLastError())));
  return event;
}

HANDLE createMaintenanceInterruptEvent() {
  const std::uint32_t self = GetCurrentThreadId();
  return createMaintenanceInterruptEvent(self);
}

HANDLE createJobDoneEvent(const std::uint32_t& threadId) {
  if (!VaultCommandSession::isDllRun()) return nullptr;
  WorldEventSecurity security;
  const std::string name = "Global\\JobDone_" + std::to_string(threadId);
  // The initial state applies only to a new event. Opening an existing one that is not signalled
  // leaves it so, and a cancel then really waits.
  HANDLE event = CreateEventA(security.attributes(), TRUE, TRUE, name.c_str());
  if (!event)
    raise(VaultUtilities::formatMessage("Could not create JobDone event for thread: %u (Error: %d)", threadId,
                                        static_cast<int>(GetLastError())));
  return event;
}

// Goes through the create function, so the order does not matter: if the thread has not made its
// event yet, it finds this one already set, provided the returned handle is still open.
HANDLE SetMaintenanceInterruptRequest(const std::uint32_t& threadId) {
  if (!VaultCommandSession::isDllRun()) return nullptr;
  log_show(kJmgr, 16385, "SetMaintenanceInterruptRequest: setting interrupt request for thread id = %u", threadId);
  HANDLE event = createMaintenanceInterruptEvent(threadId);
  if (!SetEvent(event)) {
    // Saved first, because CloseHandle may change the last error. The handle must be closed here
    // since the exception keeps it from the caller.
    const DWORD error = GetLastError();
    CloseHandle(event);
    raise(VaultUtilities::formatMessage("Could not set maintenance interrupt event for thread: %u (Error: %d)",
                                        threadId, static_cast<int>(error)));
  }
  return event;
}
