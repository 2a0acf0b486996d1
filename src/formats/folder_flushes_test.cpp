#include "formats/folder_flushes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/power_loss.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

namespace power_loss = platform::power_loss;

class FolderFlushesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/U");
  }
  ~FolderFlushesTest() override { power_loss::reset(); }
};

// Each folder is flushed once, however its files spell it.
TEST_F(FolderFlushesTest, FlushesEachFolderOnce) {
  FolderFlushes folders;
  EXPECT_TRUE(folders.empty());
  for (const char* path : {"C:\\Sync\\T\\a", "c:\\sync\\t\\B", "C:\\SYNC\\T\\gone", "C:\\Sync\\U\\c", "C:\\root.dat"}) {
    folders.add(path);
  }
  folders.add("no folder");
  power_loss::start();
  folders.flush();
  EXPECT_EQ(power_loss::steps_taken(), 3);  // T, U and the drive's root
  power_loss::reset();
  EXPECT_TRUE(folders.empty());
}

// A failed flush names its folder and keeps it for the next attempt.
TEST_F(FolderFlushesTest, AFailedFlushRaisesAndKeepsTheFolder) {
  FolderFlushes folders;
  folders.add("C:\\Sync\\T\\a");
  power_loss::fail_folder_syncs(EIO, 1);
  EXPECT_EQ(vault_test::raisedText([&] { folders.flush(); }), "Failed to flush the folder C:\\Sync\\T. err = 5");
  EXPECT_FALSE(folders.empty());
  EXPECT_EQ(vault_test::raisedText([&] { folders.flush(); }), "");
  EXPECT_TRUE(folders.empty());
}

}  // namespace
