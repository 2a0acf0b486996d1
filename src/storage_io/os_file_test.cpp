/*
 * Exercises OsFile on real files: a case opens a path under C:\Data, then judges the outcome by
 * returned values, by the type and text of the exception, or by reading the same file through its
 * host path. The fixture creates the directory behind that drive path before a test body runs.
 * Every open passes false for useCache, so the cases cover the uncached path. Inner scopes matter:
 * they end the OsFile, and with it the handle, before the file or the process's descriptors are
 * inspected.
 */
#include "storage_io/os_file.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/numeric/conversion/cast.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "platform/power_loss.h"
#include "storage_io/file_error.h"
#include "tests/support/file_contents.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Picks the LARGE_INTEGER overload of seek and builds the arguments of the region locks, which
// take no plain integer.
LARGE_INTEGER large(std::int64_t value) {
  LARGE_INTEGER result;
  result.QuadPart = value;
  return result;
}

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(vault_test::root() + "/drives/c/Data"); }

  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
  static std::string contents(const std::string& name) { return vault_test::file_contents(posix(name)); }

  vault_test::SkippedSleeps sleeps;  // the file services wait before retrying a sharing violation
};

TEST_F(OsFileTest, MissingFileWithOpenExistingAndCreationWithOpenAlways) {
  // The object is an unnamed temporary, so an open that wrongly succeeded would also be closed at
  // once.
  EXPECT_THROW(OsFile("C:\\Data\\missing.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false),
               FileNotExistException);
  // A missing directory is not "file not found": the system text of the error.
  try {
    OsFile("C:\\Data\\nodir\\x.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
    FAIL() << "opened";
  } catch (const FileNotExistException&) {
    FAIL() << "a missing directory reads as a missing file";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_EQ(1, error.getModuleId());
    EXPECT_EQ(4099u, error.getErrorId());
    // Only one word of the system text is matched, leaving the rest of its wording free.
    EXPECT_NE(std::string::npos, std::string(error.what()).find("path"));
  }
  {
    OsFile created("C:\\Data\\new.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, false);
    EXPECT_EQ(0, created.getSize().QuadPart);
    EXPECT_EQ("C:\\Data\\new.bin", created.getName());
  }
  EXPECT_EQ("", contents("new.bin"));
}

TEST_F(OsFileTest, ReadWriteSeekAndTell) {
  {
    OsFile file("C:\\Data\\a.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
    EXPECT_EQ(6u, file.write("abcdef", 6));
    file.writeAll("ghij", 4);
    EXPECT_EQ(10, file.tell64());
    EXPECT_EQ(10, file.getSize().QuadPart);
    file.seek(large(2), FILE_BEGIN);
    char buffer[16] = {};
    EXPECT_EQ(3u, file.read(buffer, 3));
    // Comparing as a C string works because the buffer was zeroed and only three bytes were read,
    // so buffer[3] is still NUL.
    EXPECT_STREQ("cde", buffer);
    file.seek(static_cast<std::int64_t>(-2), FILE_END);
    EXPECT_EQ(8, file.tell().QuadPart);
    // From position 8 of 10, a request for 16 bytes yields the 2 that are left; the next read
    // yields 0 and leaves the position at 10.
    EXPECT_EQ(2u, file.read(buffer, sizeof buffer));
    EXPECT_EQ(0u, file.read(buffer, sizeof buffer));
    EXPECT_EQ(10, file.tell64());
    try {
      file.readAll(buffer, 1);
      FAIL() << "read past the end";
    } catch (const VaultUtilities::Error& error) {
      EXPECT_STREQ("Could not read entire buffer, file 'C:\\Data\\a.bin'", error.what());
    }
    // Relies on the failed readAll having left the position at 10: 10 - 3 = 7, where "hij" starts.
    file.seek(static_cast<std::int64_t>(-3), FILE_CURRENT);
    file.readAll(buffer, 3);
    EXPECT_EQ("hij", std::string(buffer, 3));
    EXPECT_EQ(1, file.flush());
  }
  EXPECT_EQ("abcdefghij", contents("a.bin"));
}

TEST_F(OsFileTest, PositionsBeyondFourGigabytes) {
  // 5 * 2^30 + 7 = 5368709127 needs more than 32 bits: the high part is 1 and the low part
  // 1073741831, so a position cut to a DWORD anywhere would show.
  const std::int64_t far = (std::int64_t{5} << 30) + 7;
  {
    OsFile file("C:\\Data\\sparse.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
    file.seek(far, FILE_BEGIN);
    EXPECT_EQ(far, file.tell64());
    EXPECT_EQ(static_cast<DWORD>(far), file.tell().u.LowPart);
    EXPECT_EQ(1, file.tell().u.HighPart);
    file.writeAll("z", 1);
    EXPECT_EQ(far + 1, file.getSize().QuadPart);
  }
  OsFile file("C:\\Data\\sparse.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  EXPECT_EQ(far + 1, file.getSize().QuadPart);
  // Also checks that a negative LARGE_INTEGER keeps its sign: one back from the end at far + 1 is
  // the byte at far.
  file.seek(large(-1), FILE_END);
  char byte = 0;
  file.readAll(&byte, 1);
  EXPECT_EQ('z', byte);
  // A negative position is refused and the position stays.
  EXPECT_THROW(file.seek(static_cast<std::int64_t>(-1), FILE_BEGIN), VaultUtilities::Error);
  EXPECT_EQ(far + 1, file.tell64());
}

TEST_F(OsFileTest, SharingViolationIsFileLockException) {
  OsFile holder("C:\\Data\\held.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
  try {
    // This open offers full sharing, yet the holder's share mode of 0 alone is enough to refuse
    // it.
    OsFile("C:\\Data\\held.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, false);
    FAIL() << "opened a file held without sharing";
  } catch (const FileLockException& error) {
    EXPECT_EQ(32u, error.getOsError());
    EXPECT_EQ("C:\\Data\\held.bin", error.getFileName());
    EXPECT_STREQ("Could not lock file 'C:\\Data\\held.bin' (OS error 32)", error.what());
    FileLockException copy(error);
    EXPECT_STREQ(error.what(), copy.what());
    EXPECT_EQ(32u, copy.getOsError());
  }
}

TEST_F(OsFileTest, RegionLocksAndLockConflicts) {
  // Both handles must share reading and writing, or the second open would already fail and no
  // range conflict could be tested.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  OsFile owner("C:\\Data\\locked.bin", GENERIC_READ | GENERIC_WRITE, share, CREATE_ALWAYS, 0, false);
  owner.writeAll("0123456789", 10);
  owner.seek(static_cast<std::int64_t>(4), FILE_BEGIN);
  // From the current position: bytes 4 and 5.
  owner.lockRegion(large(2), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);

  OsFile other("C:\\Data\\locked.bin", GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING, 0, false);
  char buffer[4];
  // Leaves the position at 4, the first locked byte, for the read that follows.
  other.readAll(buffer, 4);  // bytes 0-3 are free
  try {
    other.read(buffer, 2);
    FAIL() << "read a locked range";
  } catch (const FileLockException& error) {
    EXPECT_EQ(33u, error.getOsError());
  }
  // Byte 5 is the last one locked, so an overlap of a single byte must stop both the write and the
  // second lock.
  other.seek(static_cast<std::int64_t>(5), FILE_BEGIN);
  EXPECT_THROW(other.writeAll("x", 1), FileLockException);
  EXPECT_THROW(other.lockRegion(large(5), large(1), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY),
               FileLockException);

  owner.unlockRegion(large(4), large(2));
  other.seek(static_cast<std::int64_t>(4), FILE_BEGIN);
  EXPECT_EQ(2u, other.read(buffer, 2));
  try {
    owner.unlockRegion(large(4), large(2));
    FAIL() << "unlocked a range that was not locked";
  } catch (const VaultUtilities::Error& error) {
    // Position 0 makes this a prefix check; the system text after the error number is left open.
    EXPECT_EQ(0u, std::string(error.what()).find("Could not unlock region of file 'C:\\Data\\locked.bin': 158 "));
  }
}

TEST_F(OsFileTest, ReadOnlyFlushAndOverlongTransfers) {
  vault_test::write_file(posix("r.bin"), "data");
  OsFile file("C:\\Data\\r.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  EXPECT_EQ(1, file.flush());
  // Single transfers are limited to 4 GiB - 1 bytes.
  DataAccessInterface& access = file;
  std::vector<char> buffer(8);
  try {
    // The raw calls are private in OsFile but reachable through the interface. 2^32 is one more
    // than a DWORD holds, and the refusal has to come before any transfer, as the buffer has only
    // 8 bytes.
    access.readData(buffer.data(), std::uint64_t{1} << 32);
    FAIL() << "accepted a length above 32 bits";
  } catch (const boost::numeric::positive_overflow& error) {
    EXPECT_STREQ("bad numeric conversion: positive overflow", error.what());
  }
  // The handle is read-only, so this also shows that the length is checked before the write is
  // tried.
  EXPECT_THROW(access.writeData(buffer.data(), std::uint64_t{1} << 32), boost::numeric::positive_overflow);
  // All 4 bytes are still there to read: the refused calls did not move the position.
  EXPECT_EQ(4u, file.read(buffer.data(), 8));
}

TEST_F(OsFileTest, FailedWriteNamesTheFile) {
  vault_test::write_file(posix("ro.bin"), "data");
  OsFile file("C:\\Data\\ro.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  try {
    file.writeAll("x", 1);
    FAIL() << "wrote through a read-only handle";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_EQ(0u, std::string(error.what()).find("Error writing file 'C:\\Data\\ro.bin': 5 "));
  }
}

class OsFileFlushTest : public OsFileTest {
 protected:
  // The injected failures live outside the fixture, so they are cleared here even when an
  // assertion ends a test early; otherwise they could reach later tests.
  ~OsFileFlushTest() override { platform::power_loss::reset(); }
};

TEST_F(OsFileFlushTest, AFailedFlushRaisesNamingTheFile) {
  OsFile file("C:\\Data\\f.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
  file.writeAll("data", 4);
  platform::power_loss::fail_file_syncs(EIO, 1);
  try {
    file.flush();
    FAIL() << "a failed flush was reported as done";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_EQ(0u, std::string(error.what()).find("Could not flush file 'C:\\Data\\f.bin' (OS error ")) << error.what();
  }
  EXPECT_EQ(1, file.flush());  // the next one may work
  // Armed again because the first injected failure was used up by the flush above.
  platform::power_loss::fail_file_syncs(EIO, 1);
  EXPECT_THROW(file.close(), VaultUtilities::Error);
}

// The destructor's flush may fail; the handle goes all the same, or a
// deleted working file would keep its descriptor and its space.
TEST_F(OsFileFlushTest, TheDestructorClosesWhateverItsFlushDid) {
  // Compared with a snapshot, not with an empty list, so that descriptors held before the test do
  // not count.
  const std::vector<std::string> before = vault_test::deleted_files_held();
  {
    OsFile file("C:\\Data\\gone.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
    file.writeAll("data", 4);
    // Once unlinked, the file exists only through its open descriptor, which is what makes a
    // leaked handle visible in the list.
    ASSERT_EQ(0, ::unlink(posix("gone.bin").c_str()));
    // Armed as the last step in the scope, so that the failure meets the destructor's flush.
    platform::power_loss::fail_file_syncs(EIO, -1);
  }
  EXPECT_EQ(before, vault_test::deleted_files_held());
}

}  // namespace
