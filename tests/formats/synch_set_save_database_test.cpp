// What saving a synchronisation set stores in the vault database, as rows
// of PostgreSQL reached through the stand-in library: the task's original
// size, its replication event, its secondary pool sizes.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/secondary_storage_data_object.h"
#include "formats/synch_set.h"
#include "storage_io/file_base.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/vault_database.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Sets are saved through VSynchSet against a real database, and the tests read back the rows this
// leaves. SetUp adds the task whose id the queries use. Where an event is expected, replicate must
// run before the save, since it makes the channel and package that carry the task. Entries from
// made have a known original size, so the size stored for the task can be foretold.
const char kDir[] = "C:\\Sync\\T";

class SynchSetSaveDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    task.id = vault_test::addVaultTask(*sql, "PC1");
    task.name = "Daily";
    // Read back from the row because replication events are looked up by this GUID.
    task.guid = sql->exec("SELECT GUID::text FROM task WHERE TaskID = $1", {std::to_string(task.id)}).value();
    task.synchLocation = "C:\\Sync\\";
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  // The query must take the task's id as $1; the first value of its result is returned.
  std::string cell(const std::string& query) { return sql->exec(query, {std::to_string(task.id)}).value(); }

  // A channel whose package carries the task.
  void replicate() {
    // The inserts below pick their ids by selecting whole tables, which gives one row each only
    // while there is a single channel and package. Call it once in a test.
    sql->exec("INSERT INTO ReplicationChannel (Name) VALUES ('east')");
    sql->exec(
        "INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, ReplicationMode) "
        "SELECT RChannelID, 'p1', 1, 0 FROM ReplicationChannel");
    sql->exec("INSERT INTO taskreplprop (PackID, ObjectID) SELECT RPackageID, $1 FROM ReplicationPackage",
              {std::to_string(task.id)});
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  DataObjects::TaskDataObject task;
};

VSynchEntry* made(std::uint32_t number, std::uint32_t originalBytes) {
  VSynchEntry* e = vault_test::newSynchEntry(number);
  e->originalBytes = VBigInt(originalBytes);
  return e;
}

bool dropAll(const DataObjects::TaskDataObject&) { return true; }

TEST_F(SynchSetSaveDatabaseTest, ATaskWithoutPoolDataGetsItsFilesWhenOpened) {
  VSynchSet set;
  // No share was added for this task, so missing files mean a new set: Open creates the main file
  // and the mirror, both empty, and does not raise.
  EXPECT_EQ(set.Open(kDir, task, false), 1);
  EXPECT_EQ(set.NumEntries(), 0u);
  EXPECT_TRUE(FileBase::exists("C:\\Sync\\T\\synch.dat"));
  EXPECT_TRUE(FileBase::exists("C:\\Sync\\T\\synch.mir"));
}

TEST_F(SynchSetSaveDatabaseTest, ASaveStoresTheOriginalSizeAndRaisesTheReplicationEvent) {
  replicate();
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  EXPECT_EQ(cell("SELECT OriginalSize FROM task WHERE TaskID = $1"), "0");
  VSynchSet set;
  set.Open(kDir, task, false);
  set.AddEntry(made(1, 4000));
  set.AddEntry(made(2, 5000));
  set.Close(true, &dropAll);
  // Not the sum of both entries, which would be 9000.
  EXPECT_EQ(cell("SELECT OriginalSize FROM task WHERE TaskID = $1"), "5000");
  // One event for the whole save, not one for each added entry.
  EXPECT_EQ(sql->exec("SELECT count(*) FROM ReplicationEvent WHERE ReplicationToken = $1", {task.guid}).value(), "1");
  // Row 0, column 1 is the Status.
  EXPECT_EQ(sql->exec("SELECT EventType, Status, Recursive FROM ReplicationEvent").value(0, 1), "-1");

  // A failed event is only logged.
  sql->exec("ALTER TABLE ReplicationEvent RENAME TO ReplicationEventAway");
  // With the table renamed the event cannot be stored. Close must still return normally, and the
  // 6000 must still reach the task's row.
  VSynchSet again;
  again.Open(kDir, task, false);
  again.AddEntry(made(3, 6000));
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(again.Close(true, &dropAll));
  const std::string log = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  EXPECT_NE(log.find("Failed to raise replication event when SynchSet changed for task Daily ("), std::string::npos)
      << log;
  EXPECT_EQ(cell("SELECT OriginalSize FROM task WHERE TaskID = $1"), "6000");
}

TEST_F(SynchSetSaveDatabaseTest, SecondaryPoolSizesOfTwoProcessesSumExactly) {
  // The row spells the pool in capitals while the children ask for it in small letters, so the
  // match has to ignore case.
  sql->exec(
      "INSERT INTO secondarystorage (StorageLocationAlias, PhysicalSize, UsedSize, TaskID, poolGUID) "
      "VALUES ('\\\\nas\\sec\\T\\', 100, 50, $1, '{SEC-POOL}')",
      {std::to_string(task.id)});
  constexpr int kRounds = 15;
  // Runs in each child. An exception becomes exit code 1, which the parent's wait reports.
  const auto increments = [this](vault_test::ForkedChild&) {
    try {
      for (int i = 0; i < kRounds; ++i) {
        VSynchSet::incrementTaskSecondaryPoolSizes(task, "{sec-pool}", VBigInt(10u), VBigInt(4u));
      }
    } catch (const std::exception&) {
      return 1;
    }
    return 0;
  };
  vault_test::ForkedChild first(increments);
  vault_test::ForkedChild second(increments);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  const auto sizes =
      sql->exec("SELECT PhysicalSize, UsedSize FROM secondarystorage WHERE TaskID = $1", {std::to_string(task.id)});
  // Two processes add 10 and 4 fifteen times each: 100 + 300 = 400 and 50 + 120 = 170. If one
  // process overwrote the other's addition, the sums would be smaller.
  EXPECT_EQ(sizes.value(0, 0), std::to_string(100 + 2 * kRounds * 10));
  EXPECT_EQ(sizes.value(0, 1), std::to_string(50 + 2 * kRounds * 4));

  // A used size above the total is brought down to it.
  VSynchSet::incrementTaskSecondaryPoolSizes(task, "{SEC-POOL}", VBigInt(5u), VBigInt(9u));
  // The cap applies to the amount added, not to the stored sum: 9 used against 5 physical counts
  // as 5, giving 170 + 5 = 175, although 179 would still lie below the physical 405.
  EXPECT_EQ(cell("SELECT UsedSize FROM secondarystorage WHERE TaskID = $1"), std::to_string(50 + 2 * kRounds * 4 + 5));
  // No row belongs to this pool, and an update that finds none must raise, not pass silently.
  EXPECT_EQ(vault_test::raisedText(
                [&] { VSynchSet::incrementTaskSecondaryPoolSizes(task, "{other}", VBigInt(1u), VBigInt(1u)); }),
            "Failed to update secondary storage totals.");
}

}  // namespace
