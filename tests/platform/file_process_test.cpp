// Share modes, deletes and byte-range locks between real processes (fork).
#include <gtest/gtest.h>

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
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

}  // namespace
