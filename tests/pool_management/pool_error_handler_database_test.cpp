// The pool error handler against the vault database: the tasks of a pool
// marked suspect there, CRC repair jobs received by the stand-in queue
// manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/file_system.h"
#include "pool/pool_error.h"
#include "pool_management/pool_error_handler.h"
#include "storage_locations/storage_locations.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/support/queue_manager.h"

namespace {

using Pelmark::PoolErrorHandler;
using StorageGroupsLocations::PoolStorageGroup;

// Tasks A and B (computers PC1 and PC2) of the pool "pool-1", the task
// pool of both; the stand-in queue manager accepting jobs.
class PoolErrorHandlerDatabaseTest : public vault_test::PoolDatabaseTest {
 protected:
  // Creates both tasks with their links to the pool, and starts the queue manager last, once the
  // database is complete.
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::set_disk_space_override("C:\\", 100ull << 30, 200ull << 30));
    StorageGroupsLocations::StorageLocation location;
    location.path = "C:\\Pools\\";
    std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
    online[0].locations = {StorageGroupsLocations::StorageLocationWrapper(location)};
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('pool-1')");
    for (const char* host : {"PC1", "PC2"}) {
      const std::string id = std::to_string(vault_test::addVaultTask(*sql, host));
      ids.push_back(id);
      // Errors name a task by its GUID while repair commands name it by its ID, so both forms are
      // kept.
      guids.push_back(sql->exec("SELECT GUID::text FROM task WHERE TaskID = $1", {id}).value());
      sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ('pool-1', $1)", {id});
      // TaskPool links the pool to its tasks, and this column names the pool on the task's own
      // row.
      sql->exec("UPDATE task SET PoolGUIDForNewSS = 'pool-1' WHERE TaskID = $1", {id});
    }
    sys_setconfignum("QueueManagerConnectRetries", 1);
    qm.reset(new vault_test::QueueManager);
  }
  // The queue manager goes before the database is torn down. After a skipped SetUp the pointer is
  // null and the reset does nothing.
  void TearDown() override {
    qm.reset();
    PoolDatabaseTest::TearDown();
  }
  // Gives the statuses of all tasks as one string in ID order, so "1 2" means that B has changed
  // and A has not.
  std::string statuses() { return sql->exec("SELECT string_agg(Status::text, ' ' ORDER BY TaskID) FROM task").value(); }

  // The two lists run in parallel: index 0 is A on PC1, index 1 is B on PC2.
  std::vector<std::string> ids;    // of A and B
  std::vector<std::string> guids;  // of A and B
  std::unique_ptr<vault_test::QueueManager> qm;
};

// The errors arrive for A, A, B, A. The second repeats the one just before it and submits nothing.
// The fourth equals the first, but B's came in between, so it counts as new and makes the third
// job.
TEST_F(PoolErrorHandlerDatabaseTest, CrcErrorsSubmitARepairUnlessItRepeatsTheLast) {
  for (int task : {0, 0, 1, 0}) PoolErrorHandler::handleError(Pool::CheckCrcError("pool-1", guids[task], "bad block"));
  const std::vector<vault_test::QueueManager::Job> jobs = qm->jobs();
  ASSERT_EQ(jobs.size(), 3u);
  // Indexes into ids, one for each job expected, in the order of submission.
  const int expected[] = {0, 1, 0};
  for (std::size_t n = 0; n < jobs.size(); ++n) {
    EXPECT_EQ(jobs[n].command, "qopoolop ssirepaircrcall task " + ids[expected[n]]);
    EXPECT_EQ(jobs[n].queueId, 1u);  // "QO_BATCH"
    EXPECT_EQ(jobs[n].priority, 1u);
  }
  // CRC errors change the status of the tasks they name as well as asking for a repair; each task
  // had at least one.
  EXPECT_EQ(statuses(), "2 2");
}

// The error carries an empty task GUID, so the tasks must be found through the pool. Both end with
// status 2, yet the handling is logged once.
TEST_F(PoolErrorHandlerDatabaseTest, PoolErrorsMarkEveryTaskOfThePool) {
  PoolErrorHandler::handleError(Pool::PoolError("pool-1", "", Pool::PoolError::DisableTask, "pool damaged"));
  EXPECT_EQ(countLogged("Handling pool {pool-1} error 'Drumlet Mark Task Suspect' for the task Daily ("), 1u);
  EXPECT_EQ(statuses(), "2 2");
  // Marking the tasks is all that happens here; no repair job is submitted for this kind of error.
  EXPECT_TRUE(qm->jobs().empty());
}

// This error gives a task GUID and no pool. The log line naming "pool-1" shows that the pool was
// looked up, and A keeps status 1 although it shares that pool.
TEST_F(PoolErrorHandlerDatabaseTest, ATasksOwnErrorFindsItsPoolThroughTheTask) {
  PoolErrorHandler::handleError(Pool::DisableTaskWritersError(guids[1], "short index file"));
  EXPECT_EQ(countLogged("Handling pool {pool-1} error 'Mark Task Suspect' for the task Daily ("), 1u);
  EXPECT_EQ(statuses(), "1 2");
}

}  // namespace
