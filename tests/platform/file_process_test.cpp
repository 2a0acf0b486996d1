// Share modes, deletes and byte-range locks between real processes (fork).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/share_lock.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Child = vault_test::ForkedChild;

constexpr const char* kFile = "C:\\p\\shared.bin";

HANDLE open(DWORD access, DWORD share) {
  return CreateFileA(kFile, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The child's answer: 0 when it opened, else the last error.
int try_open(DWORD access, DWORD share) {
  HANDLE h = open(access, share);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  platform::file_close(h);
  return 0;
}

class FileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::write_file(vault_test::root() + "/drives/c/p/shared.bin", "0123456789"); }
};

TEST_F(FileProcessTest, ShareModeConflictsBetweenProcesses) {
  HANDLE mine = open(GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, mine);
  EXPECT_EQ(0, Child([](Child&) { return try_open(GENERIC_READ, FILE_SHARE_READ); }).wait());
  EXPECT_EQ(32, Child([](Child&) { return try_open(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE); }).wait());
  EXPECT_EQ(32, Child([](Child&) { return try_open(GENERIC_READ, FILE_SHARE_WRITE); }).wait());
  EXPECT_EQ(32, Child([](Child&) { return DeleteFileA(kFile) ? 0 : static_cast<int>(GetLastError()); }).wait());
  platform::file_close(mine);
  EXPECT_EQ(0, Child([](Child&) { return try_open(GENERIC_WRITE, 0); }).wait());

  // The other way round: the child holds the file without sharing.
  Child holder([](Child& self) {
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE, 0);
    if (h == INVALID_HANDLE_VALUE) return 1;
    self.ready_and_wait();
    platform::file_close(h);
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  EXPECT_EQ(INVALID_HANDLE_VALUE, open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  EXPECT_FALSE(MoveFileExA(kFile, "C:\\p\\moved.bin", 0));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  ASSERT_TRUE(holder.go());
  EXPECT_EQ(0, holder.wait());
  HANDLE after = open(GENERIC_READ, 0);
  EXPECT_NE(INVALID_HANDLE_VALUE, after);
  platform::file_close(after);
}

TEST_F(FileProcessTest, AKilledHolderLeavesNoShareModeBehind) {
  Child holder([](Child& self) {
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE, 0);
    if (h == INVALID_HANDLE_VALUE) return 1;
    if (!LockFile(h, 0, 0, 10, 0)) return 2;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  EXPECT_EQ(INVALID_HANDLE_VALUE, open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  holder.kill();
  holder.wait();
  HANDLE h = open(GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_TRUE(LockFile(h, 0, 0, 10, 0));
  platform::file_close(h);
}

TEST_F(FileProcessTest, ByteRangeLockConflictsBetweenProcesses) {
  HANDLE mine = open(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(LockFile(mine, 2, 0, 4, 0));
  int result = Child([](Child&) {
                 HANDLE h = open(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
                 if (h == INVALID_HANDLE_VALUE) return 1;
                 if (LockFile(h, 4, 0, 1, 0) || GetLastError() != ERROR_LOCK_VIOLATION) return 2;
                 OVERLAPPED range = {};
                 range.Offset = 5;
                 if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return 3;  // shared also refused
                 char buffer[4];
                 DWORD n;
                 SetFilePointer(h, 3, nullptr, FILE_BEGIN);
                 if (ReadFile(h, buffer, 2, &n, nullptr) || GetLastError() != ERROR_LOCK_VIOLATION) return 4;
                 if (WriteFile(h, "zz", 2, &n, nullptr) || GetLastError() != ERROR_LOCK_VIOLATION) return 5;
                 if (!LockFile(h, 6, 0, 4, 0)) return 6;  // next to it is free
                 SetFilePointer(h, 0, nullptr, FILE_BEGIN);
                 if (!ReadFile(h, buffer, 2, &n, nullptr) || n != 2) return 7;
                 platform::file_close(h);
                 return 0;
               }).wait();
  EXPECT_EQ(0, result);

  // A waiting lock in another process gets the range once it is released.
  Child waiter([](Child& self) {
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    self.ready_and_wait();
    OVERLAPPED range = {};
    range.Offset = 2;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &range)) return 1;
    platform::file_close(h);
    return 0;
  });
  ASSERT_TRUE(waiter.await_ready());
  ASSERT_TRUE(waiter.go());
  ASSERT_TRUE(UnlockFile(mine, 2, 0, 4, 0));
  EXPECT_EQ(0, waiter.wait());
  platform::file_close(mine);
}

// Records appended through append handles by several processes at once: each
// lands at the end as the file is at its write, so none overwrites another.
TEST_F(FileProcessTest, AppendsOfSeveralProcessesAllLand) {
  constexpr int kProcesses = 3;
  constexpr int kRecords = 2000;
  constexpr const char* kLog = "C:\\p\\appended.log";
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.emplace_back(new Child([p](Child&) {
      HANDLE h = CreateFileA(kLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 1;
      for (int i = 0; i < kRecords; ++i) {
        char record[26];
        std::snprintf(record, sizeof record, "process %d record %07d\n", p, i);  // 25 bytes
        DWORD written = 0;
        if (!WriteFile(h, record, 25, &written, nullptr) || written != 25) return 2;
      }
      platform::file_close(h);
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(0, child->wait());
  std::ifstream in(vault_test::root() + "/drives/c/p/appended.log");
  std::set<std::string> seen;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    seen.insert(line);
  }
  EXPECT_EQ(kProcesses * kRecords, lines);
  EXPECT_EQ(static_cast<std::size_t>(kProcesses * kRecords), seen.size());  // each once, none torn
}

// CREATE_ALWAYS waits for the share gate of the file it opened; meanwhile
// that file was renamed over another name. The truncation must act on the
// file the name refers to after the gate, not on the renamed one.
TEST_F(FileProcessTest, ATruncatingOpenActsOnlyOnTheFileItsNameStillNames) {
  const std::string dir = vault_test::root() + "/drives/c/p";
  vault_test::write_file(dir + "/cfg", "old");
  vault_test::write_file(dir + "/cfg.tmp", "new content");
  int fd = ::open((dir + "/cfg.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<platform::ShareGate> gate(new platform::ShareGate(fd));
  Child creator([](Child& self) {
    self.ready_and_wait();
    HANDLE h = CreateFileA("C:\\p\\cfg.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    platform::file_close(h);
    return 0;
  });
  ASSERT_TRUE(creator.await_ready());
  creator.go();
  ::usleep(200 * 1000);  // lets the child reach the gate; a slow child only makes the case easier
  ASSERT_EQ(0, ::rename((dir + "/cfg.tmp").c_str(), (dir + "/cfg").c_str()));
  gate.reset();
  ::close(fd);
  EXPECT_EQ(0, creator.wait());
  EXPECT_EQ("new content", vault_test::file_contents(dir + "/cfg"));
  EXPECT_EQ("", vault_test::file_contents(dir + "/cfg.tmp"));  // created anew
}

// Opens that deny deleting, beside a process deleting and making the file
// again: an open never holds a file that no longer has its name, and
// openers with share 0 never hold the name at the same time. Opens that
// make the file where it is missing hold what they made, or open again.
TEST_F(FileProcessTest, OpensBesideALoopingDeleteHoldTheNamedFile) {
  const std::string posix = vault_test::root() + "/drives/c/p/shared.bin";
  const std::string marker = vault_test::root() + "/drives/c/p/held";
  for (DWORD disposition : {DWORD{OPEN_EXISTING}, DWORD{OPEN_ALWAYS}}) {
    SCOPED_TRACE(disposition);
    Child deleter([&](Child& self) {
      self.ready_and_wait();
      for (int i = 0; i < 3000; ++i) {
        DeleteFileA(kFile);
        if (disposition == OPEN_EXISTING) vault_test::write_file(posix, "x");
      }
      return 0;
    });
    ASSERT_TRUE(deleter.await_ready());
    std::vector<std::unique_ptr<Child>> openers;
    for (int p = 0; p < 3; ++p) {
      openers.emplace_back(new Child([&](Child&) {
        int unlinked = 0, together = 0;
        for (int i = 0; i < 1000; ++i) {
          HANDLE h =
              CreateFileA(kFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (h == INVALID_HANDLE_VALUE) continue;
          struct stat st;
          if (::fstat(platform::file_descriptor(h), &st) == 0 && st.st_nlink == 0) ++unlinked;
          // Exclusive: no other opener may be inside this section now.
          int m = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (m < 0) {
            ++together;
          } else {
            ::close(m);
            ::unlink(marker.c_str());
          }
          platform::file_close(h);
        }
        return (unlinked ? 1 : 0) | (together ? 2 : 0);
      }));
    }
    deleter.go();
    for (auto& opener : openers) EXPECT_EQ(0, opener->wait()) << "1: held an unlinked file, 2: held together";
    EXPECT_EQ(0, deleter.wait());
    vault_test::write_file(posix, "x");
  }
}

}  // namespace
