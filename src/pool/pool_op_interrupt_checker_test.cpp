#include "pool/pool_op_interrupt_checker.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "jobs/maintenance_events.h"
#include "jobs/progress_mgr.h"
#include "jobs/vault_command_session.h"
#include "logging/progress.h"
#include "platform/handle_table.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "platform/win_time.h"
#include "pool/interrupt_request.h"
#include "pool/job_interrupted_exception.h"
#include "tests/support/fake_clock.h"

namespace {

using Pool::JobInterruptedException;

using vault_test::FakeClock;
constexpr ULONGLONG kIn2012 = 13000000000000ULL;

// The record a host thread's private log would carry.
boost::shared_ptr<VProgress> g_threadRecord;
boost::shared_ptr<VProgress> threadRecord() { return g_threadRecord; }

DataObjects::TaskDataObject testTask(const std::string& guid = "{5E1C0DE0-0000-4000-8000-000000000001}") {
  DataObjects::TaskDataObject task;
  task.name = "Daily D";
  task.guid = guid;
  return task;
}

class PoolOpInterruptCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::ms = kIn2012;
    saved_ = os_time::setSource(FakeClock::source());
  }
  void TearDown() override {
    ProgressMgr::setThreadProgressLookup(nullptr);
    g_threadRecord.reset();
    manager_.Shutdown();
    VaultCommandSession::setDllRun(false);
    os_time::setSource(saved_);
  }

  // Inside a host, the threads' progress record in g_threadRecord.
  void inHost() {
    VaultCommandSession::setDllRun(true);
    ProgressMgr::setThreadProgressLookup(&threadRecord);
  }

  DataObjects::TaskDataObject task_ = testTask();
  ProgressMgr manager_;

 private:
  os_time::Source saved_{};
};

// What check did: the type raised, "interrupted" for the thread library's
// interruption, or "returned".
std::string outcome(Pool::InterruptChecker& checker) {
  try {
    checker.check();
    return "returned";
  } catch (const JobInterruptedException& e) {
    return "type " + std::to_string(e.type());
  } catch (const boost::thread_interrupted&) {
    return "interrupted";
  }
}

TEST_F(PoolOpInterruptCheckerTest, EachCauseTakesPrecedenceOverThoseAfterIt) {
  inHost();
  struct Case {
    bool request, cancel, timeout, maintenance, interruption;
    const char* checker;  // what PoolOpInterruptChecker's check does
    const char* dummy;    // what DummyInterruptChecker's check does
  } cases[] = {
      {true, true, true, true, true, "type 0", "type 2"},
      {false, true, true, true, true, "type 1", "type 2"},
      {false, false, true, true, true, "type 2", "type 2"},
      {false, false, false, true, true, "type 3", "returned"},
      {false, false, false, false, true, "interrupted", "returned"},
      {false, false, false, false, false, "returned", "returned"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    const std::string guid = "{PRECEDENCE-" + std::to_string(row) + "}";
    // Another thread's request: its own thread is spared, not this one.
    std::unique_ptr<Pool::InterruptRequest> request;
    if (c.request) {
      request.reset(new Pool::InterruptRequest(testTask(guid)));
      std::thread([&] { request->SetInterrupt(); }).join();
    }
    // The cancel flag cannot be taken back: a fresh record per row.
    auto rowRecord = boost::make_shared<VProgress>();
    manager_.Startup(rowRecord, GetCurrentProcessId(), 1, "{ROW-" + std::to_string(row) + "}");
    g_threadRecord = rowRecord;
    if (c.cancel) rowRecord->SetCancelFlag();
    rowRecord->SetTimeOut(1);
    if (c.timeout) FakeClock::ms += 2000;
    std::string seen, dummySeen;
    // The checks wait for the interruption to be asked for: a worker that
    // checked first would see none.
    std::promise<void> asked;
    std::future<void> askedDone = asked.get_future();
    boost::thread worker([&] {
      Pool::PoolOpInterruptChecker checker(testTask(guid), true);
      HANDLE maintenance = c.maintenance ? SetMaintenanceInterruptRequest(GetCurrentThreadId()) : nullptr;
      Pool::DummyInterruptChecker dummy(testTask(guid));
      askedDone.wait();
      try {
        seen = outcome(checker);
        dummySeen = outcome(dummy);
      } catch (...) {
      }
      if (maintenance) CloseHandle(maintenance);
    });
    if (c.interruption) worker.interrupt();
    asked.set_value();
    worker.join();
    EXPECT_EQ(c.checker, seen);
    EXPECT_EQ(c.dummy, dummySeen);
    FakeClock::ms = kIn2012;
  }
}

TEST_F(PoolOpInterruptCheckerTest, AQuietCheckIsNoInterruptionPointUnlessAskedFor) {
  std::string seen;
  std::promise<void> asked;
  std::future<void> askedDone = asked.get_future();
  boost::thread worker([&] {
    Pool::PoolOpInterruptChecker checker(task_);
    askedDone.wait();  // checked once the interruption is asked for
    seen = outcome(checker);
  });
  worker.interrupt();
  asked.set_value();
  worker.join();
  EXPECT_EQ("returned", seen);
}

TEST_F(PoolOpInterruptCheckerTest, WithoutAProgressRecordOnlyRequestsCount) {
  Pool::PoolOpInterruptChecker checker(task_);
  Pool::DummyInterruptChecker dummy(task_);
  EXPECT_EQ("returned", outcome(checker));
  EXPECT_EQ("returned", outcome(dummy));
  EXPECT_FALSE(dummy.interruptRequestPending());
}

TEST_F(PoolOpInterruptCheckerTest, TheRequestingThreadIsSparedUnlessSelfInterruptible) {
  Pool::PoolOpInterruptChecker checker(task_);
  {
    Pool::InterruptRequest request(task_);
    request.SetInterrupt();
    EXPECT_FALSE(checker.interruptRequestPending());
    EXPECT_EQ("returned", outcome(checker));
    bool otherThreadSees = false;
    std::thread([&] { otherThreadSees = checker.interruptRequestPending(); }).join();
    EXPECT_TRUE(otherThreadSees);
  }
  EXPECT_FALSE(checker.interruptRequestPending());
  {
    Pool::InterruptRequest request(task_);
    request.SetSelfInterruptibleInterrupt();
    EXPECT_TRUE(checker.interruptRequestPending());
    EXPECT_EQ("type 0", outcome(checker));
  }
  // The marker goes with its requester: a later request spares its thread again.
  Pool::InterruptRequest later(task_);
  later.SetInterrupt();
  EXPECT_FALSE(checker.interruptRequestPending());
}

TEST_F(PoolOpInterruptCheckerTest, TheOwnerMovesTheExemptionToAnotherThread) {
  Pool::PoolOpInterruptChecker checker(task_);
  Pool::InterruptRequest request(task_);
  request.setInterruptRequestOwner(12345);  // no request yet: nothing to move
  request.SetInterrupt();
  // A thread that lives while the owner moves to it, and polls at each stage.
  std::mutex gate;
  std::condition_variable changed;
  int stage = 0;
  DWORD workerId = 0;
  bool workerBefore = false, workerAfter = true;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(gate);
    workerId = GetCurrentThreadId();
    workerBefore = checker.interruptRequestPending();
    stage = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return stage == 2; });
    workerAfter = checker.interruptRequestPending();
    stage = 3;
    changed.notify_all();
  });
  bool here = false;
  {
    std::unique_lock<std::mutex> lock(gate);
    changed.wait(lock, [&] { return stage == 1; });
    request.setInterruptRequestOwner(workerId);
    here = checker.interruptRequestPending();
    stage = 2;
    changed.notify_all();
    changed.wait(lock, [&] { return stage == 3; });
  }
  worker.join();
  EXPECT_TRUE(workerBefore);  // not the owner yet
  EXPECT_FALSE(workerAfter);  // the new owner is spared
  EXPECT_TRUE(here);          // the old one no longer
}

// Counts the checks that checkWithInterval makes, and raises on demand.
class CountingChecker : public Pool::PoolOpInterruptChecker {
 public:
  using PoolOpInterruptChecker::PoolOpInterruptChecker;
  void check() override {
    ++checks;
    if (raise) throw JobInterruptedException(1, 2, JobInterruptedException::Cancelled);
  }
  int checks = 0;
  bool raise = false;
};

TEST_F(PoolOpInterruptCheckerTest, CheckWithIntervalChecksOncePerInterval) {
  CountingChecker checker(task_);
  ASSERT_EQ(5000u, checker.interval());
  struct Step {
    ULONGLONG at;  // milliseconds of the tick count
    bool raise;
    int checks;  // checks so far
  } steps[] = {
      {3000, false, 0},   // not more than the interval since 0
      {5001, false, 1},   // more: checked, 5001 stored
      {10001, false, 1},  // exactly the interval is not more
      {10002, false, 2},
      {15003, true, 3},                  // raised: nothing stored
      {15004, false, 4},                 // so checked again at once
      {0xFFFFF000ULL, false, 5},         // near the top of 32 bits
      {0x100000000ULL + 900, false, 5},  // wrapped: 5000 later by the unsigned difference
      {0x100000000ULL + 905, false, 6},
  };
  for (const Step& step : steps) {
    FakeClock::ms = step.at;
    checker.raise = step.raise;
    try {
      checker.checkWithInterval();
    } catch (const JobInterruptedException&) {
      EXPECT_TRUE(step.raise) << step.at;
    }
    EXPECT_EQ(step.checks, checker.checks) << step.at;
  }
}

TEST_F(PoolOpInterruptCheckerTest, TheIntervalComesFromItsSetting) {
  sys_setconfignum("InterruptTimeIntervalInMSecs", 100);
  CountingChecker checker(task_);
  EXPECT_EQ(100u, checker.interval());
  sys_setconfignum("InterruptTimeIntervalInMSecs", 250);
  checker.setInterval();
  EXPECT_EQ(250u, checker.interval());
  FakeClock::ms = 251;
  checker.checkWithInterval();
  FakeClock::ms = 501;
  checker.checkWithInterval();
  EXPECT_EQ(1, checker.checks);
}

TEST_F(PoolOpInterruptCheckerTest, TheMaintenanceEventIsOfferedUnlessDisabledForTheProcess) {
  {
    Pool::PoolOpInterruptChecker outsideHost(task_);
    EXPECT_EQ(INVALID_HANDLE_VALUE, outsideHost.getEvent());
  }
  VaultCommandSession::setDllRun(true);
  Pool::PoolOpInterruptChecker checker(task_);
  HANDLE event = checker.getEvent();
  ASSERT_NE(INVALID_HANDLE_VALUE, event);
  ASSERT_NE(nullptr, event);
  // It is the thread's maintenance interrupt event.
  HANDLE set = SetMaintenanceInterruptRequest(GetCurrentThreadId());
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
  CloseHandle(set);

  const std::string disabled = "Global\\InterruptDisabled_" + task_.guid + "_" + std::to_string(GetCurrentProcessId());
  HANDLE marker = CreateEventA(nullptr, TRUE, FALSE, disabled.c_str());
  ASSERT_NE(nullptr, marker);
  EXPECT_EQ(INVALID_HANDLE_VALUE, checker.getEvent());
  // Another task's or another process's marker hides nothing.
  HANDLE otherTask = CreateEventA(nullptr, TRUE, FALSE, "Global\\InterruptDisabled_{OTHER}_1");
  CloseHandle(marker);
  EXPECT_EQ(event, checker.getEvent());
  CloseHandle(otherTask);
}

}  // namespace
