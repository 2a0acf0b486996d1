/*
 * Checks how maintenance runs are named, counted, logged and reported to the host. The first tests
 * need no files: they try the naming functions and the counters directly. The fixture's tests
 * drive the registry through a run's life: startRun makes the record and opens the global log,
 * increaseJobSize and decreaseJobSize count jobs in and out, and closeLog ends the run. Afterwards
 * they read the log from disk and ask for the status that outlives the record. Log handles are
 * fetched before closeLog, because the record they come from is then gone.
 */
#include "jobs/global_log_info.h"

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/settings.h"
#include "jobs/global_log_info_mgr.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/raised_text.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

// The prefix "/mc:" is taken off without regard to case, and what follows is cut at the next ':'.
// Task 0 ends the name in "McG", another id in "Mc" and the number. Characters a file name cannot
// hold become '_', as does each dot of a "..": "/mc:..\..\x:1" loses its prefix and ":1", and the
// remaining "..\..\x" gives six underscores and the x. In "..." the first two dots are replaced
// and the third stays.
TEST(MaintenanceLogNames, NamesAndCommandTexts) {
  const struct {
    const char* tag;
    unsigned taskId;
    const char* name;
  } names[] = {
      {"/mc:Abc-Def:17", 0, "Abc Def McG"},
      {"/mc:Abc-Def:17", 42, "Abc Def Mc42"},
      {"/MC:Abc-Def-Ghi:17", 0, "Abc Def-Ghi McG"},  // only the first '-' becomes a blank
      {"/mc:Abc", 0, "Abc McG"},
      {"/mc:Abc", 42, "Abc Mc42"},
      {"Abc-Def", 0, "Abc-Def McG"},  // no prefix: the tag whole
      // Whatever a tag holds, the name stays one file in the logs folder.
      {"..", 0, "__ McG"},
      {"/mc:..\\..\\x:1", 0, "______x McG"},
      {"a/b\\c:d", 3, "a_b_c_d Mc3"},
      {"/mc:a*b?c\"d<e>f|g\th", 0, "a_b_c_d_e_f_g_h McG"},
      {"...", 0, "__. McG"},
  };
  for (const auto& c : names) EXPECT_EQ(c.name, maintenanceLogName(c.tag, c.taskId)) << c.tag;

  // Unlike the log name, the command text turns '-' and blanks alike into '/', so "/mc:Abc-Def
  // Ghi:1" gives "Abc/Def/Ghi". A tag without the prefix comes back unchanged, and a bare prefix
  // gives an empty text.
  const struct {
    const char* tag;
    const char* text;
  } commands[] = {
      {"/mc:Abc-Def Ghi:1", "Abc/Def/Ghi"},
      {"/MC:Abc-Def:17", "Abc/Def"},
      {"Abc-Def Ghi", "Abc-Def Ghi"},
      {"/mc:", ""},
  };
  for (const auto& c : commands) EXPECT_EQ(c.text, maintenanceCommandText(c.tag)) << c.tag;
}

// Both counters refuse to go below zero by raising, and both must still read zero afterwards, so a
// caller that catches the error can go on using the record.
TEST(GlobalLogInfoCounts, CountingBelowZeroRaisesAndStaysAtZero) {
  GlobalLogInfo run("tag");
  run.incJobSize();
  run.incJobSize();
  EXPECT_EQ(2u, run.getJobSize());
  EXPECT_EQ(1u, run.decJobSize());
  EXPECT_EQ(0u, run.decJobSize());
  // Caught by hand and not with EXPECT_THROW, because the error's codes and its text are checked
  // as well as its type.
  try {
    run.decJobSize();
    ADD_FAILURE();
  } catch (const VaultUtilities::Error& e) {
    EXPECT_TRUE(e.matches(76, 4100));
    EXPECT_STREQ("Try to decrease the size of jobs less or equal than 0", e.what());
  }
  EXPECT_EQ(0u, run.getJobSize());

  // A task's record starts at 1 where a run's starts at 0: making the record already counts the
  // job it was made for. One decrease therefore brings it to zero and the second raises.
  TaskLogInfo task;
  EXPECT_EQ(1u, task.getJobSize());
  EXPECT_EQ(0u, task.decreaseJobSize());
  EXPECT_EQ("Attempting to decrease the number of jobs to below 0",
            vault_test::raisedText([&] { task.decreaseJobSize(); }));
  EXPECT_EQ(0u, task.getJobSize());

  // The count is raised from the zero the failed decrease left, so the dump has to show 1.
  // Standard output is captured because dumpInfo prints there.
  testing::internal::CaptureStdout();
  run.incJobSize();
  run.dumpInfo();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("GlobalLogInfo JobSize: 1"));
}

// The host's run statistics: the first four values of the list, zeros for
// missing ones, cleared by reset.
TEST(GlobalLogInfoCounts, StatisticsKeepTheFirstFourValues) {
  GlobalLogInfo run("tag");
  using Four = std::array<std::uint32_t, 4>;
  EXPECT_EQ((Four{0, 0, 0, 0}), run.getStatistics());
  // The fifth value is dropped without an error.
  run.setStatistics({1, 2, 3, 4, 5});
  EXPECT_EQ((Four{1, 2, 3, 4}), run.getStatistics());
  // A short list replaces the whole set: the third and fourth values become 0 and do not keep the
  // 3 and 4 from the call before.
  run.setStatistics({0xFFFFFFFFu, 7});
  EXPECT_EQ((Four{0xFFFFFFFFu, 7, 0, 0}), run.getStatistics());
  // Four non-zero values, so that a field reset had missed would show.
  run.setStatistics({9, 8, 7, 6});
  run.reset();
  EXPECT_EQ((Four{0, 0, 0, 0}), run.getStatistics());
}

// The registry with a logs folder: C:\logs as "QO_LOGS:".
class MaintenanceLogTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string logs = "C:\\logs";
    // The size passed is in bytes and includes the terminating null, as REG_SZ data requires: 7
    // characters and 1 make 8. A failed ASSERT here keeps the test body from running without its
    // logs folder.
    ASSERT_EQ(1, _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_LOGS", REG_SZ,
                              reinterpret_cast<const unsigned char*>(logs.c_str()),
                              static_cast<std::uint32_t>(logs.size() + 1)));
  }
  // The tests share this access to the registry, and no tag is used by two of them, so a record or
  // status left by one cannot be taken for another's.
  static GlobalLogInfoMgr& registry() { return *GlobalLogInfoMgr::instance(); }

  // A run with its global log open, as the owning session makes it.
  static GlobalLogInfo& startRun(const std::string& tag, const std::string& needPifTag = std::string()) {
    registry().createGlobalLogInfo(tag, needPifTag);
    registry().createGlobalLogInfoAndFile(tag, 0, "header one", "");
    // The shared pointer ends with this function, so the reference returned is good for as long as
    // the registry keeps the record. Callers must take what they need from it before closeLog.
    boost::shared_ptr<GlobalLogInfo> run = registry().getGlobalLogInfo(tag);
    EXPECT_NE(nullptr, run);
    return *run;
  }
  // The name is read under the log's own mutex and returned as a copy, so the lock need not
  // outlast the call.
  static std::string pathOf(const LogFileHandlePtr& log) {
    LogFileLock lock(log->mutex_);
    return log->logFileName_;
  }
  // The stored path begins with the logical name "QO_LOGS:", which the file system does not know;
  // sys_trans turns it into a real path first. The lines come from the file, so this also works
  // after the log was closed.
  static std::vector<std::string> linesOf(const LogFileHandlePtr& log) {
    std::string translated;
    sys_trans(translated, pathOf(log));
    return fileLines(translated);
  }
  // The text may stand anywhere in a line, so a test names the message and not what surrounds it.
  static bool holds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A totals line: the label, then the value right-aligned.
  static bool holdsTotal(const std::vector<std::string>& lines, const std::string& label, int value) {
    // The leading blank keeps a value from matching the end of a longer number: for 1 the line
    // must end in " 1", which one ending in "11" does not.
    const std::string end = " " + std::to_string(value);
    for (const std::string& line : lines) {
      // The size test must come before the compare: for a line shorter than the ending the
      // unsigned subtraction would wrap and compare would throw.
      if (line.find(label) != std::string::npos && line.size() >= end.size() &&
          line.compare(line.size() - end.size(), end.size(), end) == 0)
        return true;
    }
    return false;
  }
};

TEST_F(MaintenanceLogTest, TagsOpenTheirLogsInsideTheLogsFolder) {
  for (const std::string tag : {"/mc:Nightly-Run:7", "..\\..\\up", "a/b:c"}) {
    startRun(tag);
    const LogFileHandlePtr log = registry().getLogFileHandle(tag);
    ASSERT_TRUE(log) << tag;
    const std::string path = pathOf(log);
    // rfind with position 0 tests for a prefix: it can match at the start of the path or not at
    // all.
    EXPECT_EQ(0u, path.rfind("QO_LOGS:\\" + maintenanceLogName(tag, 0) + "-", 0)) << path;
    // "QO_LOGS:\" is 9 characters long, so the search begins at the file name, where no further
    // backslash may follow.
    EXPECT_EQ(std::string::npos, path.find('\\', 9)) << path;
    const std::vector<std::string> lines = linesOf(log);
    EXPECT_TRUE(holds(lines, "JMGR-I-0001 header one")) << tag;
    EXPECT_TRUE(holds(lines, "JMGR-I-0031 task started at")) << tag;
    registry().closeLog(tag, true);
    EXPECT_FALSE(registry().globalLogInfoExist(tag)) << tag;
  }
}

TEST_F(MaintenanceLogTest, TheRunsLogClosesWithItsTotalsAndReport) {
  GlobalLogInfo& run = startRun("/mc:Purge-All:1", "pif-1");
  run.setCommandLine("QOPOOLOP PURGE all");
  // Task id 0 counts a job for the run itself and not for one of its tasks.
  registry().increaseJobSize("/mc:Purge-All:1", 0);
  const LogFileHandlePtr log = run.getLogFileHandle();
  // log_show writes to the thread's private log, so the error below lands in this run's log and is
  // counted in its totals.
  batutil_SetPrivateLogFileHandle(log);
  log_show(54, 4099, "%s", "one error");
  EXPECT_EQ(0u, registry().decreaseJobSize("/mc:Purge-All:1", 0));
  registry().closeLog("/mc:Purge-All:1", false);
  // Taken off again so that later lines from this thread do not go to the finished run's log.
  batutil_RemovePrivateLogFileHandle();
  const std::vector<std::string> lines = linesOf(log);
  EXPECT_TRUE(holdsTotal(lines, "# of errors in failed tasks", 1)) << testing::PrintToString(lines);
  EXPECT_TRUE(holds(lines, std::string(105, '=')));
  EXPECT_TRUE(holds(lines, "POOL-I-0032 task completed at"));
  EXPECT_FALSE(registry().globalLogInfoExist("/mc:Purge-All:1"));
  // The run's status for the host, with the log as stored.
  std::list<QmInterface::JobStatus> statuses;
  // The record is gone by now, but closeLog has left a status behind under the same tag, with the
  // command line and log path the run had.
  registry().getJobStatus(0, "/mc:Purge-All:1", statuses);
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ("QOPOOLOP PURGE all", statuses.front().command);
  EXPECT_EQ(0u, statuses.front().taskId);
  EXPECT_EQ(pathOf(log), statuses.front().logFile);

  // Without a record: the error line, nothing else.
  openLog();
  // The answer for an unknown tag is 1 and not 0, so it cannot be read as the run's last job
  // having ended.
  EXPECT_EQ(1u, registry().decreaseJobSize("no such tag", 0));
  registry().closeLog("no such tag", false);
  // Raising the count of an unknown tag must neither throw nor create a record.
  registry().increaseJobSize("no such tag", 3);
  EXPECT_EQ(1u, countLogged("GlobalLogInfoMgr::closeLog: global log info doesn't exist for tag no such tag"));
  EXPECT_EQ(1u, countLogged("GlobalLogInfoMgr::decreaseJobSize: global log info doesn't exist for tag no such tag"));
}

TEST_F(MaintenanceLogTest, SkippingTheReportWritesNothingButStillEndsTheRun) {
  GlobalLogInfo& run = startRun("skipped", "pif-skip");
  const LogFileHandlePtr log = run.getLogFileHandle();
  // Opening the run has already written its header and start lines, so the test compares line
  // counts and does not expect an empty file.
  const std::size_t before = linesOf(log).size();
  registry().closeLog("skipped", true);
  EXPECT_EQ(before, linesOf(log).size());
  EXPECT_FALSE(registry().globalLogInfoExist("skipped"));
  std::list<QmInterface::JobStatus> statuses;
  registry().getJobStatus(0, "skipped", statuses);
  // Closing with the report skipped leaves no status either. For task 0 that gives an empty list
  // and no exception.
  EXPECT_TRUE(statuses.empty());
}

TEST_F(MaintenanceLogTest, JobStatusesAreReadOnceAndExpireAfterTheirAge) {
  startRun("status-a", "pif").setCommandLine("run a");
  registry().closeLog("status-a", false);
  std::list<QmInterface::JobStatus> statuses;
  // Asking for a task that has no status raises, although the run itself has one under this tag;
  // the failed call must not use that one up.
  EXPECT_EQ("Job status not found", vault_test::raisedText([&] { registry().getJobStatus(5, "status-a", statuses); }));
  registry().getJobStatus(0, "status-a", statuses);
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ("run a", statuses.front().command);
  // The call does not clear the list it is given, so the one entry counted next is still that of
  // the first read. This is why the list is emptied by hand further down.
  registry().getJobStatus(0, "status-a", statuses);
  EXPECT_EQ(1u, statuses.size());  // the second read finds none

  // Two runs ending at the same second of the fixture's clock.
  startRun("status-b", "pif");
  startRun("status-c", "pif");
  registry().closeLog("status-b", false);
  registry().closeLog("status-c", false);
  const SYSTEMTIME& at = clock();
  // Rebuilds the moment both runs ended from the fixture's clock, so the ages tested below are
  // exact.
  const ptime updated(boost::gregorian::date(at.wYear, at.wMonth, at.wDay),
                      boost::posix_time::time_duration(at.wHour, at.wMinute, at.wSecond));
  // An age equal to the limit is kept: 60 seconds against 60. At 61 the status is dropped. Two
  // runs are needed because reading status-b to prove it is there uses it up, leaving status-c for
  // the second check.
  registry().expireOldJobStatus(updated + seconds(60), 60);
  statuses.clear();
  registry().getJobStatus(0, "status-b", statuses);
  EXPECT_EQ(1u, statuses.size());
  registry().expireOldJobStatus(updated + seconds(61), 60);
  statuses.clear();
  registry().getJobStatus(0, "status-c", statuses);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(MaintenanceLogTest, NeedPifSemaphoreIsReleasedOnceAndAMissingOneOnlyLogged) {
  // The count starts at 0, so a wait can succeed only after closeLog has released the semaphore.
  // The maximum of 5 leaves room for a second release, which would otherwise fail and go unseen.
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 5, "Global\\NEEDPIF_EVENT_pif-once");
  ASSERT_NE(nullptr, semaphore);
  startRun("released", "pif-once");
  registry().closeLog("released", true);
  // A wait with timeout 0 takes one count without blocking. The first succeeds and the second
  // times out, which proves exactly one release.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(semaphore, 0));
  CloseHandle(semaphore);

  batutil_LogOpen("C:\\logs", "test", 0, 0);
  startRun("missing", "pif-nobody");
  // No semaphore of this name was created. An exception would fail the test here; the run must end
  // as usual.
  registry().closeLog("missing", true);
  batutil_RemovePrivateLogFileHandle();
  EXPECT_FALSE(registry().globalLogInfoExist("missing"));
}

TEST_F(MaintenanceLogTest, AFailedNeedPifReleaseRaisesAndLeavesNoRecord) {
  // A semaphore at its maximum cannot be released.
  HANDLE full = CreateSemaphoreA(nullptr, 1, 1, "Global\\NEEDPIF_EVENT_pif-full");
  ASSERT_NE(nullptr, full);
  startRun("full", "pif-full");
  const std::string raised = vault_test::raisedText([&] { registry().closeLog("full", true); });
  // Only the beginning is compared, since the error number that follows belongs to the platform.
  EXPECT_EQ(0u, raised.find("Failed to increment the NeedPif semaphore [Global\\NEEDPIF_EVENT_pif-full]. LastError: "))
      << raised;
  // The record is dropped even though closeLog left by an exception, so a failed release does not
  // keep the tag occupied.
  EXPECT_FALSE(registry().globalLogInfoExist("full"));
  CloseHandle(full);
}

TEST_F(MaintenanceLogTest, TaskLogsCountTheirJobsAndCloseAtTheLast) {
  GlobalLogInfo& run = startRun("/mc:Check-Tasks:1", "pif-tasks");
  run.setCommandLine("QOPOOLOP CHECK all");
  const std::string tag = "/mc:Check-Tasks:1";
  // One job for the run, two for task 7 and one for task 8: the run's count takes in its tasks'
  // jobs and reaches 4, while the tasks hold 2 and 1.
  registry().increaseJobSize(tag, 0);
  registry().increaseJobSize(tag, 7);
  registry().increaseJobSize(tag, 7);
  registry().increaseJobSize(tag, 8);
  EXPECT_EQ(4u, run.getJobSize());
  EXPECT_EQ(2u, registry().getTaskLogInfo(7, tag)->getJobSize());
  EXPECT_EQ(1u, registry().getTaskLogInfo(8, tag)->getJobSize());
  // Looking up a task that was never counted raises and does not create a record for it.
  EXPECT_EQ("GlobalLogInfoMgr::getTaskLogInfo: task log info doesn't exist for task Id:9, tag " + tag,
            vault_test::raisedText([&] { registry().getTaskLogInfo(9, tag); }));

  const LogFileHandlePtr taskLog = registry().setTaskLogInfo(7, tag, "task seven", "")->getLogFileHandle();
  ASSERT_TRUE(taskLog);
  EXPECT_EQ(0u, pathOf(taskLog).rfind("QO_LOGS:\\Check Tasks Mc7-", 0)) << pathOf(taskLog);
  // A second job of the task keeps the open log.
  EXPECT_EQ(taskLog, registry().setTaskLogInfo(7, tag, "", "")->getLogFileHandle());

  // Leaving a job lowers both counts: the run goes from 4 to 3 and task 7 from 2 to 1, so the
  // task's record stays. The 3 also shows that the two setTaskLogInfo calls counted nothing.
  EXPECT_EQ(3u, registry().decreaseJobSize(tag, 7));
  EXPECT_NO_THROW(registry().getTaskLogInfo(7, tag));
  // The task's last job: its log closes; without a log folder (no vault
  // database here) it stays in the logs folder, as the global log says.
  EXPECT_EQ(2u, registry().decreaseJobSize(tag, 7));
  EXPECT_THROW(registry().getTaskLogInfo(7, tag), VaultUtilities::Error);
  EXPECT_TRUE(holds(linesOf(run.getLogFileHandle()),
                    "QOLT-W-0002 Log file for task 7 will be kept in the global logs folder."));
  // The handle taken earlier still gives the file's name although the task's record is gone.
  const std::vector<std::string> taskLines = linesOf(taskLog);
  EXPECT_TRUE(holds(taskLines, "JMGR-I-0001 task seven"));
  EXPECT_TRUE(holds(taskLines, "Log file will be kept in the global logs folder. Error(1)"));
  std::list<QmInterface::JobStatus> statuses;
  registry().getJobStatus(7, tag, statuses);
  ASSERT_EQ(1u, statuses.size());
  // No command line was set for the task, so its status carries the run's.
  EXPECT_EQ("QOPOOLOP CHECK all", statuses.front().command);
  EXPECT_EQ(pathOf(taskLog), statuses.front().logFile);

  // Task 8 never opened a log: it is counted all the same.
  EXPECT_EQ(1u, registry().decreaseJobSize(tag, 8));
  EXPECT_EQ(0u, registry().decreaseJobSize(tag, 0));
  // With the record present, going below zero raises; the answer 1 is kept for a tag without a
  // record.
  EXPECT_THROW(registry().decreaseJobSize(tag, 0), VaultUtilities::Error);
  const LogFileHandlePtr log = run.getLogFileHandle();
  registry().closeLog(tag, false);
  const std::vector<std::string> lines = linesOf(log);
  // The totals need not add up: two tasks were processed, one counts as successful and none as
  // having errors.
  EXPECT_TRUE(holdsTotal(lines, "Total # of tasks processed ", 2)) << testing::PrintToString(lines);
  EXPECT_TRUE(holdsTotal(lines, "# of successful tasks      ", 1)) << testing::PrintToString(lines);
  EXPECT_TRUE(holdsTotal(lines, "# of tasks with error(s)   ", 0)) << testing::PrintToString(lines);
}

TEST_F(MaintenanceLogTest, ATaskLogThatCannotBeClosedIsReportedInBothLogsAndStillCounted) {
  const std::string tag = "/mc:Bad-Task:1";
  GlobalLogInfo& run = startRun(tag);
  registry().increaseJobSize(tag, 0);
  registry().increaseJobSize(tag, 9);
  const LogFileHandlePtr taskLog = registry().setTaskLogInfo(9, tag, "", "")->getLogFileHandle();
  // No private log is set by hand here, yet the error has to count for task 9, whose closing
  // reports it below.
  log_show(54, 4099, "%s", "a task error");
  // The failure report names the task's hierarchy, which no vault database
  // here can give.
  EXPECT_EQ(1u, registry().decreaseJobSize(tag, 9));
  EXPECT_THROW(registry().getTaskLogInfo(9, tag), VaultUtilities::Error);
  const std::vector<std::string> global = linesOf(run.getLogFileHandle());
  EXPECT_TRUE(holds(global, "JMGR-E-0003 Maintenance job completed with errors for task 9."));
  EXPECT_TRUE(holds(global, "JMGR-E-0003 Failed to close task log file for task 9. Error: "));
  EXPECT_TRUE(holds(linesOf(taskLog), "JMGR-E-0003 Failed to close task log file for task 9. Error: "));
  EXPECT_EQ(0u, registry().decreaseJobSize(tag, 0));
  const LogFileHandlePtr log = run.getLogFileHandle();
  registry().closeLog(tag, false);
  const std::vector<std::string> lines = linesOf(log);
  // The task appears once under errors and once in the total, although its log could not be closed
  // properly.
  EXPECT_TRUE(holdsTotal(lines, "# of tasks with error(s)   ", 1)) << testing::PrintToString(lines);
  EXPECT_TRUE(holdsTotal(lines, "Total # of tasks processed ", 1)) << testing::PrintToString(lines);
}

}  // namespace
