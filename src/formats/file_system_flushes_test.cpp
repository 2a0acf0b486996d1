#include "formats/file_system_flushes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_io.h"
#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

namespace power_loss = platform::power_loss;

class FileSystemFlushesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/U");
  }
  ~FileSystemFlushesTest() override { power_loss::reset(); }
};

// Folders of one file system cost one flush, however they are spelt.
TEST_F(FileSystemFlushesTest, FlushesOneFileSystemOnce) {
  FileSystemFlushes systems;
  EXPECT_TRUE(systems.empty());
  for (const char* folder : {"C:\\Sync\\T\\", "c:\\sync\\t", "C:\\Sync\\U", "C:\\"}) systems.add(folder);
  power_loss::start();
  systems.flush();
  EXPECT_EQ(1, power_loss::steps_taken());
  power_loss::reset();
  EXPECT_TRUE(systems.empty());
}

// A folder that is not there raises when it is noted; a failed flush names
// its folder and keeps its file system for the next attempt.
TEST_F(FileSystemFlushesTest, AMissingFolderOrAFailedFlushRaises) {
  FileSystemFlushes systems;
  EXPECT_EQ("Failed to flush the files in C:\\Sync\\Gone\\: err = 2",
            vault_test::raisedText([&] { systems.add("C:\\Sync\\Gone\\"); }));
  EXPECT_TRUE(systems.empty());
  systems.add("C:\\Sync\\T\\");
  power_loss::fail_folder_syncs(EIO, 1);
  EXPECT_EQ("Failed to flush the files in C:\\Sync\\T\\: err = 5", vault_test::raisedText([&] { systems.flush(); }));
  EXPECT_FALSE(systems.empty());
  EXPECT_EQ("", vault_test::raisedText([&] { systems.flush(); }));
  EXPECT_TRUE(systems.empty());
}

// Folders on two file systems are flushed on each: a flush of one alone
// keeps nothing unflushed of the other through a power cut.
TEST_F(FileSystemFlushesTest, FoldersOnTwoFileSystemsAreFlushedOnEach) {
  vault_test::make_dirs(vault_test::root() + "/drives");
  vault_test::LoopExt4 disk(vault_test::root() + "/e.img", vault_test::root() + "/drives/e", 16);
  if (!disk.mounted()) GTEST_SKIP() << "no second file system of the test's own: " << disk.reason();
  vault_test::make_dirs(disk.mountPoint() + "/Pool");
  const std::string onC = vault_test::root() + "/drives/c/Sync/T/a";
  const std::string onE = disk.mountPoint() + "/Pool/b";
  // Written as an engine writes, through the file seam and never flushed.
  const auto write = [](const std::string& path, const std::string& text) {
    const int fd = platform::io::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_TRUE(platform::io::write_all(fd, text.data(), text.size()));
    ::close(fd);
  };
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both noted" : "C: alone noted");
    power_loss::start();
    write(onC, "a");
    write(onE, "b");
    FileSystemFlushes systems;
    systems.add("C:\\Sync\\T\\");
    if (both) systems.add("E:\\Pool\\");
    const int before = power_loss::steps_taken();
    systems.flush();
    EXPECT_EQ(both ? 2 : 1, power_loss::steps_taken() - before);
    power_loss::cut();
    EXPECT_EQ("a", vault_test::file_contents(onC));
    EXPECT_EQ(both ? "b" : "", vault_test::file_contents(onE));
  }
}

}  // namespace
