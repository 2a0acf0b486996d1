// The activity log over an application interface of the test's own that
// records what it is given and answers a fixed list.

#include "database/db_activity_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "platform/coding.h"
#include "tests/support/memory_global_settings.h"

namespace {

// One addActivity call, its arguments in parameter order: the log's task at 0, the media code at
// 5, the quantity halves at 6 and 7, the time words at 8 to 11.
struct Added {
  std::uint32_t values[15];
};

// The rows live in function statics because the log owns and deletes its interface, so a test
// could not look inside the object afterwards. They are shared by every instance and nothing
// empties them between tests, so what a test finds there depends on those run before it in the
// same process.
class RecordingApplication : public vault_test::MemoryGlobalSettings {
 public:
  RecordingApplication() : MemoryGlobalSettings(vault_test::MemoryVaultInfoFactory::values()) {}
  static std::vector<Added>& added() {
    static std::vector<Added> rows;
    return rows;
  }
  static std::vector<VActivityEntry>& stored() {
    static std::vector<VActivityEntry> rows;
    return rows;
  }
  static std::vector<std::uint32_t>& readsOf() {
    static std::vector<std::uint32_t> tasks;
    return tasks;
  }
  void getActivityByTaskID(std::uint32_t taskId, std::vector<VActivityEntry>& entries) override {
    readsOf().push_back(taskId);
    // Appends rather than replaces, so the caller has to hand in an empty vector to get just the
    // stored records.
    entries.insert(entries.end(), stored().begin(), stored().end());
  }
  bool addActivity(std::uint32_t taskId, std::int32_t resourceType, std::int32_t entryType, std::int32_t locationType,
                   std::int32_t taskType, std::uint32_t mediaCode, std::uint32_t quantityLow,
                   std::uint32_t quantityHigh, std::uint32_t time0, std::uint32_t time1, std::uint32_t time2,
                   std::uint32_t time3, std::uint32_t entryTaskId, std::uint32_t synchNumber,
                   std::uint32_t entryId) override {
    added().push_back({{taskId, static_cast<std::uint32_t>(resourceType), static_cast<std::uint32_t>(entryType),
                        static_cast<std::uint32_t>(locationType), static_cast<std::uint32_t>(taskType), mediaCode,
                        quantityLow, quantityHigh, time0, time1, time2, time3, entryTaskId, synchNumber, entryId}});
    return false;  // not looked at
  }
};

// Answers with an application interface alone, the one kind the log asks for. Setting connects()
// to false makes it return null, which the log turns into its connection error.
class Factory : public DatabaseInterfaces::VaultInfoFactory {
 public:
  static bool& connects() {
    static bool value = true;
    return value;
  }
  DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override {
    return connects() ? new RecordingApplication : nullptr;
  }
  DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override { return nullptr; }
  DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
  DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return nullptr; }
};

DatabaseInterfaces::VaultInfoFactory* makeFactory() { return new Factory; }

// The quantity needs more than 32 bits, so that both halves sent to the database are non-zero. The
// synch number tells entries apart and also shows in the database id: 3 gives 903.
VActivityEntry storageEntry(std::uint32_t synchNumber) {
  VActivityEntry entry;
  entry.MakeStorageEntry(VActivityEntry::ET_ADD, VActivityEntry::LT_OFFLINE, VBigInt(5000000000ull), "ON");
  entry.SetTimeInfo(isotime(2012, 1, 5, 13, 45, 12, 12, 3, 4));
  entry.SetSynchInfo(77, synchNumber);
  entry.SetDbId(900 + synchNumber);
  return entry;
}

class DbActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log's connect obtains its factory through this creator and deletes it after use, so
    // makeFactory must return a new object each time.
    DatabaseInterfaces::setFactoryCreator(&makeFactory);
    ::setenv("TZ", "JST-9", 1);  // +540 minutes, no daylight time
    ::tzset();
  }
  void TearDown() override { DatabaseInterfaces::setFactoryCreator(nullptr); }
};

TEST_F(DbActivityLogTest, WritesTheLogsTaskAndEveryFieldWithTheTimeShiftedWhenAsked) {
  DbActivityLog log(5);
  log.Open(1);
  const VActivityEntry entry = storageEntry(3);
  log.WriteEntry(entry, 0);
  // The same entry goes in again with the shift. WriteEntry must leave it unchanged, since the
  // expected unshifted time is taken from it further down.
  log.WriteEntry(entry, 1);
  ASSERT_EQ(2u, RecordingApplication::added().size());

  unsigned char utc[16];
  isotimeToBytes(entry.GetEntryTime(), utc);
  isotime shifted;
  // The bias is given as a plain 540 here, while WriteEntry takes it from the time zone set in
  // SetUp. 13:45 plus nine hours is 22:45, still the same day.
  ASSERT_EQ(1, dat_adjtime(&shifted, &entry.GetEntryTime(), 540));
  EXPECT_EQ(22, shifted.hour);
  unsigned char local[16];
  isotimeToBytes(shifted, local);
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    const unsigned char* time = row == 0 ? utc : local;
    // The leading 5 is the log's task, and 77 is the one stored in the entry. The quantity checks
    // as 1 * 4294967296 + 705032704 = 5000000000.
    const std::uint32_t expected[15] = {5, 2, 1, 4, 12, 'O' | ('N' << 8), 705032704u, 1,
                                        coding::get_le32(time), coding::get_le32(time + 4), coding::get_le32(time + 8), coding::get_le32(time + 12),
                                        77, 3, 903};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(expected[i], RecordingApplication::added()[row].values[i]) << i;
  }
  EXPECT_TRUE(RecordingApplication::readsOf().empty());
}

TEST_F(DbActivityLogTest, ReadsInTheLibrarysOrderAndKeepsReportingTheEnd) {
  RecordingApplication::stored() = {storageEntry(1), storageEntry(2)};
  DbActivityLog log(5);
  VActivityEntry entry = storageEntry(9);
  // Neither 0 nor 1, so the check below passes only if ReadEntry sets the flag itself.
  int atEnd = 7;
  log.Open(1);
  log.ReadEntry(entry, atEnd, true);
  EXPECT_EQ(1, atEnd);  // write mode fetched nothing
  // Still the marker 9: at the end the caller's entry is not touched.
  EXPECT_EQ(9u, entry.GetSynchNum());

  log.Open(0);
  // A single fetch so far, which shows that the earlier write-mode Open asked for nothing.
  EXPECT_EQ(std::vector<std::uint32_t>{5}, RecordingApplication::readsOf());
  log.ReadEntry(entry, atEnd, false);
  EXPECT_EQ(0, atEnd);
  EXPECT_EQ(1u, entry.GetSynchNum());
  log.Open(1);  // leaves the list and the cursor
  log.ReadEntry(entry, atEnd, false);
  EXPECT_EQ(0, atEnd);
  EXPECT_EQ(2u, entry.GetSynchNum());
  // Asked twice, because the cursor must stay at the end and go on reporting it.
  for (int i = 0; i < 2; ++i) {
    log.ReadEntry(entry, atEnd, false);
    EXPECT_EQ(1, atEnd);
    EXPECT_EQ(2u, entry.GetSynchNum());
  }

  log.Open(0);  // afresh, from the first
  ASSERT_EQ(2u, RecordingApplication::readsOf().size());
  log.ReadEntry(entry, atEnd, false);
  EXPECT_EQ(0, atEnd);
  EXPECT_EQ(1u, entry.GetSynchNum());
  EXPECT_EQ(1, log.IsOpen());
}

TEST_F(DbActivityLogTest, NoInterfaceIsError4099) {
  // The flag is static and stays false, so a test added after this one must set it to true before
  // connecting.
  Factory::connects() = false;
  DbActivityLog log(5);
  try {
    log.Open(0);
    ADD_FAILURE() << "no error";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_TRUE(error.matches(1, 4099));
    EXPECT_STREQ("Failed to create database connection.", error.what());
  }
  // The failed Open left no interface behind, so WriteEntry tries to connect again and throws the
  // same way.
  EXPECT_THROW(log.WriteEntry(storageEntry(1), 0), VaultUtilities::Error);
}

}  // namespace
