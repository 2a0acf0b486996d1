// Command sessions on threads of this process with the stand-in management
// service as the local vault service and the stand-in queue manager: the
// single-session rules, throttling an all-tasks run, cancelling it and
// resubmitting a task's job; stops set by other processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "jobs/global_log_info_mgr.h"
#include "jobs/maintenance_events.h"
#include "jobs/progress_mgr.h"
#include "jobs/vault_command_session.h"
#include "logging/batutil.h"
#include "logging/progress.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/management_service.h"
#include "tests/support/queue_manager.h"
#include "tests/support/raised_text.h"

namespace {

using DIVA::DIVAProgramOperationCodes;
using vault_test::ForkedChild;

// The code given to each session's constructor. It shows up as "10" in a registration unless
// registerProcess is given a code other than 255.
constexpr DIVAProgramOperationCodes kCheck{10};

// Fields of the registration record (procedure 14) used here.
enum Field { TaskName = 1, Operation = 2, Status = 3, TaskId = 6, ThreadId = 7, Guid = 8, Own = 9 };

// Must match the name the owner session uses, or a stop would go unseen. The id is printed as a
// signed int: thread 4242 gives Global\MaintenanceJobStopEvent_4242.
std::string stopEventName(std::uint32_t ownerThread) {
  return "Global\\MaintenanceJobStopEvent_" + std::to_string(static_cast<int>(ownerThread));
}

// Another process sets the named event (made when missing) and holds it
// until told to go.
std::unique_ptr<ForkedChild> setByAnotherProcess(const std::string& name) {
  // The name is captured by value, so the child has its own copy. The event is set before the
  // child reports ready, so on return from this function the stop is already in force.
  auto child = std::make_unique<ForkedChild>([name](ForkedChild& self) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!event || !SetEvent(event)) return 1;
    // Keeps the handle open while the test runs: a named event lives only as long as some handle
    // to it does.
    self.ready_and_wait();
    CloseHandle(event);
    return 0;
  });
  child->await_ready();
  return child;
}

// Records the submissions; CANCEL requests fail when told to.
class RecordingSession : public VaultCommandSession {
 public:
  using VaultCommandSession::VaultCommandSession;
  std::vector<std::string> submitted;
  std::vector<int> taskIds;
  bool failCancel = false;

 protected:
  // Takes the place of the real submission, so nothing reaches a queue manager. Returns 1 for
  // success and 0 for failure, and fails only a request whose first argument is CANCEL, so the
  // command itself would still succeed.
  int sysSubmitMaintenance(const char* program, const char*, const char*, SubmitPriority, int count,
                           const char* const* arguments, int taskId) override {
    std::string line = program;
    // Brackets mark where each argument begins and ends, so a path with a space shows as one
    // argument: [D:\Pool Two\x].
    for (int i = 0; i < count; ++i) line += std::string(" [") + arguments[i] + "]";
    submitted.push_back(line);
    taskIds.push_back(taskId);
    // The count is tested first because arguments[0] may be read only when there is an argument.
    return failCancel && count > 0 && std::string(arguments[0]) == "CANCEL" ? 0 : 1;
  }
};

// Gives each test a log directory, a management service that records registrations, and
// maintenance seconds shortened to milliseconds. The helpers read back the log files and the run
// records.
class CommandSessionTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string logs = "C:\\logs";
    // The size includes the terminating null, which a REG_SZ value is expected to carry.
    _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_LOGS", REG_SZ,
                 reinterpret_cast<const unsigned char*>(logs.c_str()), static_cast<std::uint32_t>(logs.size() + 1));
    service = std::make_unique<vault_test::ManagementService>();
    // Points the sessions at this fixture's service, so that their registrations can be read back
    // from its calls.
    sys_setconfignum("AgentPortNumber", service->port());
    sys_setconfignum("QueueManagerConnectRetries", 1);
    // Settings in seconds count milliseconds here.
    setMaintenanceSecondForTesting(1);
    log = openLog();
  }
  void TearDown() override {
    // The shortened second and the host flag outlive a single session, so both are put back, or
    // the next test would start as a host session.
    setMaintenanceSecondForTesting(0);
    VaultCommandSession::setDllRun(false);
    LogFileTest::TearDown();
  }
  // Keeps only the calls of procedure 14 in the order they came, so the first is a registration
  // and a later one with status 0 its removal.
  std::vector<vault_test::ManagementService::Call> registrations() {
    std::vector<vault_test::ManagementService::Call> out;
    for (const auto& call : service->calls())
      if (call.procedure == 14) out.push_back(call);
    return out;
  }
  // Counts lines that contain the text, not occurrences within a line. The log is flushed first,
  // since lines still buffered would be missed.
  static std::size_t holding(const std::string& path, const std::string& text) {
    batutil_FlushLog();
    std::size_t count = 0;
    for (const std::string& line : fileLines(path)) count += line.find(text) != std::string::npos;
    return count;
  }
  // The Windows path of a run's log file.
  static std::string pathOf(const LogFileHandlePtr& handle) {
    std::string name;
    {
      // The name is copied under the handle's lock, and the lock is let go before the name is
      // translated.
      LogFileLock lock(handle->mutex_);
      name = handle->logFileName_;
    }
    std::string translated;
    sys_trans(translated, name);
    return translated;
  }
  // A run of `tag` counted with its all-tasks job, as the host does first.
  static void startRun(const std::string& tag, const std::string& needPif = "") {
    // The record must exist before a job is counted on it. Afterwards the job size is 1, the
    // all-tasks job itself, which goes by task id 0.
    GlobalLogInfoMgr::instance()->createGlobalLogInfo(tag, needPif);
    GlobalLogInfoMgr::instance()->increaseJobSize(tag, 0);
  }
  // The all-tasks session of a new run on this thread.
  template <typename Session = VaultCommandSession>
  static std::unique_ptr<Session> ownerOf(const std::string& tag, const std::string& command) {
    // The host flag is set before the session is built and the run's record made before it is
    // bound. Binding a host session to a tag without a record raises an error.
    VaultCommandSession::setDllRun(true);
    startRun(tag);
    auto owner = std::make_unique<Session>("qotest", kCheck);
    owner->setMaintenanceLogHandle(0, tag, command, "", "");
    return owner;
  }
  // Gives 0 for a run whose record is gone, so 0 alone does not tell an ended run from one without
  // jobs.
  static unsigned jobSize(const std::string& tag) {
    boost::shared_ptr<GlobalLogInfo> record = GlobalLogInfoMgr::instance()->getGlobalLogInfo(tag);
    return record ? record->getJobSize() : 0;
  }

  std::unique_ptr<vault_test::ManagementService> service;
  std::string log;
};

// The host flag is off here, so the session keeps the tag but makes no run record, has thread id
// 0, and its cancel, throttle and resubmit calls do nothing.
TEST_F(CommandSessionTest, AnOwnProcessSessionTakesNoPartInRuns) {
  {
    // The recording class is used so that an unwanted submission would show up in the submitted
    // list.
    RecordingSession session("qotest", kCheck);
    session.setMaintenanceLogHandle(7, "/mc:Own:1", "QOPOOLOP CHECK all", "", "");
    EXPECT_EQ("/mc:Own:1", session.getGlobalTag());
    EXPECT_FALSE(GlobalLogInfoMgr::instance()->globalLogInfoExist("/mc:Own:1"));
    EXPECT_FALSE(session.isMaintenanceSession());
    EXPECT_EQ(0u, session.getThreadId());
    EXPECT_NO_THROW(session.checkCancelEvent());
    EXPECT_NO_THROW(session.resetCancelEvent());
    EXPECT_NO_THROW(session.waitIfTooManyChildJobs());
    EXPECT_FALSE(session.resubmitTaskJob(7));
    EXPECT_TRUE(session.submitted.empty());
    EXPECT_EQ("", session.getNeedpifTag());
    EXPECT_NO_THROW(session.endSession());
    EXPECT_FALSE(session.getLogFileHandle());
    // Without a log handle the line is dropped. The count of "nowhere" at the end of the test
    // proves it.
    session.logMaintenance(54, 4097, "%s", "nowhere");
    session.setProgramErrorInfo("kept");
    EXPECT_EQ("kept", session.getProgramErrorInfo());

    session.setMaintenanceLogHandle(9, "", "", "", "");  // an empty tag keeps the earlier one
    EXPECT_EQ("/mc:Own:1", session.getGlobalTag());
    ASSERT_TRUE(session.registerProcess("pool check", 0, DIVAProgramOperationCodes{255}, false));
    session.initProgress();
    EXPECT_TRUE(session.getProgress());
  }
  // Registered with the constructor's code (255 keeps it) and unregistered
  // by the destructor; a session of no run passes true.
  const auto calls = registrations();
  // The session's scope has closed by now, so its destructor has added the second call.
  ASSERT_EQ(2u, calls.size());
  for (const auto& call : calls) {
    ASSERT_TRUE(call.decoded);
    EXPECT_EQ("pool check", call.argument[TaskName]);
    EXPECT_EQ("10", call.argument[Operation]);
    EXPECT_EQ("0", call.argument[ThreadId]);
    EXPECT_EQ("1", call.argument[Own]);
  }
  // Status 1 marks the registration and 0 its removal.
  EXPECT_EQ("1", calls[0].argument[Status]);
  EXPECT_EQ("0", calls[1].argument[Status]);
  EXPECT_EQ(0u, countLogged("nowhere"));
}

TEST_F(CommandSessionTest, AHostSessionWithoutATagUsesItsPrivateLog) {
  VaultCommandSession::setDllRun(true);
  VaultCommandSession session("qotest", kCheck);
  // In a host run the session takes the id of the thread that builds it, which on this platform
  // equals the kernel's thread id.
  EXPECT_EQ(GetCurrentThreadId(), session.getThreadId());
  EXPECT_EQ(static_cast<std::uint32_t>(::gettid()), session.getThreadId());
  bool isPrivate = false;
  const LogFileHandlePtr privateLog = batutil_GetLogFileHandle(isPrivate);
  EXPECT_TRUE(isPrivate);
  EXPECT_EQ(privateLog, session.getLogFileHandle());

  // Progress before registration: no session GUID yet.
  session.initProgress();
  EXPECT_FALSE(session.getProgress());
  // The private handle is taken off this thread while the log is counted. The local copy allows
  // the same handle to be put back, which the later progress check depends on.
  batutil_SetPrivateLogFileHandle(LogFileHandlePtr());
  EXPECT_EQ(1u, countLogged("QOLT-W-0002 Failed to create a progress connection. Continue without progress "
                            "updates... Error=initProgress: Session GUID not set and threadId != 0"));
  batutil_SetPrivateLogFileHandle(privateLog);

  // The code 12 given here replaces the constructor's 10. Registering also supplies the GUID that
  // initProgress lacked before.
  ASSERT_TRUE(session.registerProcess("check", 0, DIVAProgramOperationCodes{12}, false));
  session.initProgress();
  ASSERT_TRUE(session.getProgress());
  // The progress record is also attached to the thread's log handle, so code that holds only the
  // handle can reach it.
  EXPECT_EQ(session.getProgress(), privateLog->getProgress(true));
  EXPECT_FALSE(session.isMaintenanceSession());
  EXPECT_EQ("", session.getNeedpifTag());

  const auto calls = registrations();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("12", calls[0].argument[Operation]);
  EXPECT_EQ(std::to_string(session.getThreadId()), calls[0].argument[ThreadId]);
  // A GUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(36u, calls[0].argument[Guid].size()) << calls[0].argument[Guid];
  EXPECT_EQ("1", calls[0].argument[Own]);  // no run: true whatever was asked
}

TEST_F(CommandSessionTest, BindingKeepsTheTagDecidesTheOwnerAndNamesTheNeedPifTag) {
  VaultCommandSession::setDllRun(true);
  const std::string tag = "/mc:Bind:1";
  startRun(tag);
  VaultCommandSession owner("qotest", kCheck);
  owner.setMaintenanceLogHandle(0, tag, "QOPOOLOP CHECK all", "first", "second");
  EXPECT_EQ(tag, owner.getGlobalTag());
  // The run counts a single job at this point, which makes the session that binds now the owner.
  EXPECT_TRUE(owner.isMaintenanceSession());
  // The run was created with an empty needPif, and the tag is then the bare prefix.
  EXPECT_EQ("/needpif:", owner.getNeedpifTag());
  boost::shared_ptr<GlobalLogInfo> record = GlobalLogInfoMgr::instance()->getGlobalLogInfo(tag);
  ASSERT_TRUE(record);
  EXPECT_EQ("QOPOOLOP CHECK all", record->getCommandLine());
  ASSERT_TRUE(owner.getLogFileHandle());
  EXPECT_EQ(record->getLogFileHandle(), owner.getLogFileHandle());
  ASSERT_TRUE(owner.registerProcess("check all", 0, kCheck, false));
  EXPECT_EQ("0", registrations().back().argument[Own]);  // a session of a run passes the caller's flag

  // The owner's lines go to the run's log, cut at 8191 characters.
  owner.logMaintenance(54, 4097, "%s", std::string(9000, 'x').c_str());
  const std::string path = pathOf(owner.getLogFileHandle());
  // The two checks together fix the cut: a longer line would also contain 8191 characters, but
  // then the search for 8192 would succeed too.
  EXPECT_EQ(1u, holding(path, std::string(8191, 'x')));
  EXPECT_EQ(0u, holding(path, std::string(8192, 'x')));

  // No child left: the owner closes at once, with the run's totals.
  owner.endSession();
  EXPECT_FALSE(GlobalLogInfoMgr::instance()->globalLogInfoExist(tag));
  EXPECT_EQ(0u, holding(path, "Waiting for"));
}

TEST_F(CommandSessionTest, MissingRunRecordsRaiseQueueManagerErrors) {
  VaultCommandSession::setDllRun(true);
  const std::string tag = "/mc:Gone:1";
  startRun(tag);
  GlobalLogInfoMgr::instance()->increaseJobSize(tag, 0);  // a second job: the next one is a child
  VaultCommandSession child("qotest", kCheck);
  // The child binds while the record is still there. Closing the log afterwards leaves it with a
  // tag that leads nowhere, the state the cases below need.
  child.setMaintenanceLogHandle(0, tag, "", "", "");
  GlobalLogInfoMgr::instance()->closeLog(tag, true);
  batutil_SetPrivateLogFileHandle(LogFileHandlePtr());

  // Each case must raise module 53, error 4099, with the name of the failing operation and the tag
  // in its text.
  struct {
    const char* operation;
    std::function<void()> call;
  } const cases[] = {
      {"checkCancelEvent", [&] { child.checkCancelEvent(); }},
      {"setMaintenanceLogHandle", [&] { child.setMaintenanceLogHandle(4, tag, "", "", ""); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.operation << " raised nothing";
    } catch (const VaultUtilities::Error& e) {
      EXPECT_EQ(53, e.getModuleId()) << c.operation;
      EXPECT_EQ(4099u, e.getErrorId()) << c.operation;
      EXPECT_EQ(std::string("VaultCommandSession::") + c.operation + ": global log info doesn't exist for tag " + tag,
                e.what());
    }
  }
  // A host session with a tag but no record at binding.
  VaultCommandSession late("qotest", kCheck);
  EXPECT_EQ("VaultCommandSession::setMaintenanceLogHandle: global log info doesn't exist for tag /mc:None:1",
            vault_test::raisedText([&] { late.setMaintenanceLogHandle(3, "/mc:None:1", "", "", ""); }));
  // The tag was kept although binding raised, which is why this message can name /mc:None:1.
  EXPECT_EQ("VaultCommandSession::getTopCommand: Global log info doesn't exist for tag /mc:None:1",
            vault_test::raisedText([&] { late.resubmitTaskJob(3); }));
  // The child's end without a record warns instead of signalling.
  child.endSession();
  EXPECT_EQ(1u, holding(log, "QOLT-W-0002 Not signalling stop event as globalLogInfo does not exist:  " + tag));
}

TEST_F(CommandSessionTest, TheOwnerThrottlesWhileTheRunHasTooManyJobs) {
  VaultCommandSession::setDllRun(true);
  // With a maximum of 2, the owner and three children make 4 jobs, so the owner has to wait. The
  // interval of 100 keeps the periodic pause out of this part.
  sys_setconfignum("MaintenanceAllTasksMaxChildren", 2);
  sys_setconfignum("MaintenanceAllTasksWaitEveryNthTask", 100);
  const std::string tag = "/mc:Throttle:1";
  startRun(tag);
  VaultCommandSession owner("qotest", kCheck);
  owner.setMaintenanceLogHandle(0, tag, "QOPOOLOP CHECK all", "", "");
  // The jobs are counted before any child thread starts, so the owner already sees the full number
  // when it begins to wait.
  for (unsigned task : {7u, 8u, 9u}) GlobalLogInfoMgr::instance()->increaseJobSize(tag, static_cast<int>(task));
  const std::string path = pathOf(owner.getLogFileHandle());

  // The children end on threads of their own while the owner waits.
  std::atomic<int> ended{0};
  std::vector<std::thread> children;
  for (unsigned task : {7u, 8u, 9u})
    children.emplace_back([&, task] {
      VaultCommandSession child("qotest", kCheck);
      child.setMaintenanceLogHandle(task, tag, "", "", "");
      ::usleep(50000);
      child.endSession();
      ++ended;
    });
  // Returns once enough children have ended, which need not be all of them. The threads are joined
  // before their number is checked.
  owner.waitIfTooManyChildJobs();
  for (std::thread& t : children) t.join();
  EXPECT_EQ(3, ended.load());
  // At least one line is asked for, not an exact number, because how often the owner looks depends
  // on thread scheduling.
  EXPECT_LE(1u, holding(path, "QOLT-I-0001 Waiting for child jobs to decrease... Current Child Jobs = "));
  // Counted twice while waiting: no child saw itself the last.
  EXPECT_EQ(2u, jobSize(tag));
  HANDLE stopEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, stopEventName(owner.getThreadId()).c_str());
  ASSERT_TRUE(stopEvent);
  // A timeout means that the event is not set: no child signalled the owner's stop event on
  // ending.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(stopEvent, 0));
  CloseHandle(stopEvent);
  owner.waitIfTooManyChildJobs();  // the extra count goes
  EXPECT_EQ(1u, jobSize(tag));

  // Below the maximum every n-th call pauses once; n = 0 counts as 1.
  sys_setconfignum("MaintenanceAllTasksWaitEveryNthTask", 3);
  // Two calls were made before this loop, so it covers indexes 3 to 6 and pauses at 3 and 6.
  for (int i = 0; i < 4; ++i) owner.waitIfTooManyChildJobs();  // calls 3 to 6: the 3rd and 6th pause
  EXPECT_EQ(2u, holding(path, "QOLT-I-0001 Waiting... Current Child Jobs = "));
  sys_setconfignum("MaintenanceAllTasksWaitEveryNthTask", 0);
  owner.waitIfTooManyChildJobs();
  owner.waitIfTooManyChildJobs();
  // Two pauses from the interval of 3 and one for each of the last two calls make 4.
  EXPECT_EQ(4u, holding(path, "QOLT-I-0001 Waiting... Current Child Jobs = 1 Max Child Jobs = 2 Current Index = "));

  // A stop set by another process ends the throttling.
  GlobalLogInfoMgr::instance()->increaseJobSize(tag, 7);
  // The job size is now 3, above the maximum of 2, so the owner would keep waiting if no stop
  // came.
  GlobalLogInfoMgr::instance()->increaseJobSize(tag, 8);
  sys_setconfignum("MaintenanceAllTasksWaitEveryNthTask", 100);
  auto stop = setByAnotherProcess(stopEventName(owner.getThreadId()));
  // The stop is already set when the call begins, so the wait ends by the exception and not by a
  // falling job count.
  EXPECT_EQ("End session request detected...", vault_test::raisedText([&] { owner.waitIfTooManyChildJobs(); }));
  EXPECT_THROW(owner.waitIfTooManyChildJobs(), EndSessionRequestException);  // the stop stays set
  stop->go();
  EXPECT_EQ(0, stop->wait());
}

TEST_F(CommandSessionTest, ResubmittingATaskCancelsItsJobsAndSubmitsTheCommandAgain) {
  VaultCommandSession::setDllRun(true);
  // Task 17 replaces a star, is appended when the command names no task, and is not added twice.
  // Runs of spaces count as one separator, quotes hold an argument together, and the
  // /MC-ShowInJobMon switch comes last.
  struct {
    const char* what;
    const char* command;
    const char* expected;
  } const cases[] = {
      {"star replaced", "QOPOOLOP CHECK *", "QOPOOLOP [CHECK] [17] [/MC-ShowInJobMon]"},
      {"task id appended", "QOPOOLOP   CHECK", "QOPOOLOP [CHECK] [17] [/MC-ShowInJobMon]"},
      {"task id present", "QOPOOLOP CHECK 17 full", "QOPOOLOP [CHECK] [17] [full] [/MC-ShowInJobMon]"},
      {"quoted argument kept whole", "QOPOOLOP CHECK \"D:\\Pool Two\\x\" *",
       "QOPOOLOP [CHECK] [D:\\Pool Two\\x] [17] [/MC-ShowInJobMon]"},
  };
  int run = 0;
  for (const auto& c : cases) {
    // Each case gets a tag of its own, so its run record and log counts are not mixed with those
    // of an earlier case.
    const std::string tag = "/mc:Again:" + std::to_string(++run);
    startRun(tag);
    RecordingSession owner("qotest", kCheck);
    owner.setMaintenanceLogHandle(0, tag, c.command, "", "");
    EXPECT_TRUE(owner.resubmitTaskJob(17)) << c.what;
    // The CANCEL must come first: sent after the new command, it would hit the job just submitted
    // for the same task.
    ASSERT_EQ(2u, owner.submitted.size()) << c.what;
    EXPECT_EQ("EXEC_COMMAND [CANCEL] [" + tag + "] [taskid=17]", owner.submitted[0]) << c.what;
    // The CANCEL goes out under task id 0 and names the task only in its text. The command goes
    // out under the task's own id.
    EXPECT_EQ(0, owner.taskIds[0]);
    EXPECT_EQ(c.expected, owner.submitted[1]) << c.what;
    EXPECT_EQ(17, owner.taskIds[1]);
    const std::string path = pathOf(owner.getLogFileHandle());
    EXPECT_EQ(1u, holding(path, std::string("QOLT-I-0001 Re-submit maintenance command '") + c.command + "'..."));
    EXPECT_EQ(1u, holding(path, "QOLT-I-0001 Cancelling all jobs for the task before retrying..."));
    // One line for the CANCEL and one for the command.
    EXPECT_EQ(2u, holding(path, "QOLT-S-0171 submit request succeeded"));
    owner.endSession();
  }

  // A failed CANCEL stops the resubmission.
  startRun("/mc:Again:9");
  RecordingSession owner("qotest", kCheck);
  owner.setMaintenanceLogHandle(0, "/mc:Again:9", "QOPOOLOP CHECK *", "", "");
  owner.failCancel = true;
  EXPECT_FALSE(owner.resubmitTaskJob(17));
  // Only the CANCEL was attempted. Submitting the command as well could leave two jobs working on
  // one task.
  EXPECT_EQ(1u, owner.submitted.size());
  const std::string path = pathOf(owner.getLogFileHandle());
  EXPECT_EQ(1u, holding(path, "QOLT-E-0172 submit request failed"));
  EXPECT_EQ(1u, holding(path, "QOLT-E-0003 Will not re-submit maintenance command due to failure of CANCEL "
                              "request..."));
  owner.endSession();
}

TEST_F(CommandSessionTest, AResubmittedCommandReachesTheQueueManagerQuotedAgain) {
  vault_test::QueueManager qm;
  const std::string tag = "/mc:Queue:1";
  // Uses the plain session class, so the submission takes the real path to the queue manager.
  const auto owner = ownerOf(tag, "QOPOOLOP CHECK \"D:\\Pool Two\\x\"");
  ASSERT_TRUE(owner->resubmitTaskJob(17));
  const auto jobs = qm.jobs();
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("EXEC_COMMAND CANCEL " + tag + " taskid=17", jobs[0].command);
  // The path is quoted again because its space would otherwise split it in two. The task id also
  // follows as QO_MAINTENANCE_TASK_ID, which the CANCEL with task id 0 does not carry.
  EXPECT_EQ("QOPOOLOP CHECK \"D:\\Pool Two\\x\" 17 /MC-ShowInJobMon QO_MAINTENANCE_TASK_ID 17", jobs[1].command);
  owner->endSession();
}

TEST_F(CommandSessionTest, AnOwnProcessSessionInAHelperProcess) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
  // The helper creates this event from its argument. The test only opens it, which works because
  // the helper has made it before it shows its status.
  const std::string go = "Global\\CommandSessionChildGo";
  DWORD processId = 0;
  HANDLE child = platform::start_process({vault_test::helper_dir() + "/jobs_command_session_child", go}, "", &processId);
  ASSERT_TRUE(child);
  // Its progress record, read from here once it shows the status.
  ProgressMgr reader;
  std::string status;
  // Polls for about 10 seconds at most, 2000 rounds of 5 milliseconds, and stops early if the
  // helper has ended.
  for (int i = 0; i < 2000 && status != "checking"; ++i) {
    ::usleep(5000);
    if (WaitForSingleObject(child, 0) == WAIT_OBJECT_0) break;
    try {
      const auto progress = boost::make_shared<VProgress>();
      // Raises while the helper's record does not exist yet. The loop takes that as a reason to
      // try again.
      reader.Startup(progress, processId);
      VBigInt bytes, safesetBytes;
      std::uint32_t files = 0;
      progress->GetTotals(status, bytes, files, safesetBytes);
    } catch (const std::exception&) {
      // not made yet
    }
  }
  EXPECT_EQ("checking", status);
  // Taken while the helper still waits for its event, so it holds the registration alone. The
  // removal appears only after the helper has ended.
  const auto registered = registrations();
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, go.c_str());
  ASSERT_TRUE(event);
  SetEvent(event);
  CloseHandle(event);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 20000));
  // Preset to a value the helper does not return, so a failed query cannot pass for success.
  DWORD exitCode = 99;
  GetExitCodeProcess(child, &exitCode);
  CloseHandle(child);
  EXPECT_EQ(0u, exitCode);  // the library cache was emptied

  ASSERT_EQ(1u, registered.size());
  const auto calls = registrations();
  ASSERT_EQ(2u, calls.size());
  for (const auto& call : calls) {
    EXPECT_EQ("own check", call.argument[TaskName]);
    EXPECT_EQ("0", call.argument[ThreadId]);
    EXPECT_EQ("1", call.argument[Own]);  // a session of no run passes true
  }
  EXPECT_EQ("0", calls[1].argument[Status]);
}

// A cancelled run: an owner on this thread, three children on threads of
// their own, the stop set by another process.
class CommandSessionCancelTest : public CommandSessionTest {
 protected:
  // Written by the child's thread. The test reads raised and interrupted only after joining it, so
  // they need no lock.
  struct Child {
    std::thread thread;
    std::uint32_t threadId = 0;
    std::string raised;
    bool interrupted = false;
  };

  // Starts three children and returns when all have bound to the run. With checkCancel they poll
  // for the cancel and then report their job done; without it they just hold on until release.
  void startChildren(const std::string& tag, bool checkCancel) {
    for (unsigned task : {7u, 8u, 9u}) GlobalLogInfoMgr::instance()->increaseJobSize(tag, static_cast<int>(task));
    for (unsigned task : {7u, 8u, 9u}) {
      children.emplace_back(new Child);
      // Each Child is allocated on its own, so this pointer stays valid when the vector grows.
      Child* child = children.back().get();
      child->thread = std::thread([this, tag, task, child, checkCancel] {
        VaultCommandSession session("qotest", kCheck);
        child->threadId = session.getThreadId();
        session.setMaintenanceLogHandle(task, tag, "", "", "");
        // Lists the thread under the run's tag. It is taken off again before the session ends.
        GlobalLogInfoMgr::instance()->addGlobalTagThreads(tag, child->threadId);
        HANDLE interrupt = createMaintenanceInterruptEvent();
        HANDLE done = createJobDoneEvent(child->threadId);
        // An unset done event stands for a running job, which the owner's cancel has to wait for.
        if (checkCancel) ResetEvent(done);  // its job runs
        // Counted only after binding and creating the events, so the test cannot start the cancel
        // before a child is ready for it.
        ++joined;
        if (checkCancel) {
          // The stop may come at any moment, so the check is repeated until it raises, for 2000
          // rounds at most.
          for (int i = 0; i < 2000 && child->raised.empty(); ++i) {
            child->raised = vault_test::raisedText([&] { session.checkCancelEvent(); });
            ::usleep(1000);
          }
          // The cancel interrupts the thread's pool operations too.
          child->interrupted = WaitForSingleObject(interrupt, 2000) == WAIT_OBJECT_0;
          // Reports the job as finished, which lets the owner's wait end.
          SetEvent(done);
        }
        while (!release) ::usleep(1000);
        GlobalLogInfoMgr::instance()->removeGlobalTagThreads(tag, child->threadId);
        session.endSession();
        CloseHandle(done);
        CloseHandle(interrupt);
      });
    }
    while (joined < 3) ::usleep(1000);
  }
  // Release is set before joining, since the children spin until they see it. This must run before
  // children is cleared or destroyed, because destroying a joinable thread ends the process.
  void joinChildren() {
    release = true;
    for (auto& child : children) child->thread.join();
  }

  std::vector<std::unique_ptr<Child>> children;
  // Atomic because the test thread and the children use both flags at the same time.
  std::atomic<int> joined{0};
  std::atomic<bool> release{false};
};

TEST_F(CommandSessionCancelTest, AStopFromOutsideCancelsTheRunAndWaitsForItsChildren) {
  vault_test::QueueManager qm;
  const std::string tag = "/mc:Cancel:1";
  const auto ownerSession = ownerOf(tag, "QOPOOLOP CHECK all");
  VaultCommandSession& owner = *ownerSession;
  // Registration comes before initProgress, which needs the session GUID.
  ASSERT_TRUE(owner.registerProcess("check all", 0, kCheck, false));
  owner.initProgress();
  ASSERT_TRUE(owner.getProgress());
  const std::string path = pathOf(owner.getLogFileHandle());
  // Children end as soon as they have seen the cancel.
  release = true;
  // The fixture's maintenance second is a millisecond: the grace after which
  // the interrupts are reset must be one that no scheduler delay reaches,
  // else a child scheduled late waits on a reset event. The wait ends as
  // soon as every child is done, so the long grace costs nothing.
  sys_setconfignum("MaintenanceInterruptRequestWaitSeconds", 10000);
  startChildren(tag, true);

  // Real one-millisecond sleeps: the children have time to end.
  os_time::Source source = os_time::source();
  source.sleep = [](DWORD) { ::usleep(1000); };
  const os_time::Source saved = os_time::setSource(source);
  // The stop is set before endSession is called, so the owner takes the cancel path at once
  // instead of waiting for its children to finish normally.
  auto stop = setByAnotherProcess(stopEventName(owner.getThreadId()));
  owner.endSession();
  os_time::setSource(saved);
  stop->go();
  EXPECT_EQ(0, stop->wait());
  joinChildren();

  for (const auto& child : children) {
    EXPECT_EQ("operation received CANCEL request.", child->raised);
    EXPECT_TRUE(child->interrupted);
  }
  const auto jobs = qm.jobs();
  ASSERT_EQ(1u, jobs.size());
  // Without a taskid the request covers the whole run, unlike the one sent before a resubmission.
  EXPECT_EQ("EXEC_COMMAND CANCEL " + tag, jobs[0].command);
  EXPECT_EQ(1u, holding(path, "QOLT-I-0001 Submitting CANCEL request to catch any possible pending jobs..."));
  EXPECT_EQ(1u, holding(path, "QOLT-S-0171 submit request succeeded"));
  // Only the three children are named here; the owner does not wait for itself.
  EXPECT_EQ(1u, holding(path, "QOLT-I-0001 Waiting for 3 job(s) to finish for " + tag));
  EXPECT_EQ(0u, holding(path, "job(s) remaining."));
  EXPECT_FALSE(GlobalLogInfoMgr::instance()->globalLogInfoExist(tag));
}

// The children ignore the cancel and outlast the wait, so the owner must give up and report them.
// Tried with a wait of one shortened second and with none.
TEST_F(CommandSessionCancelTest, ChildrenOutlivingTheWaitAreReportedWithoutASleep) {
  VaultCommandSession::setDllRun(true);
  vault_test::QueueManager qm;
  for (unsigned seconds : {1u, 0u}) {
    SCOPED_TRACE(seconds);
    children.clear();
    // Reset before new threads start: a leftover count of 3 would end the wait for them too early,
    // and a set release would let them go at once.
    joined = 0;
    release = false;
    sys_setconfignum("QMCancelWaitSeconds", seconds);
    const std::string tag = "/mc:Outlive:" + std::to_string(seconds);
    const auto ownerSession = ownerOf(tag, "QOPOOLOP CHECK all");
    VaultCommandSession& owner = *ownerSession;
    ASSERT_TRUE(owner.registerProcess("check all", 0, kCheck, false));
    owner.initProgress();
    const std::string path = pathOf(owner.getLogFileHandle());
    startChildren(tag, false);

    auto stop = setByAnotherProcess(stopEventName(owner.getThreadId()));
    const DWORD before = os_time::source().getTickCount();
    owner.endSession();
    EXPECT_EQ(before, os_time::source().getTickCount());  // no sleep of the fixture's clock
    stop->go();
    EXPECT_EQ(0, stop->wait());
    // The run's job size, the owner counted.
    EXPECT_EQ(1u, holding(path, "QOLT-E-0003 4 job(s) remaining."));
    // Subtracting 1 asks for exactly one line. With no line the unsigned result wraps to a huge
    // number and the check fails too.
    EXPECT_EQ(0u, holding(path, "Waiting for 3 job(s) to finish...") - 1);
    // The children are let go only after the log was checked, so they were still running when the
    // owner gave up.
    joinChildren();
  }
}

}  // namespace
