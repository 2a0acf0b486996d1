// A task's clean-up job goes to the queue the vault's storage state asks
// for: the online area in the vault database, the locations' usage against
// the stop level, the job at the stand-in queue manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "jobs/job_submission.h"
#include "platform/file_system.h"
#include "storage_locations/storage_locations.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/queue_manager.h"
#include "tests/support/vault_database.h"

namespace {

using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageLocationWrapper;

// Sets up one online storage location on drive D and a queue manager, then submits the same task's
// clean-up under different free space and settings. The location is saved through the vault
// database, so the database has to be in use before the online area is written. The queue manager
// keeps its jobs across the cases, which therefore run in a fixed order against a running count.
class TaskCleanupTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string missing = vault_test::useVaultDatabase(sql);
    // The returned text says what is missing and is empty when the database can be used. A skip
    // leaves SetUp here, but TearDown still runs, with qm still null.
    if (!missing.empty()) GTEST_SKIP() << missing;
    sys_setconfignum("QueueManagerConnectRetries", 1);
    vault_test::make_dirs(vault_test::root() + "/drives/d/Pool");
    StorageGroupsLocations::StorageLocation location;
    location.path = "D:\\Pool\\";
    std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
    online[0].locations = {StorageLocationWrapper(location)};
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
    qm.reset(new vault_test::QueueManager);
  }
  void TearDown() override {
    qm.reset();
    vault_test::leaveVaultDatabase();
    LogFileTest::TearDown();
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  std::unique_ptr<vault_test::QueueManager> qm;
};

TEST_F(TaskCleanupTest, TheStorageStateChoosesTheQueue) {
  DataObjects::TaskDataObject task;
  task.id = 17;
  task.name = "Daily";
  const struct {
    const char* what;
    unsigned submitCleanup;
    unsigned long long freeGiB;  // of 100
    std::uint32_t queueId;
    const char* command;
  } cases[] = {
      {"out of storage: the location is above the stop level", 1, 1, 1, "QOPOOLOP CLEANUP task 17"},
      {"room left: the maintenance queue", 1, 50, 2, "QOPOOLOP CLEANUP task 17 QO_MAINTENANCE_TASK_ID 17"},
      {"switched off", 0, 50, 0, nullptr},
  };
  // Jobs expected so far: 1 after the first case, 2 after the second, and still 2 after the
  // switched-off one, which must add nothing.
  std::size_t submitted = 0;
  for (const auto& c : cases) {
    // freeGiB is 64 bits wide, so 50 << 30 gives 53687091200 bytes; a 32-bit int would overflow.
    ASSERT_TRUE(platform::set_disk_space_override("D:\\", c.freeGiB << 30, 100ull << 30));
    sys_sleep(400);  // fresh disk samples
    sys_setconfignum("SubmitTaskCleanup", c.submitCleanup);
    sys_submitTaskCleanupJob(task);
    const std::vector<vault_test::QueueManager::Job> jobs = qm->jobs();
    if (!c.command) {
      EXPECT_EQ(submitted, jobs.size()) << c.what;
      continue;
    }
    ASSERT_EQ(++submitted, jobs.size()) << c.what;
    EXPECT_EQ(c.queueId, jobs.back().queueId) << c.what;
    EXPECT_EQ(c.command, jobs.back().command) << c.what;
  }
}

}  // namespace
