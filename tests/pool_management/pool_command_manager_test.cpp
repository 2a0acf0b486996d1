// The pool command manager in a command session on a host thread, with the
// stand-in pool engine loaded by name and the tasks and pools in memory.

#include "pool_management/pool_command_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "foundation/logical_names.h"
#include "foundation/settings.h"
#include "jobs/global_log_info_mgr.h"
#include "logging/progress.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "pool/job_interrupted_exception.h"
#include "pool/pool_error.h"
#include "tests/pool/pool_engine_fixture.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/management_service.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"

namespace {

using Pelmark::PelmarkException;
using Pelmark::PoolCommandManager;
using Pool::PoolOperationCommand;
using vault_test::MemoryTaskDatabase;

constexpr DIVA::DIVAProgramOperationCodes kPoolOperation{10};
// The same tag has to be used for the run's global log entry, the session's log handle and the
// closing in TearDown. One test also expects it back as a parameter of a follow-up.
const char kTag[] = "/mc:PoolOp-All:1";
// How the manager's progress and log lines name the task; its last part is the name given in
// SetUp.
const char kHierarchy[] = "cust/loc/host/Daily";

// Task 42 "Daily" (standalone in C:\Sync\Daily) in the pool "{pool-1}" on
// the online location C:\Pools; a
// session of the run kTag that owns it, registered at the stand-in
// management service, with its progress; trace lines logged. The owner of
// a run logs into the run's log: its thread's lines and the maintenance
// lines meet in one file.
class PoolCommandManagerTest : public vault_test::LogFileTest {
 protected:
  // The order matters. The service is up before its port goes into the settings, and the run's log
  // entry exists before the session attaches to it with the same tag. The tables are filled before
  // any command asks for its task or pool.
  void SetUp() override {
    LogFileTest::SetUp();
    sys_setconfignum("LogTraceLevel", 1);
    const std::string logs = "C:\\logs";
    // The size includes the terminating null: "C:\logs" has 7 characters, so 8 bytes are written.
    ASSERT_EQ(1, _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_LOGS", REG_SZ,
                              reinterpret_cast<const unsigned char*>(logs.c_str()),
                              static_cast<std::uint32_t>(logs.size() + 1)));
    // The tables are reached through static functions and so are shared by all tests of the
    // process; they are emptied before use.
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/Daily");
    vault_test::make_dirs(vault_test::root() + "/drives/c/Pools");
    DataObjects::TaskDataObject task;
    task.id = 42;
    task.name = "Daily";
    task.guid = "{task-42}";
    task.standalone = true;
    task.synchLocation = "C:\\Sync\\Daily\\";
    MemoryTaskDatabase::tasks()[42] = task;
    MemoryTaskDatabase::pools()[42] = {{"{pool-1}", 0}};
    // The online area, for the descriptors that commands read as text get.
    MemoryTaskDatabase::addStorageGroup(1, DataObjects::OnlineStorageGroup, "Online", "C:\\Pools\\");
    ASSERT_TRUE(platform::set_disk_space_override("C:\\", 100ull << 30, 200ull << 30));
    vault_test::useEngineDirectory(vault_test::standin_dir());

    service.reset(new vault_test::ManagementService());
    // The port is taken from the running service rather than fixed, so the session finds this
    // instance.
    sys_setconfignum("AgentPortNumber", service->port());
    VaultCommandSession::setDllRun(true);
    GlobalLogInfoMgr::instance()->createGlobalLogInfo(kTag, "pif-pool");
    GlobalLogInfoMgr::instance()->increaseJobSize(kTag, 0);
    session.reset(new VaultCommandSession("qopoolop", kPoolOperation));
    session->setMaintenanceLogHandle(0, kTag, "QOPOOLOP POOLOP all", "Pool operations", "");
    ASSERT_TRUE(session->registerProcess("pool operation", 0, kPoolOperation, true));
    session->initProgress();
    // status() uses the progress object without checking it, so its absence has to stop the test
    // here.
    ASSERT_TRUE(session->getProgress());
  }
  // Takes things down in reverse: the session goes first, while the run's log and the management
  // service it registered with still exist, and the base fixture goes last.
  void TearDown() override {
    session.reset();
    GlobalLogInfoMgr::instance()->closeLog(kTag, true);
    VaultCommandSession::setDllRun(false);
    service.reset();
    MemoryTaskDatabase::remove();
    LogFileTest::TearDown();
  }

  // Builds a command for task 42 with its own copy of the task, so a test can change or drop that
  // task without touching the table. The descriptor simply reports the given guid and a folder
  // that SetUp does not create, so an unknown guid such as {nowhere} can be passed too.
  static PoolOperationCommand commandOf(std::int32_t code, const std::string& poolGuid,
                                        std::vector<std::string> parameters = {}) {
    PoolOperationCommand command;
    command.command = code;
    command.task.reset(new DataObjects::TaskDataObject(MemoryTaskDatabase::tasks()[42]));
    command.poolDescriptor.reset(new vault_test::FixedPoolDescriptor(poolGuid, "C:\\NoPool\\"));
    command.parameters = std::move(parameters);
    return command;
  }
  // GetTotals fills four values; the others are needed only to make the call.
  std::string status() {
    std::string message;
    VBigInt bytes, safesetBytes;
    std::uint32_t files = 0;
    session->getProgress()->GetTotals(message, bytes, files, safesetBytes);
    return message;
  }
  // How many lines of the run's log hold `text`.
  std::size_t logged(const std::string& text) {
    const LogFileHandlePtr log = session->getLogFileHandle();
    std::string name;
    {
      // The inner block holds the log's mutex only while the name is copied, and gives it up
      // before the flush and the reading.
      LogFileLock lock(log->mutex_);
      name = log->logFileName_;
    }
    // Lines may still sit in a buffer; without the flush the count could miss the latest ones.
    batutil_FlushLog();
    std::string translated;
    sys_trans(translated, name);
    std::size_t count = 0;
    // The comparison adds 0 or 1, so a line that holds the text twice counts once.
    for (const std::string& line : fileLines(translated)) count += line.find(text) != std::string::npos;
    return count;
  }

  std::unique_ptr<vault_test::ManagementService> service;
  boost::shared_ptr<VaultCommandSession> session;
};

TEST_F(PoolCommandManagerTest, ShowsTheCommandAsProgressAndRunsIt) {
  // Each expected status is a verb chosen by code, the task, then the safesets and the parameters,
  // both separated by blanks and left out when empty. Code 100 has no verb of its own and shows as
  // "Processing".
  const struct {
    std::int32_t code;
    std::vector<std::uint32_t> safesets;
    std::vector<std::string> parameters;
    std::string status;
  } cases[] = {
      {2, {5, 6}, {}, std::string("Deduplicating task ") + kHierarchy + " safesets( 5 6 )"},
      {0, {}, {"a", "b c"}, std::string("Checking task ") + kHierarchy + " ( a b c )"},
      {3, {7}, {"x"}, std::string("Deleting safeset task ") + kHierarchy + " safesets( 7 ) ( x )"},
      {1, {}, {}, std::string("Optimizing task ") + kHierarchy},
      {100, {1}, {}, std::string("Processing task ") + kHierarchy + " safesets( 1 )"},
  };
  for (const auto& c : cases) {
    PoolOperationCommand command = commandOf(c.code, "{pool-1}", c.parameters);
    command.safesets = c.safesets;
    std::vector<PoolOperationCommand> followUps;
    PoolCommandManager::execute(session, command, followUps);
    EXPECT_EQ(status(), c.status);
    EXPECT_TRUE(followUps.empty());
  }
  // One engine object for each of the five commands.
  EXPECT_EQ(vault_test::drumletCounters().made, 5);
  // The logged text form separates safesets with commas, "5,6", where the status shows "5 6", and
  // keeps empty fields such as Parameters.
  EXPECT_EQ(logged("Executing pool command: \"PoolCmd:Cmd=2;TaskId=42;Safesets=5,6;PoolGuid={pool-1};"
                   "Parameters=\""),
            1u);
  EXPECT_EQ(logged("Executing pool command: "), 5u);
  EXPECT_EQ(logged("failed"), 0u);
}

TEST_F(PoolCommandManagerTest, FeatureForbiddenByLocalSettingsReturnsQuietly) {
  // An empty file will do: its presence in the task's synchronisation folder, under this program
  // name, is what forbids the feature.
  vault_test::write_file(vault_test::root() + "/drives/c/Sync/Daily/QOPOOLOP.EXE.config", "");
  std::vector<PoolOperationCommand> followUps;
  for (std::int32_t code : {0, 1, 2}) {
    // The parameter would make the engine raise an error, so a quiet return shows that the command
    // never got that far.
    PoolCommandManager::execute(session, commandOf(code, "{pool-1}", {"raise:error"}), followUps);
  }
  EXPECT_EQ(logged(std::string("W-0384 This feature is disabled by local settings for task '") + kHierarchy +
                   "'. Will not process it."),
            3u);
  EXPECT_FALSE(vault_test::drumletCounters().loaded);
  // The command is announced before the local settings are looked at, so refused commands leave
  // this line too.
  EXPECT_EQ(logged("Executing pool command: "), 3u);
  EXPECT_EQ(logged("failed"), 0u);

  // Another program's marker, and a code without settings, keep nothing away.
  PoolCommandManager::execute(session, commandOf(3, "{pool-1}", {"follow:1"}), followUps);
  PoolCommandManager::execute(session, commandOf(100, "{pool-1}", {"follow:2"}), followUps);
  // Each of the two commands asked the engine for one follow-up, so two entries prove that both
  // were run with the file still in place.
  ASSERT_EQ(followUps.size(), 2u);
  EXPECT_TRUE(vault_test::drumletCounters().loaded);
}

TEST_F(PoolCommandManagerTest, UnknownPoolFailsWithoutTheEngine) {
  std::vector<PoolOperationCommand> followUps;
  try {
    PoolCommandManager::execute(session, commandOf(0, "{nowhere}"), followUps);
    FAIL() << "no error raised";
  } catch (const PelmarkException& e) {
    EXPECT_STREQ(e.what(), "Attempt to execute the command for unknown pool: '{nowhere}'");
  }
  // The pool is checked before the engine library is loaded, so a bad guid costs no load.
  EXPECT_FALSE(vault_test::drumletCounters().loaded);
  const std::string text = "\"PoolCmd:Cmd=0;TaskId=42;Safesets=;PoolGuid={nowhere};Parameters=\"";
  // A failure writes two lines, one with the command alone and one that also names the task. The
  // search text goes on with the quoted command right after "failed", so it does not match the
  // second line.
  EXPECT_EQ(logged("E-0003 Command failed " + text + ": Attempt to execute the command for unknown pool"), 1u);
  EXPECT_EQ(logged(std::string("E-0003 Command failed for task ") + kHierarchy + ". " + text +
                   ": Attempt to execute the command for unknown pool: '{nowhere}'"),
            1u);
}

// Pool errors and interrupts reach the host as themselves, everything else
// as PelmarkException; each with its lines.
TEST_F(PoolCommandManagerTest, EngineFailuresReachTheCallerByKind) {
  std::vector<PoolOperationCommand> followUps;
  auto run = [&](const char* parameter) {
    PoolCommandManager::execute(session, commandOf(2, "{pool-1}", {parameter}), followUps);
  };
  try {
    run("raise:writers");
    // PelmarkException is caught first, so a pool error that arrives wrapped is told apart from
    // one that kept its type.
    FAIL() << "no error raised";
  } catch (const PelmarkException&) {
    FAIL() << "wrapped";
  } catch (const Pool::DisableTaskWritersError& e) {
    EXPECT_EQ(e.getErrorNumber(), 0x330002u);
  }
  EXPECT_THROW(run("raise:crc"), Pool::CheckCrcError);
  EXPECT_THROW(run("raise:pool:1"), Pool::PoolError);
  // One line each for the writers, crc and pool errors.
  EXPECT_EQ(logged("E-0003 Pool operation failed \"PoolCmd:Cmd=2;"), 3u);
  EXPECT_EQ(logged(std::string("E-0003 Pool operation failed for task ") + kHierarchy +
                   ". \"PoolCmd:Cmd=2;TaskId=42;Safesets=;PoolGuid={pool-1};Parameters=raise:writers\": "
                   "Drumlet: writers of task {task-42} asked to stop"),
            1u);

  EXPECT_THROW(run("raise:interrupt"), Pool::JobInterruptedException);
  // An interrupt is logged as information, I-0001, not as an error; the count of E-0003 lines
  // stays at three.
  EXPECT_EQ(logged(std::string("I-0001 Pool operation failed for task ") + kHierarchy + ". \"PoolCmd:Cmd=2;"), 1u);
  EXPECT_EQ(logged("E-0003 Pool operation failed \"PoolCmd:Cmd=2;"), 3u);  // no error line of its own

  try {
    run("raise:error");
    FAIL() << "no error raised";
  } catch (const PelmarkException& e) {
    // Only the type changes: the engine's own text survives the wrapping.
    EXPECT_STREQ(e.what(), "Drumlet: failure asked for command 2");
  }
  // Such failures are logged as "Command failed", while the pool errors above read "Pool operation
  // failed".
  EXPECT_EQ(logged("E-0003 Command failed \"PoolCmd:Cmd=2;"), 1u);
  EXPECT_EQ(logged(std::string("E-0003 Command failed for task ") + kHierarchy + ". \"PoolCmd:Cmd=2;"), 1u);
}

TEST_F(PoolCommandManagerTest, TextFormTagsTheCommandAndReturnsFollowUpsAsText) {
  // An entry put in beforehand shows that follow-ups are appended and the caller's list is not
  // cleared.
  std::vector<std::string> followUps(1, "kept");
  PoolCommandManager::execute(session,
                              "\"PoolCmd:Cmd=1;TaskId=42;Safesets=8;PoolGuid={pool-1};"
                              "Parameters=follow:3,follow-tag:100,follow:0\"",
                              followUps);
  // Follow-ups come back in the order asked for, each with the task, safeset and pool of the
  // command that caused them. follow-tag returns the run's tag as its parameter, which shows that
  // the tag was passed on to the engine.
  const std::vector<std::string> expected = {
      "kept",
      "\"PoolCmd:Cmd=3;TaskId=42;Safesets=8;PoolGuid={pool-1};Parameters=\"",
      std::string("\"PoolCmd:Cmd=100;TaskId=42;Safesets=8;PoolGuid={pool-1};Parameters=") + kTag + "\"",
      "\"PoolCmd:Cmd=0;TaskId=42;Safesets=8;PoolGuid={pool-1};Parameters=\"",
  };
  EXPECT_EQ(followUps, expected);
  EXPECT_EQ(status(),
            std::string("Optimizing task ") + kHierarchy + " safesets( 8 ) ( follow:3 follow-tag:100 follow:0 )");

  // A text that does not read fails as it is, before anything is logged.
  EXPECT_EQ(vault_test::raisedText([&] { PoolCommandManager::execute(session, "TaskId=42", followUps); }),
            "PoolOperationCommand.command is not set");
  // A command code that is not a number surfaces as the conversion's own exception, not as a
  // PelmarkException.
  EXPECT_THROW(PoolCommandManager::execute(session, "PoolCmd:Cmd=x", followUps), boost::bad_lexical_cast);
  EXPECT_EQ(logged("Executing pool command: "), 1u);
  // "kept" and the three follow-ups from before; the two unreadable texts added nothing.
  EXPECT_EQ(followUps.size(), 4u);
}

TEST_F(PoolCommandManagerTest, CommandWithoutTaskFailsWithItsLines) {
  PoolOperationCommand command = commandOf(0, "{pool-1}");
  // Without a task there is no text form of the command either, so the lines below have a gap
  // where it would stand.
  command.task.reset();
  std::vector<PoolOperationCommand> followUps;
  EXPECT_EQ(vault_test::raisedText([&] { PoolCommandManager::execute(session, command, followUps); }),
            "PoolOperationCommand.task is null");
  EXPECT_EQ(logged("E-0003 Command failed : PoolOperationCommand.task is null"), 1u);
  // The second line still comes, with "(no task)" in place of the name, so reporting the failure
  // does not itself depend on a task.
  EXPECT_EQ(logged("E-0003 Command failed for task (no task). : PoolOperationCommand.task is null"), 1u);

  // A parameter the text cannot carry fails the same way, the engine not asked.
  EXPECT_THROW(PoolCommandManager::execute(session, commandOf(0, "{pool-1}", {"a;TaskId=7"}), followUps),
               PelmarkException);
  EXPECT_FALSE(vault_test::drumletCounters().loaded);
}

}  // namespace
