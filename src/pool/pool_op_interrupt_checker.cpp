/*
 * Polls the possible causes for stopping a pool operation and turns the first one found into an
 * exception. The constructor obtains the named events and the polling interval; after that the
 * operation calls check, or checkWithInterval to limit how often the events and the progress
 * record are looked at. Requests are matched against a shared table of live requesters, so a flag
 * left behind by a dead one gets reset here. DummyInterruptChecker shares only the time-out test.
 */
#include "pool/pool_op_interrupt_checker.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "jobs/maintenance_events.h"
#include "jobs/progress_mgr.h"
#include "jobs/vault_command_session.h"
#include "logging/progress.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/holder_table.h"
#include "pool/interrupt_objects.h"
#include "pool/job_interrupted_exception.h"

namespace Pool {

namespace {

constexpr char kIntervalSetting[] = "InterruptTimeIntervalInMSecs";

// The process's progress record, empty when it has none.
boost::shared_ptr<VProgress> progressRecord() { return ProgressMgr::Instance().current(); }

void raiseWhenTimedOut() {
  boost::shared_ptr<VProgress> record = progressRecord();
  if (record && record->IsTimedOut()) {
    throw JobInterruptedException(GetCurrentProcessId(), GetCurrentThreadId(), JobInterruptedException::TimedOut);
  }
}

}  // namespace

PoolOpInterruptChecker::PoolOpInterruptChecker(const DataObjects::TaskDataObject& task, bool interruptionPoint)
    : task_(task), interruptionPoint_(interruptionPoint) {
  // Grants everyone full access to the event, so that processes running under other accounts can
  // open it too.
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
  // Manual reset (TRUE) matters: a wait that sees the event set does not clear it, so one request
  // reaches every checker of the task. If the event exists already, its present state is kept.
  interruptEvent_ =
      CreateEventA(security.GetSecurityAttributes(), TRUE, FALSE, interrupt_objects::eventName(task.guid).c_str());
  if (!interruptEvent_) interrupt_objects::raise(interrupt_objects::Failure::CreateEvent, task.name, GetLastError());
  // The destructor does not run for a constructor that throws, so the handles have to be closed
  // here.
  try {
    if (VaultCommandSession::isDllRun()) maintenanceEvent_ = createMaintenanceInterruptEvent();
    unsigned value = 0;
    sys_getconfignum(kIntervalSetting, &value, interval_);
    interval_ = value;
  } catch (...) {
    if (maintenanceEvent_) CloseHandle(maintenanceEvent_);
    CloseHandle(interruptEvent_);
    throw;
  }
}

PoolOpInterruptChecker::~PoolOpInterruptChecker() {
  if (maintenanceEvent_ && maintenanceEvent_ != INVALID_HANDLE_VALUE) CloseHandle(maintenanceEvent_);
  if (interruptEvent_) CloseHandle(interruptEvent_);
}

bool PoolOpInterruptChecker::interruptRequestPending() {
  // A requester's own thread is spared unless requesters made it interruptible.
  if (!interrupt_objects::markerExists(interrupt_objects::selfInterruptibleName(task_.guid)) &&
      interrupt_objects::markerExists(interrupt_objects::requestMarkerName(task_.guid, GetCurrentThreadId()))) {
    return false;
  }
  // The zero time-out makes this a poll, and the requester table is opened only when the event is
  // set, which keeps the quiet case cheap.
  return WaitForSingleObject(interruptEvent_, 0) == WAIT_OBJECT_0 && requestIsLive();
}

// A requester killed while it was the only one never clears the flag; the
// table of live requesters tells such a flag from a live one.
bool PoolOpInterruptChecker::requestIsLive() {
  HolderTable requesters;
  if (!requesters.open(interrupt_objects::requestersName(task_.guid), interrupt_objects::kRequesterEntries,
                       interrupt_objects::requestersMutexName(task_.guid))) {
    return true;  // cannot tell: the flag stands
  }
  HolderTable::Lock lock(requesters);
  // Looked at again under the lock, since the request may have been withdrawn after the caller saw
  // the event set.
  if (WaitForSingleObject(interruptEvent_, 0) != WAIT_OBJECT_0) return false;
  if (requesters.others(nullptr).entries > 0) return true;
  log_show(54, 4098, "Clearing the interrupt request for task '%s' left by a requester that has ended",
           task_.name.c_str());
  // Still under the table's lock, so that the count just read and the reset belong together for
  // all who take that lock.
  ResetEvent(interruptEvent_);
  return false;
}

bool PoolOpInterruptChecker::cancelRequestPending() {
  boost::shared_ptr<VProgress> record = progressRecord();
  return record && record->IsCancelled() == 1;
}

bool PoolOpInterruptChecker::maintenanceInterruptRequestPending() {
  return maintenanceEvent_ && maintenanceEvent_ != INVALID_HANDLE_VALUE &&
         WaitForSingleObject(maintenanceEvent_, 0) == WAIT_OBJECT_0;
}

// The order decides which cause is reported: with cancel and time-out both present, Cancelled is
// raised.
void PoolOpInterruptChecker::check() {
  if (interruptRequestPending()) throw JobInterruptedException(task_);
  if (cancelRequestPending()) {
    throw JobInterruptedException(GetCurrentProcessId(), GetCurrentThreadId(), JobInterruptedException::Cancelled);
  }
  raiseWhenTimedOut();
  if (maintenanceInterruptRequestPending()) {
    log_show(76, 4097, "Received MaintenanceInterruptRequest for thread %u",
             static_cast<unsigned>(GetCurrentThreadId()));
    throw JobInterruptedException(GetCurrentProcessId(), GetCurrentThreadId(),
                                  JobInterruptedException::MaintenanceService);
  }
  // Comes last and raises boost::thread_interrupted, not JobInterruptedException, so callers that
  // ask for it must expect both.
  if (interruptionPoint_) boost::this_thread::interruption_point();
}

void PoolOpInterruptChecker::checkWithInterval() {
  // With an interval of 5000 and a last check at 0xFFFFF000, a tick that has wrapped to 900 gives
  // 4096 + 900 = 4996 and no check; 905 gives 5001 and checks.
  const std::uint32_t now = static_cast<std::uint32_t>(getTickCount64());
  // Unsigned: a wrap of the 32-bit tick still gives the time elapsed.
  if (now - lastCheck_ > interval_) {
    check();
    // Not reached when check throws, so the next call checks again at once.
    lastCheck_ = now;
  }
}

HANDLE PoolOpInterruptChecker::getEvent() {
  // The marker is looked up on each call, so the answer can change during the checker's life; ask
  // again before each wait.
  if (!maintenanceEvent_ || maintenanceEvent_ == INVALID_HANDLE_VALUE ||
      interrupt_objects::markerExists(interrupt_objects::disabledMarkerName(task_.guid, GetCurrentProcessId()))) {
    return INVALID_HANDLE_VALUE;
  }
  return maintenanceEvent_;
}

// Leaves lastCheck_ alone, so the new interval counts from the last check: with 250 and a check at
// 251, tick 501 is still too early.
void PoolOpInterruptChecker::setInterval() {
  unsigned value = 0;
  sys_getconfignum(kIntervalSetting, &value, interval_);
  interval_ = value;
}

DummyInterruptChecker::DummyInterruptChecker(const DataObjects::TaskDataObject&) {}

void DummyInterruptChecker::check() { raiseWhenTimedOut(); }

}  // namespace Pool
