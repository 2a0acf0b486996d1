#pragma once
// Pool::PoolOpInterruptChecker: what a long pool operation on a task polls
// to learn that it must stop; Pool::DummyInterruptChecker: the checker of an
// operation that nothing but its job's time-out stops.
//
// A stop is raised as Pool::JobInterruptedException, first match wins: an
// interrupt request for the task from another thread or process
// (interrupt_request.h), the job's cancel flag in the process's progress
// record, the job's time-out, the maintenance service's interrupt event of
// the thread (inside a host), and, when asked for, a Boost.Thread
// interruption point. A request is seen through the task's named interrupt
// event; the thread that raised the request is not stopped by it unless the
// requester made it self-interruptible. A set event that no live requester
// holds (its requester was killed) is cleared, not obeyed.
//
// One thread uses a checker; checkers meet requests only through the named
// objects, in any process.

#include <cstdint>

#include "database/task_data_object.h"
#include "platform/win_types.h"
#include "storage_io/interrupt_checker.h"

namespace Pool {

class PoolOpInterruptChecker : public InterruptChecker {
 public:
  // Opens or creates the task's interrupt event (an active request stays
  // seen); inside a host also the calling thread's maintenance interrupt
  // event. The interval comes from "InterruptTimeIntervalInMSecs" (5000).
  // Raises std::exception when an object cannot be made.
  explicit PoolOpInterruptChecker(const DataObjects::TaskDataObject& task, bool interruptionPoint = false);
  ~PoolOpInterruptChecker() override;
  PoolOpInterruptChecker(const PoolOpInterruptChecker&) = delete;
  PoolOpInterruptChecker& operator=(const PoolOpInterruptChecker&) = delete;

  bool interruptRequestPending() override;
  void check() override;
  // check, when more milliseconds than the interval have passed since the
  // last check that returned (32-bit ticks; a wrap is harmless).
  void checkWithInterval() override;
  // The process's progress record says cancelled.
  virtual bool cancelRequestPending();
  // The thread's maintenance interrupt event is set.
  virtual bool maintenanceInterruptRequestPending();

  // The maintenance interrupt event for the lock waits, or
  // INVALID_HANDLE_VALUE when there is none or the task's "InterruptDisabled"
  // marker exists for this process. The checker keeps the handle.
  HANDLE getEvent();
  // Reads "InterruptTimeIntervalInMSecs" again, the current interval as default.
  void setInterval();

  std::uint32_t interval() const { return interval_; }

 private:
  bool requestIsLive();

  HANDLE interruptEvent_ = nullptr;
  HANDLE maintenanceEvent_ = nullptr;
  DataObjects::TaskDataObject task_;
  std::uint32_t interval_ = 5000;
  std::uint32_t lastCheck_ = 0;
  bool interruptionPoint_ = false;
};

class DummyInterruptChecker : public InterruptChecker {
 public:
  explicit DummyInterruptChecker(const DataObjects::TaskDataObject& task);
  ~DummyInterruptChecker() override = default;

  bool interruptRequestPending() override { return false; }
  // Raises the time-out when the process's progress record has timed out.
  void check() override;
  void checkWithInterval() override { check(); }
};

}  // namespace Pool
