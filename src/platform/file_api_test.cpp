/*
 * Drives the Win32-style file calls on real files below a test root and checks return values, last
 * errors and what ends up in the files. The fixture lays down a ten-byte file that the tests open
 * by its Windows path, while POSIX calls and child processes reach the same files from below or
 * change the volume facts. Several tests walk tables of cases, others follow one handle through a
 * sequence where each step builds on the position, locks or size left before. Handles have to be
 * closed as the tests go, since a share mode or lock still held would refuse the opens that
 * follow. A last error has to be read before another call can replace it.
 */
#include "platform/file_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/share_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Gives each test C:\t\data.bin, which lies at drives/c/t/data.bin below the test root. Its digits
// equal their own offsets, so the bytes read tell where a transfer began.
class FileApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/t");
    vault_test::write_file(vault_test::root() + "/drives/c/t/data.bin", "0123456789");
  }
  // Passes null security attributes and template; by default the file must already exist.
  static HANDLE open(const char* name, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                     DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
  }
  // Reads from the handle's current position to the end, 64 bytes at a time. A failed read ends
  // the loop just as the end of the file does, so an unreadable file comes back as an empty or
  // short string.
  static std::string read_all(HANDLE h) {
    std::string out;
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
  }
};

// Short forms that keep the case tables readable; access bits and share bits are combined with |.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;
constexpr DWORD SW = FILE_SHARE_WRITE;
constexpr DWORD SD = FILE_SHARE_DELETE;

// One row of the table below. The error is compared on successful opens too: CREATE_ALWAYS and
// OPEN_ALWAYS succeed on an existing file and still report ERROR_ALREADY_EXISTS.
struct DispositionCase {
  const char* name;
  bool exists;
  DWORD disposition;
  bool opens;
  DWORD error;                // last error after the call
  const char* content_after;  // nullptr: no file
};

TEST_F(FileApiTest, CreationDispositions) {
  const DispositionCase cases[] = {
      {"C:\\t\\data.bin", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "0123456789"},
      {"C:\\t\\new1.bin", false, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"C:\\t\\data.bin", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"C:\\t\\new2.bin", false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {"C:\\t\\data.bin", true, OPEN_EXISTING, true, ERROR_SUCCESS, "0123456789"},
      {"C:\\t\\none.bin", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"C:\\t\\data.bin", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "0123456789"},
      {"C:\\t\\new3.bin", false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"C:\\t\\data.bin", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {"C:\\t\\none.bin", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"C:\\t\\no\\dir.bin", false, OPEN_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"C:\\t\\data.bin", true, 9, false, ERROR_INVALID_PARAMETER, "0123456789"},
  };
  for (const DispositionCase& c : cases) {
    // Writes data.bin anew for each row, because the CREATE_ALWAYS and TRUNCATE_EXISTING rows
    // leave it empty.
    SetUp();
    // No row expects this value, so an open that leaves the last error alone fails the check. A
    // plain success has to set ERROR_SUCCESS itself.
    SetLastError(12345);
    HANDLE h = open(c.name, R | W, 0, c.disposition);
    EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE) << c.name << " " << c.disposition;
    EXPECT_EQ(c.error, GetLastError()) << c.name << " " << c.disposition;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(platform::file_close(h));
    }
    // Works only after the first handle is closed, since that one shares nothing. OPEN_EXISTING
    // also makes this a test of whether the file is there, without creating it.
    HANDLE check = open(c.name, R, SR);
    if (c.content_after) {
      ASSERT_NE(INVALID_HANDLE_VALUE, check) << c.name;
      EXPECT_EQ(c.content_after, read_all(check)) << c.name << " " << c.disposition;
      platform::file_close(check);
    } else {
      EXPECT_EQ(INVALID_HANDLE_VALUE, check);
    }
    // A row creates at most one of these, so deletes that find nothing are expected and their
    // results are not looked at.
    DeleteFileA("C:\\t\\new1.bin");
    DeleteFileA("C:\\t\\new2.bin");
    DeleteFileA("C:\\t\\new3.bin");
  }
}

// A drive write-protected or freed, by this process or another, by a new
// facts folder or a file replaced in it, counts from the next open on.
TEST_F(FileApiTest, WriteProtectionChangedAnywhereCountsAtOnce) {
  const std::string facts = vault_test::root() + "/volumes";
  // Returns the last error of a failed create, or ERROR_SUCCESS after closing the new file. The
  // cast gives both returns the type DWORD, which the lambda's deduced return type requires.
  auto creates = [](const char* name) {
    HANDLE h = open(name, R | W, 0, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    platform::file_close(h);
    return static_cast<DWORD>(ERROR_SUCCESS);
  };
  // Opens once before the child writes the facts, so that an answer remembered from here would
  // make the next expectation fail.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), creates("C:\\t\\w1.bin"));
  // The facts folder made by another process.
  ASSERT_EQ(0, vault_test::runInChild([&] {
              vault_test::write_file(facts + "/c", "readonly=1\n");
              return 0;
            }));
  EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_PROTECT), creates("C:\\t\\w2.bin"));
  // Replaced by a rename, as a save does.
  vault_test::write_file(facts + "/c.new", "type=3\n");
  // The rename puts a different file under the same name, while the later write changes the file
  // already there. Both kinds of change have to be noticed. The new content has no readonly line,
  // so creating works again.
  ASSERT_EQ(0, ::rename((facts + "/c.new").c_str(), (facts + "/c").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), creates("C:\\t\\w3.bin"));
  // Written in place by another process.
  ASSERT_EQ(0, vault_test::runInChild([&] {
              vault_test::write_file(facts + "/c", "readonly=1\n");
              return 0;
            }));
  EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_PROTECT), creates("C:\\t\\w4.bin"));
  // The whole folder gone.
  ASSERT_EQ(0, ::unlink((facts + "/c").c_str()));
  // rmdir takes only an empty folder, so the facts file has to be unlinked first; c.new already
  // went with the rename.
  ASSERT_EQ(0, ::rmdir(facts.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), creates("C:\\t\\w5.bin"));
}

// A new name's folder is found as written, else without regard to case;
// a missing drive is told before a write-protected volume.
TEST_F(FileApiTest, NewNameInFolderOfEachSpelling) {
  // The folder is spelled Kept on disk and asked for as kept below, so it is found only without
  // regard to case.
  vault_test::make_dirs(vault_test::root() + "/drives/d/Kept");
  vault_test::write_file(vault_test::root() + "/volumes/d", "readonly=1\n");
  // Facts are written for Q: but no folder is made under drives/, which sets a missing drive
  // against a write-protected volume.
  vault_test::write_file(vault_test::root() + "/volumes/q", "readonly=1\n");
  struct Case {
    const char* name;
    const char* made;  // below drives/, or null where nothing is made
    DWORD error;
  };
  // On D: the existing and the missing folder both give ERROR_WRITE_PROTECT, so protection is told
  // before a missing folder. Q: is protected as well but has no drive, and there
  // ERROR_PATH_NOT_FOUND comes first.
  const Case cases[] = {
      {"C:\\t\\n1.bin", "c/t/n1.bin", ERROR_SUCCESS},
      {"C:\\T\\n2.bin", "c/t/n2.bin", ERROR_SUCCESS},
      {"C:\\missing\\n3.bin", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:\\t\\data.bin\\n4.bin", nullptr, ERROR_PATH_NOT_FOUND},
      {"D:\\kept\\n5.bin", nullptr, ERROR_WRITE_PROTECT},
      {"D:\\missing\\n6.bin", nullptr, ERROR_WRITE_PROTECT},
      {"Q:\\kept\\n7.bin", nullptr, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HANDLE h = open(c.name, R | W, 0, CREATE_NEW);
    EXPECT_EQ(c.error, GetLastError()) << c.name;
    EXPECT_EQ(c.made != nullptr, h != INVALID_HANDLE_VALUE) << c.name;
    if (h == INVALID_HANDLE_VALUE) continue;
    platform::file_close(h);
    struct stat st;
    // Looks below the Windows paths: for C:\T\n2.bin the file must be in the existing folder t,
    // not in a second folder made as T.
    EXPECT_EQ(0, ::stat((vault_test::root() + "/drives/" + c.made).c_str(), &st)) << c.name;
  }
}

// Two opens of the same file, the second made while the first is still open. Each one's access
// must be within the other's share mode: with {W, SR, R, SR | SW} reading is in SR and writing is
// in SR | SW, so the second opens.
struct ShareCase {
  DWORD first_access, first_share, second_access, second_share;
  bool second_opens;
};

// Windows' share rules, case by case.
const ShareCase kShareCases[] = {
    {R, SR, R, SR, true},
    {R, SR, W, SR | SW, false},  // the first does not share writing
    {R, SR | SW, W, SR, true},
    {R, SR | SW, W, SW, false},  // the second denies reading, which the first has
    {W, 0, R, SR | SW | SD, false},
    {W, SR, R, SR | SW, true},
    {R | W, SR | SW, R | W, SR | SW, true},
    {0, 0, R | W, 0, true},  // attribute-only opens take no part
    {R, SR, 0, 0, true},
    {DELETE, SR | SW | SD, R, SR | SW, false},  // the second denies deleting, which the first has
    {R, SR | SW | SD, R | DELETE, SR | SW | SD, true},
    {R, SR | SW, R | DELETE, SR | SW | SD, false},
    {R, SR | SW | SD, R | W, 0, false},  // denying all fits no other open
    {DELETE, SR | SW | SD, W, 0, false},
    {R | W, 0, R, SR | SW | SD, false},
    {R | W, 0, DELETE, SR | SW | SD, false},
    {W, 0, 0, 0, true},
};

// An open denying all sharing on a descriptor open only for reading, which
// cannot hold the one lock over every marker, still keeps every other out.
TEST_F(FileApiTest, DenyingAllFromAReadOnlyDescriptor) {
  const std::string path = vault_test::root() + "/drives/c/t/data.bin";
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A second open call rather than a dup, so the two descriptors have separate open file
  // descriptions, as two handles would.
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(other, 0);
  {
    // The gate lasts only for this block, but the share taken under it stays with the descriptor,
    // which is what the refusals below rely on.
    platform::ShareGate gate(reader);
    EXPECT_EQ(platform::kShareFits, platform::take_share(reader, platform::kShareRead, 0));
  }
  {
    platform::ShareGate gate(other);
    // This request shares everything, so only the reader's denial can refuse it. The next one
    // denies all sharing itself.
    EXPECT_EQ(platform::kShareRefused, platform::take_share(other, platform::kShareRead, platform::kShareAll));
    EXPECT_EQ(platform::kShareRefused, platform::take_share(other, platform::kShareWrite, 0));
  }
  ::close(reader);
  {
    // The same request that was refused above now fits. Closing the reader dropped its marks, and
    // the refused attempts left none behind.
    platform::ShareGate gate(other);
    EXPECT_EQ(platform::kShareFits, platform::take_share(other, platform::kShareWrite, 0));
  }
  ::close(other);
}

// A write-back started just before the close keeps nothing after it: the
// descriptor is closed and the file opens without sharing at once.
TEST_F(FileApiTest, AWriteBackStartedBeforeCloseHoldsNothingAfterIt) {
  HANDLE h = open("C:\\t\\dirty.bin", R | W, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // Sixteen blocks of 1 MiB leave 16 MiB of changed bytes, so the write-back has real work when
  // the close comes.
  const std::string block(1 << 20, 'd');
  for (int i = 0; i < 16; ++i) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr));
  }
  // Has to be fetched before the close, after which the handle no longer leads to a descriptor.
  const int fd = platform::file_descriptor(h);
  platform::file_start_write_back(h);
  ASSERT_TRUE(platform::file_close(h));
  // fcntl gives -1 for a descriptor that is not open. The check stands before the next open
  // because that one may be given the same number.
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
  // Shares nothing, so a share mark still held by the write-back would refuse it.
  HANDLE again = open("C:\\t\\dirty.bin", R | W, 0);
  EXPECT_NE(INVALID_HANDLE_VALUE, again);
  platform::file_close(again);
}

TEST_F(FileApiTest, ShareModesBetweenThreads) {
  for (const ShareCase& c : kShareCases) {
    HANDLE first = open("C:\\t\\data.bin", c.first_access, c.first_share);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    HANDLE second = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // The last error is read inside the thread that made the call, because Windows keeps one for
    // each thread. The join then makes both results readable here without a race.
    std::thread other([&] {
      second = open("C:\\t\\data.bin", c.second_access, c.second_share);
      error = GetLastError();
    });
    other.join();
    EXPECT_EQ(c.second_opens, second != INVALID_HANDLE_VALUE)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/" << c.second_share;
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(ERROR_SHARING_VIOLATION, error);
    } else {
      platform::file_close(second);
    }
    platform::file_close(first);
  }
  // Closing the first handle lifts its share mode.
  HANDLE exclusive = open("C:\\t\\data.bin", R, 0);
  // This handle denies all sharing although it only reads, so the next open can succeed only once
  // it is closed.
  platform::file_close(exclusive);
  HANDLE again = open("C:\\t\\data.bin", R | W, 0);
  EXPECT_NE(INVALID_HANDLE_VALUE, again);
  platform::file_close(again);
}

TEST_F(FileApiTest, ReadWriteSeekSizeAndEnd) {
  HANDLE h = open("C:\\t\\rw.bin", R | W, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(11u, n);
  EXPECT_EQ(6u, SetFilePointer(h, 6, nullptr, FILE_BEGIN));
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  // Sixteen bytes are asked for and five are left, so a short read counts as success and the count
  // tells how much of the buffer is valid.
  EXPECT_EQ(std::string("world"), std::string(buffer, n));
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));  // end of file: TRUE and nothing
  EXPECT_EQ(0u, n);

  LARGE_INTEGER distance, position;
  // Six back from the end of 11 bytes is offset 5, and SetEndOfFile cuts there, leaving "hello".
  distance.QuadPart = -6;
  ASSERT_TRUE(SetFilePointerEx(h, distance, &position, FILE_END));
  EXPECT_EQ(5, position.QuadPart);
  ASSERT_TRUE(SetEndOfFile(h));
  // Starts non-zero, so the check shows that GetFileSize writes the high part even when it is 0.
  DWORD high = 7;
  EXPECT_EQ(5u, GetFileSize(h, &high));
  EXPECT_EQ(0u, high);

  // Past 4 GiB the high part carries the rest; the file grows sparse.
  LONG high_move = 1;
  // The target is 2^32 + 16: the low half, 16, is returned and the high half, 1, comes back
  // through the pointer. One byte written there makes the size 2^32 + 17.
  EXPECT_EQ(16u, SetFilePointer(h, 16, &high_move, FILE_BEGIN));
  EXPECT_EQ(1, high_move);
  ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ((1LL << 32) + 17, size.QuadPart);
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, FILE_CURRENT));  // does not fit 32 bits
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  distance.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, distance, nullptr, FILE_BEGIN));
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, GetLastError());
  distance.QuadPart = 0;
  EXPECT_FALSE(SetFilePointerEx(h, distance, nullptr, 7));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // Positioned transfers through an OVERLAPPED record.
  OVERLAPPED at = {};
  at.Offset = 1;
  ASSERT_TRUE(WriteFile(h, "EL", 2, &n, &at));
  at.Offset = 0;
  ASSERT_TRUE(ReadFile(h, buffer, 5, &n, &at));
  EXPECT_EQ(std::string("hELlo"), std::string(buffer, n));
  // Offset 2 * 2^32 + 100 lies past the end at 2^32 + 17. With an OVERLAPPED record a read there
  // fails with ERROR_HANDLE_EOF, whereas the plain read at the end above returned TRUE and no
  // bytes.
  at.Offset = 100;
  at.OffsetHigh = 2;
  EXPECT_FALSE(ReadFile(h, buffer, 5, &n, &at));
  EXPECT_EQ(ERROR_HANDLE_EOF, GetLastError());
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(FILE_TYPE_DISK, GetFileType(h));
  EXPECT_TRUE(platform::file_close(h));
}

TEST_F(FileApiTest, AccessIsChecked) {
  HANDLE reader = open("C:\\t\\data.bin", R, SR | SW);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // Flushing needs write access as well, so a reader is refused even though it has nothing to
  // write out.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  HANDLE writer = open("C:\\t\\data.bin", W, SR | SW);
  char c;
  EXPECT_FALSE(ReadFile(writer, &c, 1, &n, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  platform::file_close(writer);
  platform::file_close(reader);

  EXPECT_EQ(INVALID_HANDLE_VALUE, open("C:\\t", R, SR));  // directories need backup semantics
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  HANDLE dir = open("C:\\t", R, SR, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(INVALID_HANDLE_VALUE, dir);
  platform::file_close(dir);
  // Truncating needs write access in the request. Without it the combination itself is wrong,
  // hence ERROR_INVALID_PARAMETER and not ERROR_ACCESS_DENIED.
  EXPECT_EQ(INVALID_HANDLE_VALUE, open("C:\\t\\data.bin", R, SR, TRUNCATE_EXISTING));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(FileApiTest, InvalidHandles) {
  HANDLE h = open("C:\\t\\data.bin", R, SR);
  ASSERT_TRUE(platform::is_file_handle(h));
  ASSERT_TRUE(platform::file_close(h));
  EXPECT_FALSE(platform::is_file_handle(h));
  EXPECT_FALSE(platform::file_close(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  char c;
  // Non-zero at first, so the first failing read shows that ReadFile clears the count even for a
  // bad handle.
  DWORD n = 5;
  int local = 0;
  // A closed handle, the two special values, and the address of an ordinary variable that no open
  // ever returned.
  for (HANDLE bad : {h, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), static_cast<HANDLE>(&local)}) {
    EXPECT_FALSE(ReadFile(bad, &c, 1, &n, nullptr));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(bad, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(LockFile(bad, 0, 0, 1, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  }
}

TEST_F(FileApiTest, ByteRangeLocksBetweenHandles) {
  HANDLE a = open("C:\\t\\data.bin", R | W, SR | SW);
  HANDLE b = open("C:\\t\\data.bin", R | W, SR | SW);
  ASSERT_TRUE(LockFile(a, 2, 0, 4, 0));  // exclusive, bytes 2..5
  char buffer[4];
  DWORD n = 0;
  OVERLAPPED at = {};
  // Two bytes from offset 3 are bytes 3 and 4, inside the locked 2..5. Offset 6, used further
  // down, is the first byte past the lock.
  at.Offset = 3;
  EXPECT_FALSE(ReadFile(b, buffer, 2, &n, &at));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  EXPECT_FALSE(WriteFile(b, "zz", 2, &n, &at));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  EXPECT_TRUE(ReadFile(a, buffer, 2, &n, &at));  // the owner reads and writes
  EXPECT_TRUE(WriteFile(a, "ab", 2, &n, &at));
  at.Offset = 6;
  EXPECT_TRUE(ReadFile(b, buffer, 2, &n, &at));  // outside the range
  EXPECT_FALSE(LockFile(b, 5, 0, 1, 0));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  EXPECT_FALSE(UnlockFile(a, 2, 0, 3, 0));  // only the range as locked
  EXPECT_EQ(ERROR_NOT_LOCKED, GetLastError());
  EXPECT_FALSE(UnlockFile(b, 2, 0, 4, 0));
  EXPECT_EQ(ERROR_NOT_LOCKED, GetLastError());
  ASSERT_TRUE(UnlockFile(a, 2, 0, 4, 0));
  // Byte 5 was refused to b while a held 2..5. This lock is kept on purpose and gets in the way of
  // b's whole-file lock later.
  EXPECT_TRUE(LockFile(b, 5, 0, 1, 0));

  // Shared locks: everyone reads, nobody writes, the holder included.
  OVERLAPPED range = {};
  range.Offset = 0;
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0, &range));
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range));  // shared locks overlap
  at.Offset = 0;
  EXPECT_TRUE(ReadFile(b, buffer, 2, &n, &at));
  EXPECT_FALSE(WriteFile(a, "q", 1, &n, &at));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range));
  EXPECT_EQ(ERROR_LOCK_VIOLATION, GetLastError());
  // The length 1 matches only the second shared lock. The first still covers bytes 0..1, so b's
  // exclusive request goes on failing.
  ASSERT_TRUE(UnlockFileEx(a, 0, 1, 0, &range));  // the other shared lock still holds byte 0
  EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range));
  EXPECT_FALSE(LockFileEx(a, 0, 0, 1, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // Whole-file locks reach past what the offsets can hold, and closing releases them.
  platform::file_close(a);
  EXPECT_FALSE(LockFile(b, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu));  // overlaps b's own lock of byte 5
  ASSERT_TRUE(UnlockFile(b, 5, 0, 1, 0));
  ASSERT_TRUE(LockFile(b, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu));
  HANDLE c = open("C:\\t\\data.bin", R | W, SR | SW);
  // The offset is 2^63 - 512, just below the 2^63 - 256 where ranges are cut, so b's whole-file
  // lock must still cover it.
  EXPECT_FALSE(LockFile(c, 0xFFFFFE00u, 0x7FFFFFFFu, 1, 0));  // near the top of the offsets
  platform::file_close(b);
  EXPECT_TRUE(LockFile(c, 0, 0, 10, 0));
  platform::file_close(c);
}

TEST_F(FileApiTest, BlockingLockWaitsForRelease) {
  HANDLE a = open("C:\\t\\data.bin", R | W, SR | SW);
  HANDLE b = open("C:\\t\\data.bin", R | W, SR | SW);
  ASSERT_TRUE(LockFile(a, 0, 0, 4, 0));
  bool locked = false;
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for a to unlock. The flag is read only after
  // the join.
  std::thread waiter([&] {
    OVERLAPPED range = {};
    locked = LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &range) != FALSE;
  });
  // Gives the waiter time to reach the wait. If it comes later it finds the range free, so the
  // expected result does not hang on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(UnlockFile(a, 0, 0, 4, 0));
  waiter.join();
  EXPECT_TRUE(locked);
  platform::file_close(a);
  platform::file_close(b);
}

TEST_F(FileApiTest, ReadOnlyAttributeIsEnforced) {
  ASSERT_TRUE(SetFileAttributesA("C:\\t\\data.bin", FILE_ATTRIBUTE_READONLY));
  // Pairs of access and disposition. {R, CREATE_ALWAYS} asks only to read but would replace the
  // content, and is refused too. The opens share everything, so a share mode cannot be the cause.
  const DWORD refused[][2] = {{W, OPEN_EXISTING},
                              {R | W, OPEN_ALWAYS},
                              {R, CREATE_ALWAYS},
                              {R | DELETE, OPEN_EXISTING},
                              {W, TRUNCATE_EXISTING}};
  for (const auto& c : refused) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, open("C:\\t\\data.bin", c[0], SR | SW | SD, c[1])) << c[0] << " " << c[1];
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  }
  HANDLE reader = open("C:\\t\\data.bin", R, SR);
  EXPECT_NE(INVALID_HANDLE_VALUE, reader);
  platform::file_close(reader);
  EXPECT_FALSE(DeleteFileA("C:\\t\\data.bin"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // The attribute has to be lifted first, as the refused delete above shows.
  ASSERT_TRUE(SetFileAttributesA("C:\\t\\data.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\t\\data.bin"));

  // A read-only file made through CreateFileA: writable through that handle only.
  HANDLE made = open("C:\\t\\ro.bin", W, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  DWORD n = 0;
  // The attribute takes effect for later opens: the handle that created the file keeps its write
  // access, while the open for writing after the close is refused.
  EXPECT_TRUE(WriteFile(made, "abc", 3, &n, nullptr));
  platform::file_close(made);
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA("C:\\t\\ro.bin"));
  EXPECT_EQ(INVALID_HANDLE_VALUE, open("C:\\t\\ro.bin", W, 0));
}

TEST_F(FileApiTest, FileTimes) {
  HANDLE h = open("C:\\t\\data.bin", R | W, 0);
  FILETIME when = platform::u64_to_filetime(132000000000000000ULL);  // 2019
  FILETIME born = platform::u64_to_filetime(131000000000000000ULL);
  // The null leaves the last access time as it is; only creation and write time are set.
  ASSERT_TRUE(SetFileTime(h, &born, nullptr, &when));
  FILETIME creation, access, write;
  ASSERT_TRUE(GetFileTime(h, &creation, &access, &write));
  EXPECT_EQ(132000000000000000ULL, platform::filetime_to_u64(write));
  EXPECT_EQ(131000000000000000ULL, platform::filetime_to_u64(creation));
  platform::file_close(h);
  WIN32_FILE_ATTRIBUTE_DATA data;
  // Asked by path after the close, so both times must have been kept with the file and not just in
  // the handle.
  ASSERT_TRUE(GetFileAttributesExA("C:\\t\\data.bin", GetFileExInfoStandard, &data));
  EXPECT_EQ(132000000000000000ULL, platform::filetime_to_u64(data.ftLastWriteTime));
  EXPECT_EQ(131000000000000000ULL, platform::filetime_to_u64(data.ftCreationTime));
  EXPECT_EQ(10u, data.nFileSizeLow);

  HANDLE reader = open("C:\\t\\data.bin", R, SR);
  EXPECT_FALSE(SetFileTime(reader, nullptr, nullptr, &when));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  platform::file_close(reader);
}

TEST_F(FileApiTest, DeleteOnCloseAndAppend) {
  HANDLE temp = open("C:\\t\\temp.bin", R | W, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(INVALID_HANDLE_VALUE, temp);
  // The name stays visible while the handle is open; the close removes it.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\t\\temp.bin"));
  platform::file_close(temp);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\t\\temp.bin"));

  // Append access alone, with no seek: the bytes must land at offset 10 and not over the first
  // digits.
  HANDLE log = open("C:\\t\\data.bin", FILE_APPEND_DATA, SR | SW);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(log, "AB", 2, &n, nullptr));
  platform::file_close(log);
  HANDLE check = open("C:\\t\\data.bin", R, SR);
  EXPECT_EQ("0123456789AB", read_all(check));
  platform::file_close(check);
}

// An appender writes as WriteFile does on its append handle: at the end as
// the file is then, leaving the handle's position after what it wrote; it
// is given for append-only handles alone.
TEST_F(FileApiTest, AppenderWritesAsWriteFileOnAppendHandles) {
  HANDLE log = open("C:\\t\\data.bin", R | FILE_APPEND_DATA, SR | SW);
  HANDLE other = open("C:\\t\\data.bin", R | W, SR | SW);
  // Read access beside FILE_APPEND_DATA does not matter here; GENERIC_WRITE does, which is why the
  // handle other gets an empty appender below.
  platform::FileAppender appender = platform::FileAppender::of(log);
  ASSERT_TRUE(appender);
  DWORD n = 0;
  ASSERT_TRUE(appender.append("AB", 2, &n));
  EXPECT_EQ(2u, n);
  ASSERT_TRUE(SetFilePointer(other, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(WriteFile(other, "cd", 2, &n, nullptr));  // another writer grows the file
  // AB took bytes 10..11 and cd 12..13, so EF goes to 14..15 and the position of log becomes 16,
  // although the file grew through another handle in between.
  ASSERT_TRUE(appender.append("EF", 2, &n));
  EXPECT_EQ(16u, SetFilePointer(log, 0, nullptr, FILE_CURRENT));
  ASSERT_TRUE(WriteFile(log, "GH", 2, &n, nullptr));
  EXPECT_EQ(0u, SetFilePointer(log, 0, nullptr, FILE_BEGIN));
  EXPECT_EQ("0123456789ABcdEFGH", read_all(log));

  EXPECT_FALSE(platform::FileAppender::of(other));
  HANDLE reader = open("C:\\t\\data.bin", R, SR | SW);
  EXPECT_FALSE(platform::FileAppender::of(reader));
  EXPECT_FALSE(platform::FileAppender::of(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(platform::FileAppender().append("x", 1, &n));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // The appender still holds the file of log at this point and lets go when it is destroyed at the
  // end of the test.
  for (HANDLE h : {log, other, reader}) platform::file_close(h);
}

}  // namespace
