// The named events of maintenance runs between processes: stop, cancel,
// the queue manager's stop, the threads' interrupt and job-done events, and
// the NeedPif semaphore another process waits on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "jobs/global_log_info.h"
#include "jobs/global_log_info_mgr.h"
#include "jobs/maintenance_events.h"
#include "jobs/progress_mgr.h"
#include "jobs/vault_command_session.h"
#include "logging/progress.h"
#include "platform/handle_table.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/raised_text.h"

namespace {

using vault_test::ForkedChild;

// In a child: sets the named event, made when missing, and holds it until
// the parent says go.
int setAndHold(ForkedChild& self, const std::string& name) {
  // Manual reset, so the event stays set for the waits that follow; an existing event of that name
  // is opened instead of made.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (!event || !SetEvent(event)) return 1;
  // A named event goes away with its last handle. Holding this one until go keeps it there while
  // the parent waits on it or opens it.
  self.ready_and_wait();
  CloseHandle(event);
  return 0;
}

// Whether the named event exists and is set.
bool isSet(const std::string& name) {
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  if (!event) return false;
  // A zero timeout only looks. On a manual-reset event, such as those the children make, the look
  // leaves the state alone.
  const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

class MaintenanceEventsTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    openLog();
    // Settings in seconds and minutes count milliseconds here.
    setMaintenanceSecondForTesting(1);
  }
  // The test second and the host mode are process-wide and would otherwise carry over into later
  // tests; OutsideAHostNoEventIsMade relies on the host mode being off again.
  void TearDown() override {
    setMaintenanceSecondForTesting(0);
    VaultCommandSession::setDllRun(false);
    LogFileTest::TearDown();
  }
  // The name carries the calling thread's id, so this must be asked on the thread that called
  // createStopEvent: thread 1234 gives "Global\MaintenanceJobStopEvent_1234".
  static std::string stopEventName() {
    return "Global\\MaintenanceJobStopEvent_" + std::to_string(static_cast<int>(GetCurrentThreadId()));
  }
  boost::shared_ptr<VProgress> progressRecord() {
    auto record = boost::make_shared<VProgress>();
    progress_.Startup(record, GetCurrentProcessId(), 1, "{RUN-1}");
    return record;
  }

  ProgressMgr progress_;
};

TEST_F(MaintenanceEventsTest, AStopSetByAnotherProcessEndsTheWaitAndCancelsTheProgress) {
  GlobalLogInfo run("/mc:Stop:1");
  run.createStopEvent();
  run.incJobSize();
  run.incJobSize();
  // Taken before the fork and captured, since the child has a thread id of its own and would build
  // another name.
  const std::string name = stopEventName();
  ForkedChild child([&](ForkedChild& self) { return setAndHold(self, name); });
  ASSERT_TRUE(child.await_ready());
  const boost::shared_ptr<VProgress> progress = progressRecord();
  EXPECT_EQ(GlobalLogInfo::StopSignalled, run.waitForStopEvent(progress, GlobalLogInfo::WaitForJobs));
  EXPECT_EQ(1, progress->IsCancelled());
  // Two jobs were counted, but the run does not wait for itself, so the line says 1.
  EXPECT_EQ(1u, countLogged("QOLT-I-0001 Waiting for 1 job(s) to finish."));
  EXPECT_EQ(1u, countLogged("JMGR-I-0001 Not waiting for QueueManager service stop event (no stop handle)"));
  EXPECT_EQ(1u, countLogged("JMGR-I-0001 Stop Event for /mc:Stop:1 was signaled"));
  child.go();
  EXPECT_EQ(0, child.wait());
}

// The same wait as above, but the event set is the queue manager's. The result differs and the
// progress stays uncancelled, so callers can tell a shutdown from a stop of the run.
TEST_F(MaintenanceEventsTest, TheQueueManagerStoppingEndsTheWaitWithoutACancel) {
  GlobalLogInfo run("qm");
  run.createStopEvent();
  ForkedChild child(
      [](ForkedChild& self) { return setAndHold(self, "Global\\qoqueuemanager_stopservice_event"); });
  ASSERT_TRUE(child.await_ready());
  const boost::shared_ptr<VProgress> progress = progressRecord();
  EXPECT_EQ(GlobalLogInfo::QueueManagerStopping, run.waitForStopEvent(progress, GlobalLogInfo::ChildCountCheck));
  EXPECT_EQ(0, progress->IsCancelled());
  EXPECT_EQ(1u, countLogged("JMGR-I-0001 Exiting due to QueueManager service stop"));
  child.go();
  EXPECT_EQ(0, child.wait());
}

TEST_F(MaintenanceEventsTest, AChildCountCheckWaitsOneIntervalAndTheJobsWaitWritesItsLine) {
  GlobalLogInfo run("waits");
  EXPECT_EQ("GlobalLogInfo::waitForStopEvent: attempting to wait for a nullptr stop event",
            vault_test::raisedText([&] { run.waitForStopEvent(nullptr, GlobalLogInfo::ChildCountCheck); }));
  run.createStopEvent();
  // A null progress is allowed. Nobody sets the event, so the check gives up after its interval,
  // and it writes no job line.
  EXPECT_EQ(GlobalLogInfo::TimedOut, run.waitForStopEvent(nullptr, GlobalLogInfo::ChildCountCheck));
  EXPECT_EQ(0u, countLogged("job(s) to finish"));

  // The jobs' wait goes on over its intervals until the stop is set.
  for (int i = 0; i < 3; ++i) run.incJobSize();
  // Disabled maintenance does not end the wait; it only adds a sentence to the line. The update
  // interval of 1 makes that line come often enough to be counted twice within 200 ms. Three
  // counted jobs give "2 job(s)".
  sys_setconfignum("IgnoreMaintenanceRequests", 1);
  sys_setconfignum("MaintenanceUpdateLogInterval", 1);
  const std::string name = stopEventName();
  ForkedChild child([&](ForkedChild& self) {
    self.ready_and_wait();
    HANDLE stop = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (!stop) return 1;
    ::usleep(200000);
    SetEvent(stop);
    CloseHandle(stop);
    return 0;
  });
  ASSERT_TRUE(child.await_ready());
  // go comes before the wait because the wait blocks this thread. The child's 200 ms pause lets
  // several intervals pass first.
  child.go();
  EXPECT_EQ(GlobalLogInfo::StopSignalled, run.waitForStopEvent(nullptr, GlobalLogInfo::WaitForJobs));
  EXPECT_EQ(0, child.wait());
  EXPECT_LE(2u, countLogged("QOLT-I-0001 Waiting for 2 job(s) to finish. Maintenance is disabled."));
}

TEST_F(MaintenanceEventsTest, TheCancelEventIsCreatedOrOpenedAndRaisesWhileSet) {
  GlobalLogInfo run("cancel-tag");
  EXPECT_EQ("GlobalLogInfo::checkForCancelEvent: attempting to check a nullptr cancel event",
            vault_test::raisedText([&] { run.checkForCancelEvent(); }));
  run.createCancelEvent();
  run.createCancelEvent();  // keeps the first
  EXPECT_NO_THROW(run.checkForCancelEvent());
  // Another process opens it by name and sees the cancel.
  ForkedChild child([](ForkedChild& self) {
    // Opened before the child reports ready and looked at only after go, which follows
    // signalCancelEvent. The zero timeout therefore needs no luck with timing; an exit code of 2
    // would mean the event was seen unset.
    HANDLE cancel = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\GlobalMaintenanceStopEvent_cancel-tag");
    if (!cancel) return 1;
    self.ready_and_wait();
    const int seen = WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0 ? 0 : 2;
    CloseHandle(cancel);
    return seen;
  });
  ASSERT_TRUE(child.await_ready());
  run.signalCancelEvent();
  child.go();
  EXPECT_EQ(0, child.wait());
  EXPECT_EQ("operation received CANCEL request.", vault_test::raisedText([&] { run.checkForCancelEvent(); }));
  run.resetCancelEvent();
  EXPECT_NO_THROW(run.checkForCancelEvent());

  // A record made after another process set the event opens it set.
  ForkedChild setter(
      [](ForkedChild& self) { return setAndHold(self, "Global\\GlobalMaintenanceStopEvent_set-before"); });
  ASSERT_TRUE(setter.await_ready());
  GlobalLogInfo late("set-before");
  // Creating an event under an existing name keeps its state, so the record takes over the cancel
  // already raised. The setter must still hold the event, hence its go only after the check.
  late.createCancelEvent();
  EXPECT_THROW(late.checkForCancelEvent(), std::exception);
  setter.go();
  EXPECT_EQ(0, setter.wait());

  // Names hold no backslash, as on Windows; an empty tag makes none.
  GlobalLogInfo slashed("a\\b");
  EXPECT_EQ(0u, vault_test::raisedText([&] { slashed.createCancelEvent(); })
                    .find("GlobalLogInfo::createCancelEvent: Failed to create the cancel event. LastError: "));
  GlobalLogInfo empty("");
  EXPECT_EQ("GlobalLogInfo::createCancelEvent: empty global tag",
            vault_test::raisedText([&] { empty.createCancelEvent(); }));
}

TEST_F(MaintenanceEventsTest, CancellingATagInterruptsItsOtherThreadsAndAwaitsTheirJobs) {
  VaultCommandSession::setDllRun(true);
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  // The calling thread is registered too, to show that a cancel passes over its caller. Of the
  // others, 4001 has a running job and 4002 has none, so a missing job-done event must not hold up
  // the cancel.
  const std::uint32_t self = GetCurrentThreadId();
  const std::uint32_t worker = 4001, other = 4002;
  for (std::uint32_t id : {self, worker, other}) registry.addGlobalTagThreads("tag", id);
  // The workers hold their interrupt events, as their pool operations do.
  HANDLE interrupts[] = {createMaintenanceInterruptEvent(worker), createMaintenanceInterruptEvent(other)};
  ASSERT_TRUE(interrupts[0] && interrupts[1]);
  // Another process runs worker's job: it holds the job-done event until it
  // sees the interrupt.
  ForkedChild job([](ForkedChild& self) {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, "Global\\JobDone_4001");
    HANDLE interrupt = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\InterruptMaintenanceOperation_4001");
    if (!done || !interrupt) return 1;
    self.ready_and_wait();
    if (WaitForSingleObject(interrupt, 10000) != WAIT_OBJECT_0) return 2;
    SetEvent(done);
    self.ready_and_wait();  // the event lives until the parent has seen it set
    return 0;
  });
  ASSERT_TRUE(job.await_ready());
  // cancelGlobalTag blocks this thread until the job is done, so the child has to be let go
  // beforehand.
  job.go();
  // Counted in milliseconds here, so the limit is 20 real seconds although the log line says 20000
  // seconds. The child gives up on the interrupt after 10, within this limit.
  sys_setconfignum("MaintenanceInterruptRequestWaitSeconds", 20000);
  registry.cancelGlobalTag("tag", false);
  // The cancel came back once the job had ended.
  EXPECT_TRUE(isSet("Global\\JobDone_4001"));
  ASSERT_TRUE(job.await_ready());
  job.go();
  EXPECT_EQ(0, job.wait());
  EXPECT_EQ(1u, countLogged("JMGR-I-0001 Waiting 20000 seconds for all global tag 'tag' events to finish..."));
  EXPECT_EQ(0u, countLogged("Not all the threads are completed"));
  // Reset again after the wait; the calling thread got no interrupt event.
  for (HANDLE interrupt : interrupts) EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(interrupt, 0));
  HANDLE own = OpenEventA(EVENT_ALL_ACCESS, FALSE,
                          ("Global\\InterruptMaintenanceOperation_" + std::to_string(self)).c_str());
  EXPECT_EQ(nullptr, own);

  // With keep-set the interrupts stay set.
  registry.cancelGlobalTag("tag", true);
  for (HANDLE interrupt : interrupts) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(interrupt, 0));
  for (HANDLE interrupt : interrupts) CloseHandle(interrupt);

  // The last thread removed takes the tag with it.
  for (std::uint32_t id : {self, worker, other}) registry.removeGlobalTagThreads("tag", id);
  registry.cancelGlobalTag("tag", false);
  // Two lines for the two cancels made with threads registered; the third found no tag and wrote
  // nothing.
  EXPECT_EQ(2u, countLogged("Waiting 20000 seconds"));
}

TEST_F(MaintenanceEventsTest, AJobThatNeverEndsGivesTheTimeOutLine) {
  VaultCommandSession::setDllRun(true);
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  registry.addGlobalTagThreads("stuck", 4101);
  ForkedChild job([](ForkedChild& self) {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, "Global\\JobDone_4101");
    if (!done) return 1;
    self.ready_and_wait();
    CloseHandle(done);
    return 0;
  });
  ASSERT_TRUE(job.await_ready());
  // This is 100 milliseconds, and the job-done event is never set. go comes only after the cancel
  // has returned, so the event is there, unset, for the whole wait.
  sys_setconfignum("MaintenanceInterruptRequestWaitSeconds", 100);
  registry.cancelGlobalTag("stuck", false);
  job.go();
  EXPECT_EQ(0, job.wait());
  EXPECT_EQ(1u, countLogged("JMGR-I-0001 Global tag 'stuck': Not all the threads are completed after waiting 100 seconds..."));
  // The registry is one instance for the process, so a thread left in it would still be there for
  // later tests.
  registry.removeGlobalTagThreads("stuck", 4101);
}

// A Windows wait takes at most 64 handles, so 100 threads cannot be awaited in one call. Job 5099
// is registered last and falls outside a first group of 64; a cancel that waited for that group
// alone would return before this job is done.
TEST_F(MaintenanceEventsTest, AHundredThreadsAreInterruptedInGroups) {
  VaultCommandSession::setDllRun(true);
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  std::vector<HANDLE> interrupts;
  for (std::uint32_t id = 5000; id < 5100; ++id) {
    registry.addGlobalTagThreads("hundred", id);
    interrupts.push_back(createMaintenanceInterruptEvent(id));
  }
  // One job of the last group still runs in another process.
  ForkedChild job([](ForkedChild& self) {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, "Global\\JobDone_5099");
    if (!done) return 1;
    self.ready_and_wait();
    ::usleep(100000);
    SetEvent(done);
    self.ready_and_wait();  // the event lives until the parent has seen it set
    return 0;
  });
  ASSERT_TRUE(job.await_ready());
  job.go();
  sys_setconfignum("MaintenanceInterruptRequestWaitSeconds", 20000);
  // The true keeps the interrupts set, which lets the loop below prove that all 100 were reached.
  registry.cancelGlobalTag("hundred", true);
  EXPECT_TRUE(isSet("Global\\JobDone_5099"));
  ASSERT_TRUE(job.await_ready());
  job.go();
  EXPECT_EQ(0, job.wait());
  EXPECT_EQ(0u, countLogged("Not all the threads are completed"));
  for (HANDLE interrupt : interrupts) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(interrupt, 0));
    CloseHandle(interrupt);
  }
  for (std::uint32_t id = 5000; id < 5100; ++id) registry.removeGlobalTagThreads("hundred", id);
}

// Host mode is off here, so the functions give null, and the two opens confirm that no event was
// made under the names.
TEST_F(MaintenanceEventsTest, OutsideAHostNoEventIsMade) {
  const std::uint32_t id = 4201;
  EXPECT_EQ(nullptr, createMaintenanceInterruptEvent(id));
  EXPECT_EQ(nullptr, createMaintenanceInterruptEvent());
  EXPECT_EQ(nullptr, createJobDoneEvent(id));
  EXPECT_EQ(nullptr, SetMaintenanceInterruptRequest(id));
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\InterruptMaintenanceOperation_4201"));
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\JobDone_4201"));
  // A cancel then has no handles to reset.
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  registry.addGlobalTagThreads("outside", id);
  EXPECT_EQ("GlobalLogInfoMgr::cancelGlobalTag: found nullptr global tag HANDLE",
            vault_test::raisedText([&] { registry.cancelGlobalTag("outside", false); }));
  registry.removeGlobalTagThreads("outside", id);
}

TEST_F(MaintenanceEventsTest, ClosingTheRunReleasesTheSemaphoreAnotherProcessWaitsOn) {
  ForkedChild waiter([](ForkedChild& self) {
    // The child makes the semaphore with count 0 before the run closes. A release that comes
    // before its wait begins is not lost, as the count keeps it, so go and closeLog need no strict
    // timing between them.
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, "Global\\NEEDPIF_EVENT_pif-7");
    if (!semaphore) return 1;
    self.ready_and_wait();
    if (WaitForSingleObject(semaphore, 10000) != WAIT_OBJECT_0) return 2;
    // Released once only.
    if (WaitForSingleObject(semaphore, 200) != WAIT_TIMEOUT) return 3;
    CloseHandle(semaphore);
    return 0;
  });
  ASSERT_TRUE(waiter.await_ready());
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  // The second argument is the tail of the semaphore's name: "pif-7" leads to
  // "Global\NEEDPIF_EVENT_pif-7".
  registry.createGlobalLogInfo("needpif run", "pif-7");
  waiter.go();
  registry.closeLog("needpif run", true);
  EXPECT_EQ(0, waiter.wait());
  EXPECT_EQ(1u, countLogged("JMGR-I-0001 Signalling NeedPif event [Global\\NEEDPIF_EVENT_pif-7]"));
}

}  // namespace
