#include "platform/folder_mark.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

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

}  // namespace
