#include "formats/sync_set_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/settings.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char kTimeout[] = "Could not obtain sync file lock: timeout";
const char kDir[] = "D:\\Vault\\T1";

class SyncSetLockTest : public ::testing::Test {
 protected:
  // Read once per process, before the first lock.
  void SetUp() override { sys_setconfignum("InternalSyncLockTimeout", 200); }

  // 0 when a lock of kDir could be had in a new process, 1 on its timeout.
  static int lockInChild() {
    vault_test::ForkedChild child([](vault_test::ForkedChild&) {
      try {
        SyncSetLock lock(kDir);
        return 0;
      } catch (const std::exception& error) {
        return std::string(error.what()) == kTimeout ? 1 : 2;
      }
    });
    return child.wait();
  }
};

TEST_F(SyncSetLockTest, MutexNames) {
  EXPECT_EQ(SyncSetLock::mutexName("D:\\Vault\\T1"), "Global\\D__Vault_T1_");
  EXPECT_EQ(SyncSetLock::mutexName("\\\\srv\\share$\\T/2\\"), "Global\\__srv_share__T_2_");
  // A directory longer than a POSIX name still makes a lock (the platform
  // shortens long names); over MAX_PATH no named object can be made.
  SyncSetLock lock("E:\\" + std::string(240, 'd'));
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock tooLong("E:\\" + std::string(260, 'd')); }),
            "Could not create sync file lock");
}

// The files resolve case-blind and through links, so the lock does too:
// one name per folder, built from the folder as stored (the common spelling
// keeps its form), whether it is reached through a link or a share whose
// folder leads into the drive.
TEST_F(SyncSetLockTest, EverySpellingOfOneFolderIsOneLock) {
  const std::string root = vault_test::root();
  vault_test::make_dirs(root + "/drives/c/Sync/T");
  vault_test::make_dirs(root + "/unc/Srv");
  ASSERT_EQ(0, ::symlink((root + "/drives/c/Sync").c_str(), (root + "/drives/c/Alias").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/drives/c").c_str(), (root + "/unc/Srv/CShare").c_str()));
  const struct {
    const char* directory;
    const char* name;
  } rows[] = {
      {"C:\\Sync\\T", "Global\\C__Sync_T_"},
      {"c:\\SYNC\\t\\", "Global\\C__Sync_T_"},
      {"C:\\sync\\.\\x\\..\\T", "Global\\C__Sync_T_"},
      {"\\\\?\\C:\\Sync\\T", "Global\\C__Sync_T_"},
      {"C:/Sync/T/", "Global\\C__Sync_T_"},
      {"C:\\Alias\\T", "Global\\C__Sync_T_"},
      {"\\\\srv\\cshare\\Sync\\T", "Global\\C__Sync_T_"},
      {"\\\\?\\UNC\\Srv\\CShare\\Alias\\T", "Global\\C__Sync_T_"},
      {"c:\\SYNC\\New", "Global\\C__Sync_New_"},  // not there yet: as written below what is
      {"C:\\Alias\\New", "Global\\C__Sync_New_"},
  };
  for (const auto& row : rows) EXPECT_EQ(SyncSetLock::mutexName(row.directory), row.name) << row.directory;

  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    SyncSetLock lock("C:\\Alias\\T");
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  for (const char* other : {"c:\\sync\\t", "\\\\srv\\cshare\\sync\\t"}) {
    EXPECT_EQ(vault_test::raisedText([other] { SyncSetLock lock(other); }), kTimeout) << other;
  }
  holder.go();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(SyncSetLockTest, AHolderInAnotherProcessMakesTheWaitTimeOut) {
  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    SyncSetLock lock(kDir);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock(kDir); }), kTimeout);
  // Another directory is another lock.
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock("D:\\Vault\\T2"); }), "");
  holder.go();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock(kDir); }), "");
}

TEST_F(SyncSetLockTest, ReentryOnOneThreadAndTimeoutOnAnother) {
  SyncSetLock outer(kDir);
  {
    SyncSetLock inner(kDir);
    std::string other;
    std::thread([&] { other = vault_test::raisedText([] { SyncSetLock lock(kDir); }); }).join();
    EXPECT_EQ(other, kTimeout);
  }
  // The outer lock is still held after the inner one went.
  EXPECT_EQ(lockInChild(), 1);
}

TEST_F(SyncSetLockTest, AnExceptionReleasesTheLock) {
  try {
    SyncSetLock lock(kDir);
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lockInChild(), 0);
}

TEST_F(SyncSetLockTest, AKilledHoldersLockIsTaken) {
  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    SyncSetLock lock(kDir);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  holder.kill();
  holder.wait();
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock(kDir); }), "");
  EXPECT_EQ(lockInChild(), 0);
}

}  // namespace
