#include "platform/folder_mark.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/bindfs_view.h"
#include "tests/support/forked_child.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::FolderMark;

const char kFolder[] = "C:\\Sync\\T";

class FolderMarkTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T"); }
};

// A mark is seen under its key alone, by this process's other probes and
// by another process's, while its holder lives: let go, or its holder
// killed, it is gone. A folder that cannot be looked at counts as held.
TEST_F(FolderMarkTest, AMarkIsSeenWhileItsHolderLives) {
  {
    FolderMark mark;
    ASSERT_TRUE(mark.hold(kFolder, 0x0A1B2C3Du));
    EXPECT_TRUE(FolderMark::held(kFolder, 0x0A1B2C3Du));
    EXPECT_TRUE(FolderMark::held("c:\\sync\\t\\", 0x0A1B2C3Du));
    EXPECT_FALSE(FolderMark::held(kFolder, 0x0A1B2C3Eu));
    FolderMark moved(std::move(mark));
    EXPECT_TRUE(FolderMark::held(kFolder, 0x0A1B2C3Du));
    vault_test::ForkedChild probe([](vault_test::ForkedChild&) { return FolderMark::held(kFolder, 0x0A1B2C3Du); });
    EXPECT_EQ(probe.wait(), 1);
  }
  EXPECT_FALSE(FolderMark::held(kFolder, 0x0A1B2C3Du));

  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    FolderMark mark;
    if (!mark.hold(kFolder, 0xFFFFFFFFu)) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  EXPECT_TRUE(FolderMark::held(kFolder, 0xFFFFFFFFu));
  holder.kill();
  holder.wait();
  EXPECT_FALSE(FolderMark::held(kFolder, 0xFFFFFFFFu));

  FolderMark nowhere;
  EXPECT_FALSE(nowhere.hold("C:\\Sync\\Gone", 1));
  EXPECT_TRUE(FolderMark::held("C:\\Sync\\Gone", 1));
}

// Where a file system may give a folder another inode number while it
// lives (FUSE: exFAT through FUSE does once the kernel drops its caches),
// the mark is chosen by the folder's one spelling: another process sees a
// live mark after the number changed (here, through a bindfs view that
// asks its server at every look, the folder below it made anew, the old
// one kept aside) and under another spelling, and no other key.
TEST_F(FolderMarkTest, AMarkOnAFuseFolderOutlivesItsInodeNumber) {
  const std::string below = vault_test::root() + "/below";
  vault_test::make_dirs(below + "/T");
  vault_test::BindfsView view(below, vault_test::root() + "/drives/f", "attr_timeout=0,entry_timeout=0");
  if (!view.mounted()) GTEST_SKIP() << "no FUSE view of the test's own: " << view.reason();
  const std::string seen = vault_test::root() + "/drives/f/T";
  struct stat before;
  ASSERT_EQ(0, ::stat(seen.c_str(), &before));
  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    FolderMark mark;
    if (!mark.hold("F:\\T", 0x0A1B2C3Du)) return 1;
    self.ready_and_wait();
    return 0;
  });
  // From here the holder is let go whatever fails: nothing returns early.
  if (holder.await_ready()) {
    EXPECT_TRUE(FolderMark::held("F:\\T", 0x0A1B2C3Du));
    struct stat after = {};
    const bool anew = ::rename((below + "/T").c_str(), (below + "/T.before").c_str()) == 0 &&
                      ::mkdir((below + "/T").c_str(), 0755) == 0 && ::stat(seen.c_str(), &after) == 0;
    EXPECT_TRUE(anew);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_TRUE(FolderMark::held("F:\\T", 0x0A1B2C3Du));
    EXPECT_TRUE(FolderMark::held("f:\\t\\", 0x0A1B2C3Du));
    EXPECT_FALSE(FolderMark::held("F:\\T", 0x0A1B2C3Eu));
    holder.go();
  }
  EXPECT_EQ(0, holder.wait());
  EXPECT_FALSE(FolderMark::held("F:\\T", 0x0A1B2C3Du));
}

// Another account can open the folder (mode 755) and hold read locks over
// every key of it, and the vault's lock file of marks is not its to open:
// no mark of its making counts, and it takes none.
TEST_F(FolderMarkTest, NoOtherAccountHoldsAMark) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account nobody";
  for (const char* below : {"", "/drives", "/drives/c", "/drives/c/Sync", "/drives/c/Sync/T"}) {
    ASSERT_EQ(::chmod((vault_test::root() + below).c_str(), 0755), 0) << below;
  }
  {
    FolderMark own;
    ASSERT_TRUE(own.hold(kFolder, 7));  // the lock file is made
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  vault_test::ForkedChild squatter([uid, gid](vault_test::ForkedChild& self) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
    const int folder = ::open((vault_test::root() + "/drives/c/Sync/T").c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0) return 3;
    struct flock every = {};
    every.l_type = F_RDLCK;
    every.l_whence = SEEK_SET;
    every.l_len = 0;  // every key, and every offset past them
    if (::fcntl(folder, F_OFD_SETLK, &every) != 0) return 4;
    FolderMark mark;
    if (mark.hold(kFolder, 0x0A1B2C3Du)) return 5;
    self.ready_and_wait();
    return 0;
  });
  if (squatter.await_ready()) {
    EXPECT_FALSE(FolderMark::held(kFolder, 0x0A1B2C3Du));
    EXPECT_FALSE(FolderMark::held(kFolder, 7));
    squatter.go();
  }
  EXPECT_EQ(squatter.wait(), 0);
}

}  // namespace
