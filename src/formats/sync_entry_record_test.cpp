/*
 * Checks the synchronisation record against a second description of its format, written out by
 * hand. A Fields row goes two ways: recordBytes and fileBytes turn it into file bytes, and entryOf
 * turns it into the entry it should equal. Reading tests load the handmade file through the
 * container and its input iterator; the writing test compares the container's output with the
 * handmade bytes. The rest covers refused locations, iterator errors and files longer than one
 * batch.
 */
#include "formats/sync_entry_record.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/record_container.h"
#include "formats/synch_entry.h"
#include "foundation/error.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char kTask[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// The format written here by hand, apart from the code under test.
void le(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  // Lowest byte first: 0x01020304 in 4 bytes becomes 04 03 02 01.
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One test record. The hour is not part of it: recordBytes and entryOf both use 10 and have to
// agree.
struct Fields {
  bool active;
  std::uint32_t synchnum, synchcmp, serial, flags;
  int year, month, day;
  std::int64_t storage, original, totalCompr, deltaCompr;
  std::uint32_t peripheral;
  std::string location;
  std::uint32_t retention[6];
};

std::string recordBytes(const Fields& f) {
  // The size and offsets are plain numbers and not the class's constants, so a changed constant
  // makes the tests fail instead of moving both sides together.
  std::string r(605, '\0');
  r[0] = f.active ? 1 : 0;
  le(r, 1, f.synchnum, 4);
  le(r, 5, f.synchcmp, 4);
  le(r, 9, f.serial, 4);
  le(r, 13, f.flags, 4);
  // The time takes 16 bytes from 17: the zone word, the year at 19, then single bytes for month,
  // day and hour at 21 to 23. The bytes up to 32 stay zero.
  le(r, 17, 0, 2);  // zone word
  le(r, 19, static_cast<std::uint64_t>(f.year), 2);
  r[21] = static_cast<char>(f.month);
  r[22] = static_cast<char>(f.day);
  r[23] = 10;  // hour
  le(r, 33, static_cast<std::uint64_t>(f.storage), 8);
  le(r, 41, static_cast<std::uint64_t>(f.original), 8);
  le(r, 49, static_cast<std::uint64_t>(f.totalCompr), 8);
  le(r, 57, static_cast<std::uint64_t>(f.deltaCompr), 8);
  le(r, 65, f.peripheral, 4);
  // Replaces as many bytes as it inserts, so the record keeps its 605 bytes and the zeros after
  // the text end it.
  r.replace(69, f.location.size(), f.location);
  for (int i = 0; i < 6; ++i) le(r, 581 + 4 * i, f.retention[i], 4);
  return r;
}

std::string fileBytes(const std::string& data, std::uint32_t journal, const char* name = "synch.dat") {
  // The file is one header block of 512 bytes with the records directly behind it.
  std::string block(512, '\0');
  le(block, 0, 0xADDEDBEE, 4);
  le(block, 4, 100, 4);
  block[8] = 9;
  // zlib's crc32 inverts its result at the end; the ~ takes that back, because the header keeps
  // the value before the inversion. For no data crc32 gives 0, and 0xFFFFFFFF is stored.
  const std::uint32_t crc = ~static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  le(block, 9, crc, 4);
  block[13] = 1;
  block.replace(15, std::string(name).size(), name);
  // The - 1 leaves out the array's own NUL; the zeroed block already ends the text.
  block.replace(55, sizeof(kTask) - 1, kTask);
  // 95 is 55 + 40, the place that the tests reach as taskArea[40].
  le(block, 95, journal, 4);
  return block + data;
}

// Between them the rows have a negative size, a size above 32 bits, a drive path, a network path
// and an empty location, and both states of the active flag.
const Fields kRows[] = {
    {true, 3, 0, 11, 0x1, 2026, 5, 1, 1000, 2000, 300, 40, 0x10000, "C:\\Vault\\T1\\00000003", {1, 2, 3, 4, 5, 6}},
    {false, 7, 3, 12, 0x2, 2026, 5, 2, -1, 5000000000LL, 0, 0, 0x110000, "\\\\srv\\share\\T1\\7", {0, 0, 0, 0, 0, 9}},
    {true, 9, 7, 13, 0x82, 2026, 5, 3, 1, 1, 1, 1, 0x40000, "", {7, 7, 7, 7, 7, 7}},
};

VSynchEntry entryOf(const Fields& f) {
  VSynchEntry e;
  e.active = f.active;
  e.synchnum = f.synchnum;
  e.synchcmp = f.synchcmp;
  e.serialNumber = f.serial;
  e.flags = f.flags;
  e.backuptime = isotime(f.year, f.month, f.day, 10, 0, 0);
  e.storageBytes = VBigInt(static_cast<long long>(f.storage));
  e.originalBytes = VBigInt(static_cast<long long>(f.original));
  e.totalComprBytes = VBigInt(static_cast<long long>(f.totalCompr));
  e.deltaComprBytes = VBigInt(static_cast<long long>(f.deltaCompr));
  e.peripheral = f.peripheral;
  e.location = VFileName(f.location);
  for (int i = 0; i < 6; ++i) e.retopt[i] = f.retention[i];
  return e;
}

class SyncFileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }
  // The host path of the file that path() names for the container.
  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Sync/" + name; }
  static std::string path(const std::string& name) { return "C:\\Sync\\" + name; }

  // Reads every record of the file through the container and the input
  // iterator, after verifying the data CRC.
  static std::vector<VSynchEntry> readAll(const std::string& name, std::uint32_t* journal = nullptr) {
    RecordContainer<SyncEntryRecord> file;
    file.open(path(name).c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    if (journal) {
      // Joins only the two low bytes, so a journal number above 65535 would come out cut.
      const IndexFileHeader& h = file.header();
      *journal = static_cast<std::uint32_t>(static_cast<unsigned char>(h.taskArea[40])) |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(h.taskArea[41])) << 8;
    }
    // Must pass before the records are read: a handmade file needs a correct CRC even when a test
    // is only about its records.
    file.verify(true);
    std::vector<VSynchEntry> out;
    for (InputRecordContainerIterator<SyncEntryRecord> it(file), end; it != end; ++it) out.push_back(*it);
    return out;
  }
};

TEST_F(SyncFileTest, IndependentlyWrittenFileLoads) {
  std::string data;
  for (const Fields& f : kRows) data += recordBytes(f);
  vault_test::write_file(posix("synch.dat"), fileBytes(data, 42));
  std::uint32_t journal = 0;
  const std::vector<VSynchEntry> entries = readAll("synch.dat", &journal);
  EXPECT_EQ(journal, 42u);
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const VSynchEntry expected = entryOf(kRows[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].active, expected.active);
    EXPECT_EQ(entries[i].synchnum, expected.synchnum);
    EXPECT_EQ(entries[i].synchcmp, expected.synchcmp);
    EXPECT_EQ(entries[i].serialNumber, expected.serialNumber);
    EXPECT_EQ(entries[i].flags, expected.flags);
    // dat_compare gives 0 for equal times.
    EXPECT_EQ(dat_compare(&entries[i].backuptime, &expected.backuptime), 0);
    // The sizes are compared with the row itself, so a mistake in entryOf's VBigInt conversion
    // cannot cancel out.
    EXPECT_EQ(entries[i].storageBytes.GetInt64(), kRows[i].storage);
    EXPECT_EQ(entries[i].originalBytes.GetInt64(), kRows[i].original);
    EXPECT_EQ(entries[i].totalComprBytes.GetInt64(), kRows[i].totalCompr);
    EXPECT_EQ(entries[i].deltaComprBytes.GetInt64(), kRows[i].deltaCompr);
    EXPECT_EQ(entries[i].peripheral, expected.peripheral);
    EXPECT_EQ(entries[i].location.GetPath(), kRows[i].location);
    for (int w = 0; w < 6; ++w) EXPECT_EQ(entries[i].retopt[w], kRows[i].retention[w]);
  }
}

TEST_F(SyncFileTest, RecordCountIgnoresAPartialTail) {
  // Only whole records count: 604 bytes hold none, and 605 * 3 + 100 = 1915 bytes hold three, with
  // 100 left over.
  const struct {
    std::size_t dataBytes;
    std::size_t records;
  } cases[] = {{0, 0}, {604, 0}, {605, 1}, {605 * 3 + 100, 3}};
  for (const auto& c : cases) {
    std::string data;
    // Filler for the whole length; the next loop overwrites the part that holds whole records, so
    // only the tail keeps it.
    for (std::size_t i = 0; i < c.dataBytes; ++i) data += static_cast<char>(i % 5 == 0 ? 0 : 'x');
    for (std::size_t r = 0; r < c.records; ++r) data.replace(r * 605, 605, recordBytes(kRows[r % 3]));
    vault_test::write_file(posix("synch.dat"), fileBytes(data, 1));
    // The CRC from fileBytes covers the tail as well, although no record is read from it.
    EXPECT_EQ(readAll("synch.dat").size(), c.records) << c.dataBytes;
  }
}

TEST_F(SyncFileTest, WrittenFileMatchesTheIndependentWriterByteForByte) {
  {
    RecordContainer<SyncEntryRecord> file;
    file.open(path("synch.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    OutputRecordContainerIterator<SyncEntryRecord> out(file);
    // The assignment takes an entry, which is packed into a record on its way to the file.
    for (const Fields& f : kRows) *out++ = entryOf(f);
    EXPECT_EQ(file.currentRecord(), 3u);
    ASSERT_TRUE(file.header().setTaskIdentification(kTask));
    // Sets the low byte of the journal number, which is enough for 42. It is done before the
    // commit so that the header goes out with it.
    file.header().taskArea[40] = 42;
    file.commit(true, "synch.dat");
    file.close(true);
  }
  std::string data;
  for (const Fields& f : kRows) data += recordBytes(f);
  // Compares the whole file, so the header with its CRC, name and task must match as well as the
  // records.
  EXPECT_EQ(vault_test::file_contents(posix("synch.dat")), fileBytes(data, 42));
}

TEST_F(SyncFileTest, RecordFieldOffsets) {
  VSynchEntry e;
  e.synchnum = 7;
  e.peripheral = 0x01020304;
  const SyncEntryRecord r(e);
  const unsigned char* b = r.data();
  // The length is given because a string made from the literal alone would end at the first zero
  // byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 1), 4), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 65), 4), "\x04\x03\x02\x01");
  EXPECT_EQ(r.synchnum(), 7u);
}

TEST_F(SyncFileTest, LocationOf512CharactersIsRefusedNamingTheFile) {
  RecordContainer<SyncEntryRecord> file;
  file.open(path("synch.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
  OutputRecordContainerIterator<SyncEntryRecord> out(file);
  VSynchEntry fits = entryOf(kRows[0]);
  // 3 + 508 = 511 characters, which with the NUL fill the field exactly.
  fits.location = VFileName("C:\\" + std::string(508, 'a'));  // 511 characters
  *out++ = fits;
  VSynchEntry tooLong = fits;
  tooLong.location = VFileName("C:\\" + std::string(509, 'a'));
  try {
    *out++ = tooLong;
    FAIL() << "a 512-character location was written";
  } catch (const VaultUtilities::Error& error) {
    // The record itself raises std::length_error; here it must arrive as an Error that names the
    // file.
    EXPECT_TRUE(error.matches(36, 4152));
    EXPECT_NE(std::string(error.what()).find("synch.dat"), std::string::npos) << error.what();
  }
  // The refused entry must not count as written.
  EXPECT_EQ(file.currentRecord(), 1u);

  // A record whose location field has no terminator does not load either.
  SyncEntryRecord unterminated(fits);
  // Fills bytes 69 to 580, the whole location field, and leaves no NUL in it.
  std::fill(unterminated.data() + 69, unterminated.data() + 581, 'b');
  EXPECT_THROW(static_cast<VSynchEntry>(unterminated), std::length_error);
}

TEST_F(SyncFileTest, IteratorFailures) {
  vault_test::write_file(posix("synch.dat"), fileBytes(recordBytes(kRows[0]), 1));
  RecordContainer<SyncEntryRecord> file;
  file.open(path("synch.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  InputRecordContainerIterator<SyncEntryRecord> it(file), end;
  // The file has one record, so a single step reaches the end.
  ++it;
  EXPECT_TRUE(it == end);
  try {
    *it;
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "An attempt to dereference invalid input record container iterator");
  }
  // A read that comes back short.
  struct ShortReads : RecordContainer<SyncEntryRecord> {
    // Does the real read but reports one record fewer than it got.
    std::uint32_t readRecords(std::uint32_t count, void* buffer) override {
      return RecordContainer<SyncEntryRecord>::readRecords(count, buffer) - 1;
    }
  } shortReads;
  shortReads.open(path("synch.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  // Made outside the try block: the error is expected from the dereference, not from the
  // construction.
  InputRecordContainerIterator<SyncEntryRecord> again(shortReads);
  try {
    *again;
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Input record container iterator could not read value");
  }
}

TEST_F(SyncFileTest, WalksMoreRecordsThanOneBatch) {
  std::string data;
  // Two full batches and a rest of 3, so the walk crosses a batch border twice and ends inside a
  // batch.
  const std::uint32_t count = InputRecordContainerIterator<SyncEntryRecord>::BATCH * 2 + 3;
  for (std::uint32_t i = 1; i <= count; ++i) {
    Fields f = kRows[0];
    // Numbering the records from 1 makes a skipped, repeated or misplaced record visible at its
    // index.
    f.synchnum = i;
    data += recordBytes(f);
  }
  vault_test::write_file(posix("synch.dat"), fileBytes(data, 1));
  const std::vector<VSynchEntry> entries = readAll("synch.dat");
  ASSERT_EQ(entries.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(entries[i].synchnum, i + 1);
}

}  // namespace
