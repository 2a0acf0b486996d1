/*
 * Exercises the Win32 name calls against real files: host paths under the test root are laid out
 * first, then the same files are reached as "C:\...", "D:\..." or "\\srv\share" and the outcome is
 * read back through the API. The fixture lays out the same small tree before each test, and within
 * a test later checks build on what earlier calls left, so the order of the lines matters. A
 * last-error check directly follows the call that failed, before another call can change the
 * value. Cases that need root, the account nobody or a second file system skip themselves where
 * these are lacking.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_api.h"
#include "platform/find_files.h"
#include "platform/last_error.h"
#include "tests/support/child_process.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

// The host folder drives/c under the test root appears as C:, and unc/srv/share as \\srv\share.
// Tests use root_ when they need a plain POSIX call (chmod, statvfs) on a file that they otherwise
// name the Windows way.
class FileSystemTest : public ::testing::Test {
 protected:
  // The tests rely on these sizes and contents: a.txt holds "AAAA" and b.txt "BB", so a move or
  // copy shows which source reached the target. dir holds inner and is therefore a folder that is
  // not empty.
  void SetUp() override {
    root_ = vault_test::root() + "/drives/c/fs";
    vault_test::write_file(root_ + "/a.txt", "AAAA");
    vault_test::write_file(root_ + "/b.txt", "BB");
    vault_test::make_dirs(root_ + "/dir/inner");
    vault_test::make_dirs(vault_test::root() + "/unc/srv/share");
  }
  // Returns at most the first 256 bytes, enough for the short files here. Any failed open,
  // whatever its error, gives "<missing>". Sharing read, write and delete keeps this handle from
  // blocking a move or deletion that runs at the same time, which the concurrent replace test
  // depends on.
  static std::string content(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buffer[256];
    DWORD n = 0;
    ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    platform::file_close(h);
    return std::string(buffer, n);
  }
  static bool exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }
  std::string root_;
};

TEST_F(FileSystemTest, AttributesAreKeptAndMoveWithTheFile) {
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA("C:\\fs\\a.txt"));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA("C:\\fs\\dir"));
  ASSERT_TRUE(SetFileAttributesA("C:\\fs\\a.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MoveFileExA("C:\\fs\\a.txt", "C:\\fs\\dir\\moved.txt", 0));
  // The attributes replace the earlier set as a whole: ARCHIVE is gone, and the move into another
  // folder keeps the two new bits.
  EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, GetFileAttributesA("C:\\fs\\dir\\moved.txt"));
  ASSERT_TRUE(SetFileAttributesA("C:\\fs\\dir\\moved.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesA("C:\\fs\\dir\\moved.txt"));
  ASSERT_TRUE(SetFileAttributesA("C:\\fs\\dir", FILE_ATTRIBUTE_READONLY));
  // The directory bit is not the caller's to clear: setting READONLY alone still reads back as
  // DIRECTORY with READONLY.
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, GetFileAttributesA("C:\\fs\\dir"));
  // The folder also holds inner and moved.txt, yet the error is not ERROR_DIR_NOT_EMPTY, so the
  // read-only refusal takes precedence over the emptiness check.
  EXPECT_FALSE(RemoveDirectoryA("C:\\fs\\dir"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\fs\\none.txt"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // A missing last component gives ERROR_FILE_NOT_FOUND, while a missing folder on the way to it
  // gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\fs\\none\\x.txt"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(SetFileAttributesA("C:\\fs\\none.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  WIN32_FILE_ATTRIBUTE_DATA data;
  // b.txt exists, so the failure can come only from the information level, which is the
  // enumeration's end marker and no real level.
  EXPECT_FALSE(GetFileAttributesExA("C:\\fs\\b.txt", GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(FileSystemTest, DeleteRespectsShareModes) {
  // Shares reading but not deleting, which blocks both removing the name and renaming it. The
  // handle must stay open over the next three attempts, and all of them must leave a.txt in place
  // for the second half.
  HANDLE unshared = CreateFileA("C:\\fs\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(DeleteFileA("C:\\fs\\a.txt"));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  EXPECT_FALSE(MoveFileExA("C:\\fs\\a.txt", "C:\\fs\\c.txt", 0));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  // The same open handle gives a different error by role: as the source of a move a.txt yields a
  // sharing violation, as the target being replaced it yields access denied.
  EXPECT_FALSE(MoveFileExA("C:\\fs\\b.txt", "C:\\fs\\a.txt", MOVEFILE_REPLACE_EXISTING));  // target in use
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  platform::file_close(unshared);

  // With FILE_SHARE_DELETE the deletion succeeds while the handle is still open. The first row of
  // the table below then finds the name gone.
  HANDLE shared = CreateFileA("C:\\fs\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(DeleteFileA("C:\\fs\\a.txt"));
  platform::file_close(shared);

  const struct {
    const char* name;
    DWORD error;
  } failures[] = {
      {"C:\\fs\\a.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\fs\\no\\a.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\fs\\dir", ERROR_ACCESS_DENIED},
      {"C:\\fs\\bad|name", ERROR_INVALID_NAME},
  };
  for (const auto& c : failures) {
    EXPECT_FALSE(DeleteFileA(c.name)) << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
  }
}

// One row of the move table. The error is compared only when succeeds is false, so the successful
// rows carry 0 as a filler.
struct MoveCase {
  const char* from;
  const char* to;
  DWORD flags;
  bool succeeds;
  DWORD error;
};

TEST_F(FileSystemTest, MoveFileExFlags) {
  // The rows run in order on the same files. The failing rows must leave a.txt where it is, and so
  // must the delayed move, because the last row still needs it as its source. That row replaces
  // b.txt, which the checks after the loop confirm.
  const MoveCase cases[] = {
      {"C:\\fs\\a.txt", "C:\\fs\\b.txt", 0, false, ERROR_ALREADY_EXISTS},
      {"C:\\fs\\a.txt", "C:\\fs\\b.txt", MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH, false, ERROR_ALREADY_EXISTS},
      {"C:\\fs\\a.txt", "C:\\fs\\dir", MOVEFILE_REPLACE_EXISTING, false, ERROR_ACCESS_DENIED},
      {"C:\\fs\\none.txt", "C:\\fs\\x.txt", 0, false, ERROR_FILE_NOT_FOUND},
      {"C:\\fs\\a.txt", "C:\\fs\\no\\x.txt", 0, false, ERROR_PATH_NOT_FOUND},
      {"C:\\fs\\a.txt", nullptr, 0, false, ERROR_INVALID_PARAMETER},
      {"C:\\fs\\a.txt", "C:\\fs\\x.txt", MOVEFILE_DELAY_UNTIL_REBOOT, true, 0},  // only recorded
      {"C:\\", "C:\\x", 0, false, ERROR_ACCESS_DENIED},
      {"C:\\fs\\a.txt", "C:\\fs\\b.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true, 0},
  };
  for (const MoveCase& c : cases) {
    EXPECT_EQ(c.succeeds, MoveFileExA(c.from, c.to, c.flags) != FALSE) << c.from << " -> " << (c.to ? c.to : "null");
    if (!c.succeeds) {
      EXPECT_EQ(c.error, GetLastError()) << c.from << " -> " << (c.to ? c.to : "null");
    }
  }
  EXPECT_EQ("AAAA", content("C:\\fs\\b.txt"));
  EXPECT_FALSE(exists("C:\\fs\\a.txt"));
  // Directories move too, and a change of case renames.
  ASSERT_TRUE(MoveFileA("C:\\fs\\dir", "C:\\fs\\Folder"));
  // Asked for in lower case although the folder was just renamed to "Folder": lookups ignore case.
  EXPECT_TRUE(exists("C:\\fs\\folder\\inner"));
  // b.txt and B.TXT name the same file, so the target seems to exist already, yet the move needs
  // no MOVEFILE_REPLACE_EXISTING. The search below reads the stored spelling, since a lookup that
  // ignores case could not show the change.
  ASSERT_TRUE(MoveFileA("C:\\fs\\b.txt", "C:\\fs\\B.TXT"));
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("C:\\fs\\b.txt", &found);
  ASSERT_NE(INVALID_HANDLE_VALUE, search);
  EXPECT_STREQ("B.TXT", found.cFileName);
  FindClose(search);
}

// A target whose look fails (here EACCES: a folder the mover may list but
// not search; a damaged inode answers EIO or EBADMSG alike) is no free
// name: the move fails at once with that error, never with a sharing
// violation that its callers would retry for minutes.
TEST_F(FileSystemTest, ATargetThatCannotBeLookedAtFailsTheMoveWithItsOwnError) {
  // Root passes the permission checks that this case depends on, so the move has to run as an
  // ordinary account, and only root can switch to one.
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account nobody";
  // The child must be able to pass through each of these folders. Otherwise the move would already
  // fail on the way and never reach the look at the target.
  for (const std::string& below : {std::string(), std::string("/drives"), std::string("/drives/c")}) {
    ASSERT_EQ(0, ::chmod((vault_test::root() + below).c_str(), 0755)) << below;
  }
  vault_test::make_dirs(root_ + "/open");
  vault_test::make_dirs(root_ + "/listed");
  vault_test::write_file(root_ + "/open/s.txt", "new");
  vault_test::write_file(root_ + "/listed/t.txt", "old");
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  // Anyone may take names out of this folder, so the source side gives no reason for a refusal and
  // the error must come from the target.
  ASSERT_EQ(0, ::chmod((root_ + "/open").c_str(), 0777));
  ASSERT_EQ(0, ::chmod((root_ + "/open/s.txt").c_str(), 0666));
  // For others 0744 leaves read without search: nobody can list the name t.txt but a stat of it
  // fails with EACCES.
  ASSERT_EQ(0, ::chmod((root_ + "/listed").c_str(), 0744));
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Runs in a child because giving up root cannot be undone, and the test itself still needs root
  // afterwards. The codes 100 (identity not changed) and 101 (move succeeded) keep those outcomes
  // apart from the expected ERROR_ACCESS_DENIED, which is 5.
  const int answer = vault_test::runInChild([uid, gid] {
    // The groups must go before the user: after setuid the process no longer has the right to
    // change them, and root's groups could still grant access.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 100;
    if (MoveFileExA("C:\\fs\\open\\s.txt", "C:\\fs\\listed\\t.txt", MOVEFILE_REPLACE_EXISTING)) return 101;
    return static_cast<int>(GetLastError());
  });
  EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), answer);
  EXPECT_EQ("new", content("C:\\fs\\open\\s.txt"));
  EXPECT_EQ("old", content("C:\\fs\\listed\\t.txt"));
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsReplacesWhole) {
  // Drive D: on another file system (/dev/shm is tmpfs).
  struct stat here, shm;
  // Comparing device numbers shows whether a rename between the two places would really cross file
  // systems. On one device the case would prove nothing.
  ASSERT_EQ(0, ::stat(vault_test::root().c_str(), &here));
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev) GTEST_SKIP() << "no second file system";
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/dev/shm/vault-move-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  // A link named d in the drives folder is what makes D: lead to the new directory.
  ASSERT_EQ(0, ::symlink(pattern, (vault_test::root() + "/drives/d").c_str()));
  vault_test::write_file(std::string(pattern) + "/old.txt", "old");

  // Without MOVEFILE_COPY_ALLOWED a move to another device is refused. It must leave a.txt
  // untouched, as the next call moves the same file with the flag set.
  EXPECT_FALSE(MoveFileExA("C:\\fs\\a.txt", "D:\\old.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ERROR_NOT_SAME_DEVICE, GetLastError());
  ASSERT_TRUE(MoveFileExA("C:\\fs\\a.txt", "D:\\old.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ("AAAA", content("D:\\old.txt"));
  EXPECT_FALSE(exists("C:\\fs\\a.txt"));
  // No staging copy is left beside the destination.
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("D:\\*.~mv*", &data);
  EXPECT_EQ(INVALID_HANDLE_VALUE, find);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  std::filesystem::remove_all(pattern);
}

TEST_F(FileSystemTest, ReplaceIsAtomicForReaders) {
  HANDLE first = CreateFileA("C:\\fs\\target.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n;
  // Each version of the file is 64 equal letters, so a short read or a mix of old and new bytes
  // matches neither full string and counts as torn.
  WriteFile(first, std::string(64, 'x').data(), 64, &n, nullptr);
  platform::file_close(first);
  std::atomic<bool> stop{false};
  // The reader thread and the main thread share these counters, hence the atomics. reads makes the
  // main thread wait until at least 50 reads are done, so that fast moves cannot end the test
  // before the reader has looked.
  std::atomic<int> missing{0}, torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = content("C:\\fs\\target.txt");
      if (seen == "<missing>") {
        ++missing;
      } else if (seen != std::string(64, 'x') && seen != std::string(64, 'y')) {
        ++torn;
      }
      ++reads;
    }
  });
  int failed_moves = 0;
  for (int i = 0; i < 300; ++i) {
    HANDLE next = CreateFileA("C:\\fs\\next.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // The target starts with x and round 0 writes y, round 1 writes x, and so on, so every
    // successful replace changes the content.
    WriteFile(next, std::string(64, i % 2 ? 'x' : 'y').data(), 64, &n, nullptr);
    // The handle shares nothing, so it must be closed before the move, or the rename of next.tmp
    // would be a sharing violation.
    platform::file_close(next);
    // Failures are counted and checked after the join. An ASSERT here would return while the
    // thread is still joinable, and destroying such a std::thread ends the process.
    if (!MoveFileExA("C:\\fs\\next.tmp", "C:\\fs\\target.txt", MOVEFILE_REPLACE_EXISTING)) ++failed_moves;
  }
  while (reads < 50) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(0, failed_moves);
  EXPECT_EQ(0, torn.load());
  // The reader shares deleting, so a replace never waits for it and it never finds the name gone.
  EXPECT_EQ(0, missing.load());
}

TEST_F(FileSystemTest, CopyFile) {
  ASSERT_TRUE(SetFileAttributesA("C:\\fs\\a.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CopyFileA("C:\\fs\\a.txt", "C:\\fs\\copy.txt", TRUE));
  EXPECT_EQ("AAAA", content("C:\\fs\\copy.txt"));
  EXPECT_TRUE(GetFileAttributesA("C:\\fs\\copy.txt") & FILE_ATTRIBUTE_READONLY);  // attributes come along
  WIN32_FILE_ATTRIBUTE_DATA from, to;
  GetFileAttributesExA("C:\\fs\\a.txt", GetFileExInfoStandard, &from);
  GetFileAttributesExA("C:\\fs\\copy.txt", GetFileExInfoStandard, &to);
  // The copy keeps the source's last write time instead of getting the time of copying.
  EXPECT_EQ(platform::filetime_to_u64(from.ftLastWriteTime), platform::filetime_to_u64(to.ftLastWriteTime));

  EXPECT_FALSE(CopyFileA("C:\\fs\\b.txt", "C:\\fs\\copy.txt", TRUE));
  EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
  // copy.txt became read-only through the first copy, so even a copy that may overwrite is
  // refused.
  EXPECT_FALSE(CopyFileA("C:\\fs\\b.txt", "C:\\fs\\copy.txt", FALSE));  // read-only target
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(CopyFileA("C:\\fs\\none.txt", "C:\\fs\\x.txt", FALSE));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_TRUE(CopyFileA("C:\\fs\\b.txt", "\\\\srv\\share\\b.txt", FALSE));
  EXPECT_EQ("BB", content("\\\\srv\\share\\b.txt"));
  // The writer shares reading and the copy is refused all the same: an open handle with write
  // access is enough to block the source.
  HANDLE writer = CreateFileA("C:\\fs\\b.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(CopyFileA("C:\\fs\\b.txt", "C:\\fs\\y.txt", FALSE));  // the source is open for writing
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  platform::file_close(writer);
}

TEST_F(FileSystemTest, Directories) {
  EXPECT_TRUE(CreateDirectoryA("C:\\fs\\new", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\fs\\new", nullptr));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_FALSE(CreateDirectoryA("C:\\fs\\no\\new", nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  // Spelled out unit by unit because WCHAR is a 16-bit unit here, unlike the platform's own wide
  // literals. U+00E9 becomes the UTF-8 bytes C3 A9, the name that the narrow call looks up next.
  const WCHAR wide[] = {'C', ':', '\\', 'f', 's', '\\', 0x00E9, 0};
  EXPECT_TRUE(CreateDirectoryW(wide, nullptr));
  EXPECT_TRUE(PathIsDirectoryA("C:\\fs\\\xC3\xA9"));

  EXPECT_FALSE(RemoveDirectoryA("C:\\fs\\dir"));
  EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
  EXPECT_FALSE(RemoveDirectoryA("C:\\fs\\a.txt"));
  EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
  EXPECT_FALSE(RemoveDirectoryA("C:\\fs\\none"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(RemoveDirectoryA("C:\\"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // dir holds nothing but inner, so the inner folder is empty and its parent is not.
  EXPECT_TRUE(PathIsDirectoryEmptyA("C:\\fs\\dir\\inner"));
  EXPECT_FALSE(PathIsDirectoryEmptyA("C:\\fs\\dir"));
  EXPECT_TRUE(RemoveDirectoryA("C:\\fs\\dir\\inner"));

  EXPECT_EQ(static_cast<int>(ERROR_SUCCESS), SHCreateDirectoryExA(nullptr, "C:\\fs\\deep\\er\\still", nullptr));
  EXPECT_TRUE(PathIsDirectoryA("C:\\fs\\deep\\er\\still"));
  // An existing target is an error here too, and the code tells what is in the way: a folder gives
  // ERROR_ALREADY_EXISTS, a file ERROR_FILE_EXISTS.
  EXPECT_EQ(static_cast<int>(ERROR_ALREADY_EXISTS), SHCreateDirectoryExA(nullptr, "C:\\fs\\deep", nullptr));
  EXPECT_EQ(static_cast<int>(ERROR_FILE_EXISTS), SHCreateDirectoryExA(nullptr, "C:\\fs\\a.txt", nullptr));
  EXPECT_EQ(static_cast<int>(ERROR_BAD_PATHNAME), SHCreateDirectoryExA(nullptr, "relative\\dir", nullptr));

  EXPECT_TRUE(PathFileExistsA("C:\\fs\\a.txt"));
  EXPECT_FALSE(PathFileExistsA("C:\\fs\\none"));
  EXPECT_EQ(static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY), PathIsDirectoryA("\\\\srv\\share"));
  EXPECT_FALSE(PathIsDirectoryA("C:\\fs\\a.txt"));
  EXPECT_TRUE(PathIsUNCA("\\\\srv\\share\\x"));
  EXPECT_TRUE(PathIsUNCA("\\\\?\\UNC\\srv\\share"));
  EXPECT_FALSE(PathIsUNCA("\\\\?\\C:\\x"));
  EXPECT_FALSE(PathIsUNCA("C:\\x"));
}

TEST_F(FileSystemTest, TempFileNames) {
  char name[MAX_PATH];
  // Only three characters of the prefix are used, so "RNMX" yields RNM, followed by the returned
  // number as four upper-case hex digits.
  UINT number = GetTempFileNameA("C:\\fs", "RNMX", 0, name);
  ASSERT_NE(0u, number);
  char expected[32];
  std::snprintf(expected, sizeof expected, "C:\\fs\\RNM%04X.TMP", number);
  EXPECT_STREQ(expected, name);
  EXPECT_TRUE(PathFileExistsA(name));  // made, empty
  // The first file still exists, so its number is taken and another must be chosen. The trailing
  // backslash on the folder is accepted.
  UINT second = GetTempFileNameA("C:\\fs\\", "RNM", 0, name);
  EXPECT_NE(number, second);
  EXPECT_EQ(0xBEEFu, GetTempFileNameA("C:\\fs", "", 0xBEEF, name));
  EXPECT_STREQ("C:\\fs\\BEEF.TMP", name);
  EXPECT_FALSE(PathFileExistsA(name));  // a given number makes no file
  EXPECT_EQ(0u, GetTempFileNameA("C:\\fs\\none", "RNM", 0, name));
  EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
}

TEST_F(FileSystemTest, FreeSpaceAndItsOverride) {
  ULARGE_INTEGER available, total, total_free;
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\fs", &available, &total, &total_free));
  struct statvfs vfs;
  ASSERT_EQ(0, ::statvfs(root_.c_str(), &vfs));
  // Only the total is compared with statvfs, because free space can change between the two calls.
  EXPECT_EQ(static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize, total.QuadPart);

  ASSERT_TRUE(platform::set_disk_space_override("C:\\", 1000, 5000));
  ASSERT_TRUE(platform::set_disk_space_override("\\\\SRV\\Share", 0, 1 << 20));
  // The override was set for the root "C:\" and is found from a deeper folder with a lower-case
  // drive letter. The share's override likewise matches whatever the case of its name.
  ASSERT_TRUE(GetDiskFreeSpaceExA("c:\\fs\\dir", &available, &total, &total_free));
  EXPECT_EQ(1000u, available.QuadPart);
  EXPECT_EQ(5000u, total.QuadPart);
  EXPECT_EQ(1000u, total_free.QuadPart);
  ASSERT_TRUE(GetDiskFreeSpaceExA("\\\\srv\\share\\", &available, &total, nullptr));
  EXPECT_EQ(0u, available.QuadPart);
  EXPECT_EQ(1u << 20, total.QuadPart);
  DWORD sectors, bytes, free_clusters, clusters;
  ASSERT_TRUE(GetDiskFreeSpaceA("\\\\srv\\share\\", &sectors, &bytes, &free_clusters, &clusters));
  EXPECT_EQ(0u, free_clusters);
  // The total is given in whole clusters: with 8 sectors of 512 bytes, for example, 1048576 / 4096
  // makes 256.
  EXPECT_EQ((1u << 20) / (sectors * bytes), clusters);

  ASSERT_TRUE(platform::clear_disk_space_override("C:\\"));
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\fs", &available, &total, nullptr));
  // Once the override is cleared, the real size of the file system shows again.
  EXPECT_EQ(static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\none", &available, &total, nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\fs\\a.txt", &available, &total, nullptr));
  EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
}

// The overrides' folder as a member's link to a stand-in for a system
// folder: root writes and removes nothing there.
TEST_F(FileSystemTest, AFreeSpaceOverrideFollowsNoMembersLink) {
  vault_test::StandIn standIn;
  if (!standIn.make("system-diskspace")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const std::string& system = standIn.system;
  const passwd& member = standIn.member;
  // The second number is the total, so following the link would make C: report 2 bytes, the value
  // that is ruled out below.
  vault_test::write_file(system + "/drive_c", "1 2\n");
  const std::string overrides = vault_test::root() + "/diskspace";
  // The link needs this name, so whatever earlier overrides left there has to go first.
  ASSERT_EQ(0, std::system(("rm -rf " + overrides).c_str()));
  ASSERT_TRUE(vault_test::link_as(system, overrides, member.pw_uid));
  const vault_test::Seen before = vault_test::seen(system);
  // D: would need a new file behind the link and C: would need drive_c removed, so both writing
  // and removing are tried. The snapshot taken before must still match afterwards.
  EXPECT_FALSE(platform::set_disk_space_override("D:\\", 1000, 5000));
  EXPECT_FALSE(platform::clear_disk_space_override("C:\\"));
  ULARGE_INTEGER available, total;
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\fs", &available, &total, nullptr));
  EXPECT_NE(2u, total.QuadPart);  // not what the link leads to
  EXPECT_TRUE(before == vault_test::seen(system));
  // unlink removes the link itself and leaves the folder it leads to alone.
  ASSERT_EQ(0, ::unlink(overrides.c_str()));
}

TEST_F(FileSystemTest, CurrentDirectoryAndFullNames) {
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\fs\\dir"));
  char buffer[MAX_PATH];
  // "C:\fs\dir" has 9 characters. On success the length leaves out the terminator, so a buffer of
  // 9 is one short and the answer becomes 10.
  EXPECT_EQ(9u, GetCurrentDirectoryA(MAX_PATH, buffer));
  EXPECT_STREQ("C:\\fs\\dir", buffer);
  EXPECT_EQ(10u, GetCurrentDirectoryA(9, buffer));  // too small: the size needed, with its terminator
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\fs\\none"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // Succeeds only because the failed change just before left C:\fs\dir as the current directory.
  EXPECT_TRUE(PathIsDirectoryA("inner"));  // relative names follow it

  char* file_part = nullptr;
  // The name is worked out from the text and the current directory alone: C:\fs\x was never
  // created. ".." drops dir, which leaves "C:\fs\x\file.txt" with 16 characters.
  EXPECT_EQ(16u, GetFullPathNameA("..\\x\\file.txt", MAX_PATH, buffer, &file_part));
  EXPECT_STREQ("C:\\fs\\x\\file.txt", buffer);
  EXPECT_STREQ("file.txt", file_part);
  EXPECT_EQ(16u, GetFullPathNameA("inner\\", MAX_PATH, buffer, &file_part));
  EXPECT_STREQ("C:\\fs\\dir\\inner\\", buffer);
  // A name that ends in a backslash has no file part, so the pointer is set to null and does not
  // keep its earlier value.
  EXPECT_EQ(nullptr, file_part);
  EXPECT_EQ(17u, GetFullPathNameA("..\\x\\file.txt", 5, buffer, &file_part));

  char folder[MAX_PATH];
  EXPECT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder));
  EXPECT_STREQ("C:\\ProgramData", folder);
  EXPECT_TRUE(PathIsDirectoryA(folder));
  // 0x7777 does not contain the CSIDL_FLAG_CREATE bit (0x8000), so all of it counts as a folder
  // number, and no known folder has that one.
  EXPECT_EQ(E_INVALIDARG, SHGetFolderPathA(nullptr, 0x7777, nullptr, 0, folder));
  EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE));
  EXPECT_STREQ("C:\\Program Files", folder);
}

}  // namespace
