// Whether a task uses a pool, by the TaskPool rows of the vault database
// reached through the stand-in library.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/db_interface_manager.h"
#include "database/pool_data_object.h"
#include "formats/synch_set.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_database.h"

namespace {

// Each test gets a vault database holding one task; share then gives that task rows in TaskPool,
// and the calls under test must answer from those rows. SetUp fills sql and the task's id, which
// share needs, and skips the test when useVaultDatabase returns a reason.
class SynchSetDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    task.id = vault_test::addVaultTask(*sql, "PC1");
    task.name = "Daily";
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  void share(const std::string& pool, long long physical) {
    // The pool row goes in first and may already exist; the TaskPool row then names it.
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1) ON CONFLICT DO NOTHING", {pool});
    sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) VALUES ($1, $2, $3, 0)",
              {pool, std::to_string(task.id), std::to_string(physical)});
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  DataObjects::TaskDataObject task;
};

TEST_F(SynchSetDatabaseTest, ATaskUsesAPoolWhereItsShareHasData) {
  EXPECT_FALSE(VSynchSet::isUsingAnyPool(task));
  // A row alone is not use: with a physical size of 0 the answer stays false, and only the 4096 of
  // the second pool turns it true.
  share("{pool-a}", 0);
  EXPECT_FALSE(VSynchSet::isUsingAnyPool(task));
  share("{pool-b}", 4096);
  EXPECT_TRUE(VSynchSet::isUsingAnyPool(task));

  DatabaseInterfaces::DbInterfaceManager manager;
  std::vector<DataObjects::PoolDataObject> pools;
  manager.administratorInterface()->getTaskPools(task.id, pools);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].poolGuid, "{pool-a}");
  EXPECT_EQ(pools[1].poolGuid, "{pool-b}");
  std::int64_t physical = 0;
  std::int64_t used = 0;
  // Only task.id was given shares, so the id above it has none; the call says so by returning
  // false.
  EXPECT_FALSE(manager.administratorInterface()->getTaskShareInPool(task.id + 1, "{pool-b}", physical, used));
}

TEST_F(SynchSetDatabaseTest, MissingFilesNameTheTaskByItsHierarchy) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
  share("{pool-b}", 4096);
  VSynchSet set;
  // The 4096 in {pool-b} mean that the task has stored data, so missing files must raise here and
  // not be replaced by an empty set.
  const std::string text = vault_test::raisedText([&] { set.Open("C:\\Sync\\T", task, false); });
  EXPECT_EQ(text.rfind("Could not find synch file for task '", 0), 0u) << text;
  EXPECT_NE(text.find("Daily'. Searched in 'C:\\Sync\\T'"), std::string::npos) << text;
}

}  // namespace
