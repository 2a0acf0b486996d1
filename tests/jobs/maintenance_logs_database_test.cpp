// Maintenance logs with task records in the vault database: task logs
// closed at their last job with their results, moved into the task's log
// folder and reported with the task's hierarchy; the log folder's warnings;
// a run of command sessions on host threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/logical_names.h"
#include "foundation/settings.h"
#include "jobs/global_log_info_mgr.h"
#include "jobs/maintenance_events.h"
#include "jobs/process_services.h"
#include "jobs/vault_command_session.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "logging/progress.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "storage_locations/storage_locations.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/management_service.h"
#include "tests/support/vault_database.h"

namespace {

using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageLocationWrapper;
using vault_test::ForkedChild;

constexpr DIVA::DIVAProgramOperationCodes kCheck{10};

class MaintenanceLogsDatabaseTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string missing = vault_test::useVaultDatabase(sql);
    // GTEST_SKIP leaves only this SetUp. gtest then passes over the test body but still runs
    // TearDown, and a derived SetUp has to ask IsSkipped itself.
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string logs = "C:\\logs";
    // REG_SZ data is stored with its ending null, hence size() + 1: "C:\logs" is 7 characters and
    // 8 bytes.
    ASSERT_EQ(1, _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_LOGS", REG_SZ,
                              reinterpret_cast<const unsigned char*>(logs.c_str()),
                              static_cast<std::uint32_t>(logs.size() + 1)));
    seven = vault_test::addVaultTask(*sql, "PC7");
    eight = vault_test::addVaultTask(*sql, "PC8");
  }
  void TearDown() override {
    batutil_RemovePrivateLogFileHandle();
    vault_test::leaveVaultDatabase();
    LogFileTest::TearDown();
  }
  // The online area: one local location with room.
  static void addOnlineArea() {
    vault_test::make_dirs(vault_test::root() + "/drives/d/Pool");
    ASSERT_TRUE(platform::set_disk_space_override("D:\\", 10ull << 30, 100ull << 30));
    StorageGroupsLocations::StorageLocation location;
    location.path = "D:\\Pool\\";
    location.pathFormattingPolicy = 1;
    std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
    online[0].locations = {StorageLocationWrapper(location)};
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
  }
  // The path changes when a log is moved into its task's folder, so it is read under the log's own
  // lock and returned as a copy.
  static std::string pathOf(const LogFileHandlePtr& log) {
    LogFileLock lock(log->mutex_);
    return log->logFileName_;
  }
  // Takes paths with a logical name in front, such as "QO_LOGS:\", and translates them first. A
  // file that has been moved away gives no lines.
  static std::vector<std::string> linesAt(const std::string& path) {
    std::string translated;
    sys_trans(translated, path);
    return fileLines(translated);
  }
  // Counts lines, not occurrences: a line holding the text twice adds 1.
  static std::size_t holding(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  std::uint32_t seven = 0, eight = 0;
};

TEST_F(MaintenanceLogsDatabaseTest, TheTaskLogFolderAndItsWarnings) {
  const std::string log = openLog();
  // Task 0 and an empty task object have no folder and cause no warning, as the total of two
  // warnings at the end of the test shows.
  EXPECT_EQ("", VaultCommandSession::getTaskLogLocation(0u));
  EXPECT_EQ("", VaultCommandSession::getTaskLogLocation(DataObjects::TaskDataObject()));
  // No online area yet: the location cannot be found.
  EXPECT_EQ("", VaultCommandSession::getTaskLogLocation(seven));
  EXPECT_EQ(1u, countLogged("QOLT-W-0002 Log file will be kept in the global logs folder. Error(2): "));
  // A task that is not in the database.
  EXPECT_EQ("", VaultCommandSession::getTaskLogLocation(999999u));
  EXPECT_EQ(1u, countLogged("QOLT-W-0002 Log file will be kept in the global logs folder. Error(1): "));

  addOnlineArea();
  const std::string folder = VaultCommandSession::getTaskLogLocation(seven);
  // The part of the folder name after "PC7_" is not fixed here, so start and end are checked
  // apart; "\Daily\" is 7 characters.
  EXPECT_EQ(0u, folder.rfind("D:\\Pool\\PC7_", 0)) << folder;
  EXPECT_EQ("\\Daily\\", folder.substr(folder.size() - 7)) << folder;
  EXPECT_EQ(2u, countLogged("global logs folder"));
}

TEST_F(MaintenanceLogsDatabaseTest, TaskLogsCloseWithTheirResultsAtTheirLastJob) {
  // Without the online area the task logs would stay in the global logs folder with a warning, and
  // the checks on their new place would fail.
  addOnlineArea();
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  const std::string tag = "/mc:Check-All:3";
  registry.createGlobalLogInfo(tag, "pif-db");
  registry.createGlobalLogInfoAndFile(tag, 0, "", "");
  GlobalLogInfo& run = *registry.getGlobalLogInfo(tag);
  run.setCommandLine("QOPOOLOP CHECK all");
  // Kept as a handle of its own, because the log's path is still needed after closeLog has ended
  // the run.
  const LogFileHandlePtr global = run.getLogFileHandle();
  // Task 0 stands for the run itself. One job for it, two for task 7 and one for task 8 make the 4
  // checked below.
  registry.increaseJobSize(tag, 0);
  registry.increaseJobSize(tag, static_cast<int>(seven));
  registry.increaseJobSize(tag, static_cast<int>(seven));
  registry.increaseJobSize(tag, static_cast<int>(eight));
  EXPECT_EQ(4u, run.getJobSize());

  // Task 7's log gets an error, task 8's a fatal error.
  const LogFileHandlePtr sevenLog = registry.setTaskLogInfo(seven, tag, "", "")->getLogFileHandle();
  // log_show names no log: it writes to the one set last on this thread, so this must come before
  // task 8's log is set.
  log_show(54, 4099, "%s", "a bad pool file");
  const LogFileHandlePtr eightLog = registry.setTaskLogInfo(eight, tag, "", "")->getLogFileHandle();
  log_show(54, 4100, "%s", "the pool is gone");
  // The paths are taken before the jobs are counted down, since closing a log moves it and changes
  // its recorded path.
  const std::string sevenPath = pathOf(sevenLog);
  const std::string sevenName = sevenPath.substr(9);  // behind "QO_LOGS:\"
  const std::string eightName = pathOf(eightLog).substr(9);

  // Task 7 still has a job after this, so nothing is closed and the count goes from 4 to 3. The
  // next call ends its last job and writes the result line; task 8's single job does so at once.
  EXPECT_EQ(3u, registry.decreaseJobSize(tag, static_cast<int>(seven)));
  EXPECT_EQ(0u, holding(linesAt(pathOf(global)), "Maintenance job"));
  EXPECT_EQ(2u, registry.decreaseJobSize(tag, static_cast<int>(seven)));
  EXPECT_EQ(1u, registry.decreaseJobSize(tag, static_cast<int>(eight)));
  const std::vector<std::string> globalLines = linesAt(pathOf(global));
  // The entries in the task log pick the wording: the 4099 message leads to "completed with
  // errors" and the 4100 message to "failed".
  EXPECT_EQ(1u, holding(globalLines, "JMGR-E-0003 Maintenance job completed with errors for task " +
                                         std::to_string(seven) + "."));
  EXPECT_EQ(1u, holding(globalLines, "JMGR-E-0003 Maintenance job failed for task " + std::to_string(eight) + "."));
  EXPECT_EQ(0u, holding(globalLines, "Failed to close task log file"));

  // Each task log went into its task's folder, with the report naming the
  // task's hierarchy and where the log now is.
  const std::string sevenFolder = VaultCommandSession::getTaskLogLocation(seven);
  const std::vector<std::string> sevenLines = linesAt(sevenFolder + sevenName);
  ASSERT_FALSE(sevenLines.empty()) << sevenFolder + sevenName;
  EXPECT_EQ(1u, holding(sevenLines, "Process Completed with Errors"));
  EXPECT_TRUE(linesAt(sevenPath).empty());
  EXPECT_EQ(sevenFolder + sevenName, pathOf(sevenLog));
  std::list<QmInterface::JobStatus> statuses;
  // Asked with task 0, the registry returns both tasks, 7 first, and the log paths already point
  // to the new folders.
  registry.getJobStatus(0, tag, statuses);
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(seven, statuses.front().taskId);
  EXPECT_EQ(sevenFolder + sevenName, statuses.front().logFile);
  EXPECT_EQ("QOPOOLOP CHECK all", statuses.front().command);
  EXPECT_EQ(VaultCommandSession::getTaskLogLocation(eight) + eightName, statuses.back().logFile);
  std::string reports;
  for (const platform::EventRecord& record : events->records()) {
    for (const std::string& text : record.strings) reports += text + "\n";
  }
  const std::string hierarchy = getTaskHierarchy(static_cast<int>(seven));
  EXPECT_NE(std::string::npos, reports.find("Maintenance job failed.\nCommand = Check/All\nTask = " + hierarchy +
                                            "\nLog File = " + sevenFolder + sevenName))
      << reports;

  // The run's own job goes last and brings the count to 0, then the log is closed with its totals.
  // A fatal error counts among the errors, hence 2 of 2 tasks.
  EXPECT_EQ(0u, registry.decreaseJobSize(tag, 0));
  registry.closeLog(tag, false);
  const std::vector<std::string> closed = linesAt(pathOf(global));
  EXPECT_EQ(1u, holding(closed, "# of tasks with error(s)                 2")) << testing::PrintToString(closed);
  EXPECT_EQ(1u, holding(closed, "Total # of tasks processed               2"));
}

// A run of command sessions on host threads, registered at the stand-in
// management service: an all-tasks owner and three task children.
class CommandSessionDatabaseTest : public MaintenanceLogsDatabaseTest {
 protected:
  void SetUp() override {
    MaintenanceLogsDatabaseTest::SetUp();
    // The base SetUp merely returns on a skip, so without this check the code below would go on
    // with no database.
    if (IsSkipped()) return;
    addOnlineArea();
    tasks = {seven, eight, vault_test::addVaultTask(*sql, "PC9")};
    service = std::make_unique<vault_test::ManagementService>();
    // Sessions find the management service through this setting, so it must hold the test
    // service's port before the first one registers.
    sys_setconfignum("AgentPortNumber", service->port());
    setMaintenanceSecondForTesting(1);
  }
  void TearDown() override {
    setMaintenanceSecondForTesting(0);
    VaultCommandSession::setDllRun(false);
    service.reset();
    MaintenanceLogsDatabaseTest::TearDown();
  }

  std::vector<std::uint32_t> tasks;
  std::unique_ptr<vault_test::ManagementService> service;
};

// The owner closes the run's log with its totals once the last child woke
// it, and releases the NeedPif semaphore another process waits on.
TEST_F(CommandSessionDatabaseTest, AHostRunOfAnOwnerAndThreeChildren) {
  ForkedChild waiter([](ForkedChild& self) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, "Global\\NEEDPIF_EVENT_pif-run");
    if (!semaphore) return 1;
    self.ready_and_wait();
    // The 10 seconds start at the go below, before the run is even created, so the whole run must
    // end within them.
    if (WaitForSingleObject(semaphore, 10000) != WAIT_OBJECT_0) return 2;
    CloseHandle(semaphore);
    return 0;
  });
  ASSERT_TRUE(waiter.await_ready());
  waiter.go();

  VaultCommandSession::setDllRun(true);
  GlobalLogInfoMgr& registry = *GlobalLogInfoMgr::instance();
  const std::string tag = "/mc:Check-All:1";
  registry.createGlobalLogInfo(tag, "pif-run");
  registry.increaseJobSize(tag, 0);
  // Declared outside the block so the log's path can still be asked for after the owner is gone.
  LogFileHandlePtr globalLog;
  {
    VaultCommandSession owner("qotest", kCheck);
    owner.setMaintenanceLogHandle(0, tag, "QOPOOLOP CHECK all", "Check all", "");
    ASSERT_TRUE(owner.registerProcess("check all", 0, kCheck, false));
    owner.initProgress();
    ASSERT_TRUE(owner.getProgress());
    EXPECT_EQ("/needpif:pif-run", owner.getNeedpifTag());
    globalLog = owner.getLogFileHandle();

    // The host counts each child before its session joins.
    std::atomic<bool> go{false};
    std::atomic<int> sameProgress{0};
    std::vector<std::thread> children;
    for (std::uint32_t task : tasks) {
      owner.waitIfTooManyChildJobs();
      // Counting here, before the thread exists, keeps a quick child from looking like the last
      // job while others are still to come.
      registry.increaseJobSize(tag, static_cast<int>(task));
      // task is copied because the loop variable moves on while the thread runs; the rest is
      // captured by reference and must stay alive until the joins below.
      children.emplace_back([&, task] {
        VaultCommandSession child("qotest", kCheck);
        child.setMaintenanceLogHandle(task, tag, "", "Check", std::to_string(task));
        child.registerProcess("check", static_cast<int>(task), kCheck, true);
        child.initProgress();
        sameProgress += child.getProgress() == owner.getProgress();
        while (!go) std::this_thread::yield();
        child.checkCancelEvent();
        // Only the first child logs an error, which is why the totals name 1 task with errors out
        // of 3.
        if (task == tasks[0]) log_show(54, 4099, "%s", "a bad pool file");  // into its task log
        child.logMaintenance(54, 4097, "checked task %u", task);
        child.endSession();
      });
    }
    // The owner and three children make 4. No child can have ended yet, as each spins until go is
    // set.
    EXPECT_EQ(4u, registry.getGlobalLogInfo(tag)->getJobSize());
    // The owner's endSession blocks this thread, so another thread has to set go. The 50 ms give
    // the owner time to write its waiting line while all 3 children are still counted.
    std::thread starter([&] {
      ::usleep(50000);
      go = true;
    });
    // Waits until the last child signals the stop.
    owner.endSession();
    starter.join();
    for (std::thread& t : children) t.join();
    EXPECT_EQ(3, sameProgress.load());
    EXPECT_FALSE(registry.globalLogInfoExist(tag));
  }
  EXPECT_EQ(0, waiter.wait());  // the semaphore was released

  const std::vector<std::string> lines = linesAt(pathOf(globalLog));
  EXPECT_EQ(1u, holding(lines, "QOLT-I-0001 Waiting for 3 job(s) to finish for " + tag)) << testing::PrintToString(lines);
  EXPECT_EQ(1u, holding(lines, "JMGR-E-0003 Maintenance job completed with errors for task " +
                                   std::to_string(tasks[0]) + "."));
  for (std::uint32_t task : tasks) EXPECT_EQ(1u, holding(lines, "checked task " + std::to_string(task)));
  EXPECT_EQ(1u, holding(lines, "Total # of tasks processed               3"));
  EXPECT_EQ(1u, holding(lines, "# of tasks with error(s)                 1"));

  // Each session registered once and unregistered once.
  std::vector<std::string> registered, unregistered;
  for (const auto& call : service->calls()) {
    // Registering and unregistering share procedure 14: argument 3 is "1" for registering, and
    // argument 6 holds the task id as text.
    if (call.procedure != 14) continue;
    ASSERT_TRUE(call.decoded);
    (call.argument[3] == "1" ? registered : unregistered).push_back(call.argument[6]);
  }
  EXPECT_EQ(4u, registered.size());
  EXPECT_EQ(4u, unregistered.size());
  for (std::uint32_t task : tasks) EXPECT_EQ(2, std::count(registered.begin(), registered.end(), std::to_string(task)) +
                                                     std::count(unregistered.begin(), unregistered.end(),
                                                                std::to_string(task)));
}

}  // namespace
