// The storage-allocation table: its record bytes, the shared block, the
// freshness of samples under a fixed clock, and its settings.

#include "storage_locations/storage_allocation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/file_mapping.h"
#include "platform/handle_table.h"
#include "tests/support/hex_text.h"
#include "tests/support/log_file_fixture.h"

namespace {

// Gives the tests a log file whose lines can be counted, and a clock they can set. Many
// expectations are on the text logged, so the trace level and the log are set up before a test
// body runs.
class StorageAllocationTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // The thread reads the trace level with its first line.
    sys_setconfignum("LogTraceLevel", 1);
    openLog();
  }
  static void setClock(WORD hour, WORD minute, WORD second) {
    clock().wHour = hour;
    clock().wMinute = minute;
    clock().wSecond = second;
  }
  // Serialises into a buffer of exactly size() bytes, so it also checks that size() and write()
  // agree.
  static std::vector<unsigned char> bytes(const StorageAllocation& record) {
    std::vector<unsigned char> out(record.size());
    unsigned written = 0;
    EXPECT_TRUE(record.write(out.data(), static_cast<unsigned>(out.size()), written));
    EXPECT_EQ(out.size(), written);
    return out;
  }
};

StorageAllocation sample(const std::string& device) {
  StorageAllocation record;
  record.device = device;
  // Eight different bytes make the byte order visible in the serialised form: the lowest, 08, must
  // come first.
  record.allocated = 0x0102030405060708ull;
  record.freeSpace = 5;
  record.totalSpace = 0xFFFFFFFFFFull;
  record.sampled = isotime(2012, 1, 5, 13, 45, 12);
  return record;
}

TEST_F(StorageAllocationTest, RecordBytesAndReadingThemBack) {
  const StorageAllocation record = sample("C:");
  const std::vector<unsigned char> out = bytes(record);
  ASSERT_EQ(47u, out.size());
  unsigned char time[16];
  isotimeToBytes(record.sampled, time);
  // The first group is the name length 3, counting the zero, followed by "C:" with that zero and
  // the three figures with their lowest byte first.
  EXPECT_EQ("03000000" "433a00" "0807060504030201" "0500000000000000" "ffffffffff000000" + vault_test::hex(std::string(time, time + 16)),
            vault_test::hex(std::string(out.begin(), out.end())));

  StorageAllocation back;
  unsigned used = 0;
  // Ten bytes more than the buffer holds are announced, as happens when further records may
  // follow. The record must still report only its own 47 bytes as used.
  ASSERT_TRUE(back.read(out.data(), static_cast<unsigned>(out.size()) + 10, used));
  EXPECT_EQ(47u, used);
  EXPECT_EQ("C:", back.device);
  EXPECT_EQ(record.allocated, back.allocated);
  EXPECT_EQ(record.freeSpace, back.freeSpace);
  EXPECT_EQ(record.totalSpace, back.totalSpace);
  EXPECT_EQ(0, dat_compare(&record.sampled, &back.sampled));

  // One byte short is refused with the sizes named.
  unsigned written = 99;
  std::vector<unsigned char> small(46);
  EXPECT_FALSE(record.write(small.data(), 46, written));
  EXPECT_EQ(0u, written);
  EXPECT_EQ(1u, countLogged("StorageAllocation::write: available memory (46) is less than required (47)."));
}

TEST_F(StorageAllocationTest, ReadFailsWhereTheBufferEndsInsideTheRecord) {
  const std::vector<unsigned char> full = bytes(sample("C:"));
  struct Case {
    unsigned size;
    const char* text;
  };
  // Each size ends inside a different field. With 10 bytes, the length (4) and the name (3) are
  // read, which leaves 3 of the 8 needed for the allocated bytes: "8 != 3, read = 7".
  const Case cases[] = {
      {3, "StorageAllocation::read: invalid size (2):  4 != 3  ,  read = 0"},
      {6, "StorageAllocation::read: invalid size (4):  3 != 2  ,  read = 4"},
      {10, "StorageAllocation::read: invalid size (4):  8 != 3  ,  read = 7"},
      {20, "StorageAllocation::read: invalid size (5):  16 != 5  ,  read = 15"},
      {40, "StorageAllocation::read: invalid size (6):  16 != 9  ,  read = 31"},
  };
  for (const Case& c : cases) {
    StorageAllocation record;
    // Starts at a value other than 0, so that the check below proves that a failed read resets it.
    unsigned used = 7;
    EXPECT_FALSE(record.read(full.data(), c.size, used)) << c.size;
    EXPECT_EQ(0u, used);
    EXPECT_TRUE(record.device.empty());
    EXPECT_EQ(1u, countLogged(c.text)) << c.text;
  }
  // A length past any block, and one without the terminating zero.
  std::vector<unsigned char> huge(full);
  // This is the highest byte of the length, which becomes 0x80000003. Compared without a sign it
  // exceeds what is left, and the read is refused.
  huge[3] = 0x80;
  StorageAllocation record;
  unsigned used = 0;
  EXPECT_FALSE(record.read(huge.data(), static_cast<unsigned>(huge.size()), used));
  std::vector<unsigned char> empty(full);
  empty[0] = 0;
  EXPECT_FALSE(record.read(empty.data(), static_cast<unsigned>(empty.size()), used));
  EXPECT_EQ(1u, countLogged("Internal error. Failed to read storage record."));
  // The last name byte counts as the end whatever it holds.
  std::vector<unsigned char> unterminated(full);
  // Byte 6 is the terminator: 4 bytes of length, then 'C' and ':'.
  unterminated[6] = 'X';
  ASSERT_TRUE(record.read(unterminated.data(), static_cast<unsigned>(unterminated.size()), used));
  EXPECT_EQ("C:", record.device);
}

TEST_F(StorageAllocationTest, TheBlockTakesRecordsUpTo65532Bytes) {
  AllocationInShm table;
  // The 45 fixed bytes and a name of 65487 make 65532, which fills the space behind the count to
  // the last byte.
  StorageAllocation::records = {sample(std::string(65532 - 45, 'D'))};
  table.writeRecords();
  table.readRecords();
  ASSERT_EQ(1u, StorageAllocation::records.size());
  EXPECT_EQ(65487u, StorageAllocation::records[0].device.size());

  // This record takes 65440 + 45 = 65485 bytes and leaves 47. The one for "E:\" needs 48, so the
  // update below fails by a single byte.
  StorageAllocation::records = {sample(std::string(65440, 'D'))};
  table.writeRecords();
  try {
    table.updateAllocation("E:\\Pool", 1, 2, 3);
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ("MMFedData write: failed to write to shared memory.", error.what());
  }
  // The block holds the full count and the record that fitted.
  EXPECT_THROW(table.readRecords(), std::exception);
  // The lock was given back on the way out.
  StorageAllocation::records.clear();
  table.writeRecords();
  table.updateAllocation("E:\\Pool", 1, 2, 3);
  EXPECT_EQ(1u, table.getAllocatedSpace("e:\\"));
}

// A write clears only what the block held past its records, as the last
// read found it: the block ends as a whole rewrite would leave it.
TEST_F(StorageAllocationTest, AShorterTableLeavesNothingOfTheLongerBehind) {
  AllocationInShm table;
  StorageAllocation::records = {sample(std::string(1000, 'L')), sample("K:\\")};
  table.writeRecords();
  // Needed for the case under test: the read finds content up to 4 + 1045 + 48 = 1097, so the next
  // write, which ends at 52, has to clear only from there to 1097.
  table.readRecords();
  StorageAllocation::records = {sample("H:\\")};
  table.writeRecords();
  // Filled with a value other than 0, so that the comparison also shows that writeBlock clears the
  // rest by itself.
  std::vector<unsigned char> expected(MMFedData<StorageAllocation>::kBlockSize, 0xEE);
  ASSERT_TRUE(MMFedData<StorageAllocation>::writeBlock(StorageAllocation::records, expected.data()));
  // Opens the block by its name, apart from the table's own view, to compare all 65536 bytes with
  // the expected ones.
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, MMFedData<StorageAllocation>::mappingName().c_str());
  ASSERT_NE(nullptr, mapping);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(0, std::memcmp(expected.data(), view, expected.size()));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

TEST_F(StorageAllocationTest, SamplesStayFreshForTheCacheLifetime) {
  AllocationInShm table;
  ASSERT_EQ(300u, table.getCacheLifetime());
  // An arbitrary value that shows `total` is left alone when the device has no record.
  std::uint64_t total = 77;
  EXPECT_EQ(0u, table.getDiskSpace("D:\\Pool", total));
  EXPECT_EQ(77u, total);
  EXPECT_EQ(0u, table.getAllocatedSpace("D:\\Pool"));

  table.updateAllocation("D:\\Pool", 10, 1000, 5000);
  sys_sleep(100);
  // Another folder and a lower-case drive letter lead to the same record. It is still fresh after
  // 100 seconds, so 20 is added to the 10 while 900 and 4000 are ignored.
  table.updateAllocation("d:\\Other", 20, 900, 4000);
  EXPECT_EQ(30u, table.getAllocatedSpace("D:\\"));
  EXPECT_EQ(1000u, table.getDiskSpace("D:\\x", total));
  EXPECT_EQ(5000u, total);
  table.readRecords();
  ASSERT_EQ(1u, StorageAllocation::records.size());
  // The time is still that of the first update: adding to a fresh record does not renew its
  // sample.
  EXPECT_EQ(13, StorageAllocation::records[0].sampled.hour);
  EXPECT_EQ(45, StorageAllocation::records[0].sampled.minute);
  EXPECT_EQ(12, StorageAllocation::records[0].sampled.second);

  // 300 seconds after the sample it is stale: reads see nothing, and the
  // next update starts a new sample (and notes that 1000 - 30 was too much).
  sys_sleep(200);
  EXPECT_EQ(0u, table.getAllocatedSpace("D:\\"));
  EXPECT_EQ(0u, table.getDiskSpace("D:\\", total));
  EXPECT_EQ(0u, total);
  table.updateAllocation("D:\\Pool", 5, 800, 5000);
  EXPECT_EQ(5u, table.getAllocatedSpace("D:\\"));
  EXPECT_EQ(800u, table.getDiskSpace("D:\\", total));
  EXPECT_EQ(1u, countLogged("Storage Allocator is under-estimating allocations. Location=D:\\ PrevAllocation=30 "
                            "PrevFreeSpace=1000 CurrentFreeSpace=800"));

  // A clock set back makes the sample one from the future: stale.
  setClock(12, 0, 0);
  EXPECT_EQ(0u, table.getAllocatedSpace("D:\\"));
  table.updateAllocation("D:\\Pool", 7, 700, 5000);
  EXPECT_EQ(7u, table.getAllocatedSpace("D:\\"));
}

TEST_F(StorageAllocationTest, ResetReplacesOnlyAnExistingRecord) {
  AllocationInShm table;
  // With no record for the device there is nothing to replace, and none is added.
  table.resetAllocation("F:\\", 100, 200);
  table.readRecords();
  EXPECT_TRUE(StorageAllocation::records.empty());

  table.updateAllocation("F:\\Pool", 40, 100, 200);
  sys_sleep(10);
  // The record is only 10 seconds old and would still be fresh, yet a reset replaces it: the 40
  // allocated bytes are dropped and the sample time moves from second 12 to 22.
  table.resetAllocation("f:\\", 90, 200);
  std::uint64_t total = 0;
  EXPECT_EQ(0u, table.getAllocatedSpace("F:\\"));
  EXPECT_EQ(90u, table.getDiskSpace("F:\\", total));
  table.readRecords();
  ASSERT_EQ(1u, StorageAllocation::records.size());
  EXPECT_EQ(22, StorageAllocation::records[0].sampled.second);
}

TEST_F(StorageAllocationTest, TheLockTimeoutIsBoundedAndTheLifetimeIsNot) {
  const struct {
    unsigned set;
    unsigned taken;
  } cases[] = {{5, 60}, {200, 60}, {10, 10}, {110, 110}};
  // Two values outside the range fall back to 60, and the two bounds themselves are kept. The
  // settings are read in the constructor, so each case needs a new table.
  for (const auto& c : cases) {
    sys_setconfignum("TimeoutForStorageAllocationInformation", c.set);
    AllocationInShm table;
    EXPECT_EQ(c.taken, table.getLockTimeout()) << c.set;
  }
  EXPECT_EQ(1u, countLogged("Timeout for storage allocation information access 5 sec. is invalid. Using default value "
                            "of 60 sec."));
  EXPECT_EQ(1u, countLogged("access 200 sec. is invalid"));
  sys_setconfignum("TimeoutForDiskSizeCacheInformation", 5);
  // The same 5 that is refused as a lock timeout is accepted as a lifetime.
  EXPECT_EQ(5u, AllocationInShm().getCacheLifetime());
}

}  // namespace
