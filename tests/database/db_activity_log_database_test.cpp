// Activity records written into the vault database through the stand-in
// library and read back, with the time as the log hands it over.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "database/db_activity_log.h"
#include "foundation/iso_time.h"
#include "tests/support/vault_database.h"

namespace {

class DbActivityLogDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty answer means the database is ready; other text is the reason to skip.
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ::setenv("TZ", "JST-9", 1);  // +540 minutes, no daylight time
    ::tzset();
  }
  // googletest calls this even when SetUp skipped the test.
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  std::unique_ptr<vault_test::PgConnection> sql;
};

TEST_F(DbActivityLogDatabaseTest, EntriesComeBackInOrderWithTheShiftedTime) {
  const std::uint32_t taskId = vault_test::addVaultTask(*sql, "PC1");
  VActivityEntry storage;
  // The quantity needs more than 32 bits: 5000000000 is 1 * 4294967296 + 705032704, so losing the
  // high half would show.
  storage.MakeStorageEntry(VActivityEntry::ET_ADD, VActivityEntry::LT_OFFLINE, VBigInt(5000000000ull), "LT");
  // 12 centiseconds and 30 hundreds of microseconds are 120 ms + 3 ms, the 123 in the Millisec
  // column below.
  storage.SetTimeInfo(isotime(2012, 1, 5, 13, 45, 12, 12, 30));
  storage.SetSynchInfo(taskId, 1);
  VActivityEntry event;
  event.MakeEventEntry(VActivityEntry::TT_BACKUP, 0);
  event.SetTimeInfo(isotime(2012, 1, 5, 20, 0, 0));
  event.SetSynchInfo(taskId, 2);
  {
    // The inner scope ends the writing log before another one reads the rows.
    DbActivityLog log(taskId);
    log.Open(1);
    // Written with 1, 13:45:12 is stored nine hours later as 22:45:12; the event below, written
    // with 0, keeps its 20:00.
    log.WriteEntry(storage, 1);
    log.WriteEntry(event, 0);
  }
  EXPECT_EQ("2012-01-05 22:45:12|123|LT|5000000000",
            sql->exec("SELECT EntryTime::text || '|' || Millisec || '|' || MediaCode || '|' || Quantity "
                      "FROM activityentries ORDER BY Id LIMIT 1")
                .value());

  DbActivityLog log(taskId);
  log.Open(0);
  VActivityEntry read;
  int atEnd = 0;
  log.ReadEntry(read, atEnd, false);
  ASSERT_EQ(0, atEnd);
  EXPECT_EQ(VActivityEntry::RT_STORAGE, read.GetResourceType());
  EXPECT_EQ(VActivityEntry::LT_OFFLINE, read.GetLocation());
  EXPECT_STREQ("LT", read.GetMediaCode());
  // Joins the two 32-bit halves; the cast comes first because shifting a 32-bit value by 32 is
  // undefined.
  EXPECT_EQ(5000000000ull, (static_cast<std::uint64_t>(read.GetQuantity().HiBits()) << 32) |
                               read.GetQuantity().LoBits());
  EXPECT_EQ(22, read.GetEntryTime().hour);
  EXPECT_EQ(12, read.GetEntryTime().centiseconds);
  EXPECT_EQ(30, read.GetEntryTime().hundredsOfMicroseconds);
  EXPECT_EQ(1u, read.GetSynchNum());
  EXPECT_EQ(taskId, read.GetTaskId());
  log.ReadEntry(read, atEnd, false);
  ASSERT_EQ(0, atEnd);
  // The backup event made with 0 as its second argument reads back as a failed backup.
  EXPECT_EQ(VActivityEntry::TT_FAILED_BACKUP, read.GetTaskType());
  EXPECT_EQ(20, read.GetEntryTime().hour);
  EXPECT_EQ(2u, read.GetSynchNum());
  // Two entries were written, so the third read reports the end.
  log.ReadEntry(read, atEnd, false);
  EXPECT_EQ(1, atEnd);

  // A log for another task id meets the end at once, so reading is limited to the log's own task.
  DbActivityLog other(taskId + 1);
  other.Open(0);
  other.ReadEntry(read, atEnd, false);
  EXPECT_EQ(1, atEnd);
}

}  // namespace
