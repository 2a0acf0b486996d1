#include "platform/power_loss.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_io.h"
#include "tests/support/file_contents.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/vault_test_environment.h"

namespace {

namespace io = platform::io;
namespace power_loss = platform::power_loss;

class PowerLossTest : public testing::Test {
 protected:
  PowerLossTest() : dir_(vault_test::root() + "/toy") { vault_test::make_dirs(dir_); }
  ~PowerLossTest() override { power_loss::reset(); }

  std::string path(const char* name) const { return dir_ + "/" + name; }
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  // Writes `content` to a new or existing file, flushing it when asked.
  static void write(const std::string& p, const std::string& content, bool flush) {
    int fd = io::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(io::write_all(fd, content.data(), content.size()));
    if (flush) {
      ASSERT_EQ(0, io::fsync(fd));
    }
    ::close(fd);
  }

  const std::string dir_;
};

TEST_F(PowerLossTest, UnflushedDataIsLostAndFlushedDataKept) {
  vault_test::write_file(path("old"), "before");  // on disk before the layer starts: durable
  power_loss::start();
  write(path("old"), "rewritten, not flushed", false);
  write(path("kept"), "flushed", true);
  write(path("lost"), "never flushed", false);
  ASSERT_TRUE(io::sync_folder(dir_));  // the new names are durable
  power_loss::cut();
  EXPECT_EQ("before", vault_test::file_contents(path("old")));
  EXPECT_EQ("flushed", vault_test::file_contents(path("kept")));
  EXPECT_EQ("", vault_test::file_contents(path("lost")));  // the name survived, its data did not
  EXPECT_FALSE(exists(vault_test::root() + "/.power-loss"));
}

TEST_F(PowerLossTest, NamesLastOnlyOnceTheirFolderIsFlushed) {
  vault_test::write_file(path("target"), "old");
  vault_test::write_file(path("doomed"), "still here");
  power_loss::start();
  write(path("new"), "new", true);  // data flushed, name not
  write(path("temp"), "replacement", true);
  ASSERT_EQ(0, io::rename(path("temp").c_str(), path("target").c_str()));
  ASSERT_EQ(0, io::unlink(path("doomed").c_str()));
  power_loss::cut();
  EXPECT_FALSE(exists(path("new")));
  EXPECT_FALSE(exists(path("temp")));
  EXPECT_EQ("old", vault_test::file_contents(path("target")));
  EXPECT_EQ("still here", vault_test::file_contents(path("doomed")));

  power_loss::start();
  write(path("temp"), "replacement", true);
  ASSERT_EQ(0, io::rename(path("temp").c_str(), path("target").c_str()));
  ASSERT_EQ(0, io::unlink(path("doomed").c_str()));
  ASSERT_TRUE(io::sync_folder(dir_));
  power_loss::cut();
  EXPECT_EQ("replacement", vault_test::file_contents(path("target")));
  EXPECT_FALSE(exists(path("temp")));
  EXPECT_FALSE(exists(path("doomed")));
}

// Two disks: a flush of one file system makes durable what lies on it
// alone; what was written to the other and not flushed is lost in the cut.
TEST_F(PowerLossTest, AFlushOfOneFileSystemKeepsNothingOfAnother) {
  vault_test::LoopExt4 disk(vault_test::root() + "/second.img", vault_test::root() + "/second", 16);
  if (!disk.mounted()) GTEST_SKIP() << "no second file system of the test's own: " << disk.reason();
  const std::string other = disk.mountPoint() + "/data";
  vault_test::make_dirs(other);
  const auto flushFileSystemOf = [](const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, io::sync_file_system(fd));
    ::close(fd);
  };
  const struct {
    const char* flushed;
    std::string kept, lost;  // the folders whose new files stay and go
  } cases[] = {
      {"the root's file system", dir_, other},
      {"the second file system", other, dir_},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.flushed);
    vault_test::write_file(each.lost + "/old", "before");
    power_loss::start();
    write(each.kept + "/new", "kept", false);
    write(each.lost + "/new", "lost", false);
    write(each.lost + "/old", "rewritten", false);
    flushFileSystemOf(each.kept);
    power_loss::cut();
    EXPECT_EQ("kept", vault_test::file_contents(each.kept + "/new"));
    EXPECT_FALSE(exists(each.lost + "/new"));
    EXPECT_EQ("before", vault_test::file_contents(each.lost + "/old"));
    for (const std::string& folder : {each.kept, each.lost}) {
      ::unlink((folder + "/new").c_str());
      ::unlink((folder + "/old").c_str());
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(disk.mountPoint())) {
    EXPECT_NE(0, entry.path().filename().string().compare(0, 11, ".power-loss")) << "a stash stays: " << entry.path();
  }
}

TEST_F(PowerLossTest, ThePowerGoesOutAfterTheStepsAsked) {
  power_loss::start(2);
  int fd = io::open(path("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);  // step 1
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(io::write_all(fd, "a", 1));   // step 2
  EXPECT_FALSE(io::write_all(fd, "b", 1));  // no power
  EXPECT_EQ(EIO, errno);
  EXPECT_NE(0, io::fsync(fd));
  ::close(fd);
  EXPECT_EQ(2, power_loss::steps_taken());
  power_loss::cut();
  EXPECT_FALSE(exists(path("f")));
}

TEST_F(PowerLossTest, InjectedFailuresCountDown) {
  write(path("f"), "x", false);
  int fd = io::open(path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  power_loss::fail_file_syncs(EIO, 1);
  power_loss::fail_folder_syncs(ENOSPC, 2);
  EXPECT_EQ(-1, io::fsync(fd));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, io::fsync(fd));
  EXPECT_FALSE(io::sync_folder(dir_));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_FALSE(io::sync_folder(dir_));
  EXPECT_TRUE(io::sync_folder(dir_));
  power_loss::fail_reads(EIO, 1);
  char c;
  EXPECT_EQ(-1, io::read(fd, &c, 1));
  EXPECT_EQ(1, io::read(fd, &c, 1));
  ::close(fd);
}

// A bad block: every read of one file fails, under any of its names, and
// reads of other files pass, until the failure is cleared.
TEST_F(PowerLossTest, ReadsOfOneFileFailUntilCleared) {
  write(path("bad"), "x", false);
  write(path("good"), "y", false);
  EXPECT_FALSE(power_loss::fail_reads_of(path("none"), EIO));
  ASSERT_TRUE(power_loss::fail_reads_of(path("bad"), EIO));
  ASSERT_EQ(0, ::rename(path("bad").c_str(), path("moved").c_str()));
  char c;
  for (int round = 0; round < 2; ++round) {
    const int bad = io::open(path("moved").c_str(), O_RDONLY | O_CLOEXEC);
    const int good = io::open(path("good").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(bad, 0);
    ASSERT_GE(good, 0);
    const ssize_t got = io::read(bad, &c, 1);
    EXPECT_EQ(round == 0 ? -1 : 1, got) << "round " << round;
    EXPECT_EQ(round == 0 ? EIO : 0, got < 0 ? errno : 0) << "round " << round;
    EXPECT_EQ(1, io::read(good, &c, 1));
    ::close(bad);
    ::close(good);
    power_loss::fail_reads_of(path("moved"), 0);
  }
}

// A drive that fails from a chosen call on: the calls before it pass.
TEST_F(PowerLossTest, InjectedFailuresStartAfterTheCallsAsked) {
  int fd = io::open(path("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  power_loss::fail_writes_after(2, EIO);
  power_loss::fail_file_syncs_after(1, EIO, 1);
  power_loss::fail_folder_syncs_after(0, ENOSPC, 1);
  EXPECT_FALSE(io::sync_folder(dir_));
  EXPECT_TRUE(io::sync_folder(dir_));
  EXPECT_TRUE(io::write_all(fd, "a", 1));
  EXPECT_TRUE(io::write_all(fd, "b", 1));
  EXPECT_FALSE(io::write_all(fd, "c", 1));
  EXPECT_FALSE(io::write_all(fd, "d", 1));
  EXPECT_EQ(0, io::fsync(fd));
  EXPECT_EQ(-1, io::fsync(fd));
  EXPECT_EQ(0, io::fsync(fd));
  power_loss::fail_writes(EIO, 0);
  EXPECT_TRUE(io::write_all(fd, "e", 1));
  ::close(fd);
  EXPECT_EQ("abe", vault_test::file_contents(path("f")));
}

// Change times read through the seam as coarser file systems stamp them:
// whole seconds (ext4 with 128-byte inodes), 2 s (FAT), or by a clock
// behind the kernel's (a server's); as the kernel stamps them once reset.
TEST_F(PowerLossTest, ChangeTimesAreStampedAsTheFileSystemAsked) {
  write(path("f"), "x", false);
  const auto stamped = [this] {
    struct stat st;
    EXPECT_EQ(0, io::stat_at(AT_FDCWD, path("f").c_str(), &st, AT_SYMLINK_NOFOLLOW));
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  };
  const std::int64_t kernel = stamped();
  constexpr std::int64_t kSecond = 1000000000;
  const struct {
    std::int64_t granularity, offset, expected;
  } cases[] = {
      {kSecond, 0, kernel - kernel % kSecond},
      {2 * kSecond, 0, kernel - kernel % (2 * kSecond)},
      {0, -10 * kSecond, kernel - 10 * kSecond},
      {kSecond, -10 * kSecond, (kernel - 10 * kSecond) - (kernel - 10 * kSecond) % kSecond},
  };
  for (const auto& c : cases) {
    power_loss::stamp_change_times(c.granularity, c.offset);
    EXPECT_EQ(c.expected, stamped()) << c.granularity << " " << c.offset;
  }
  power_loss::reset();
  EXPECT_EQ(kernel, stamped());
}

// The layer's clock set back: what changes after (a write, a making, a
// rename) bears stamps that much earlier, what did not change keeps its
// own; time passed on moves later changes' stamps forward. Reset, the
// kernel's stamps again.
TEST_F(PowerLossTest, TheLayersClockStampsWhatChangesAfterItIsSet) {
  constexpr std::int64_t kSecond = 1000000000;
  const auto stamped = [this](const char* name) {
    struct stat st;
    EXPECT_EQ(0, io::stat_at(AT_FDCWD, path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW)) << name;
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec;
  };
  const auto kernelStamp = [this](const char* name) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(path(name).c_str(), &st)) << name;
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec;
  };
  write(path("before"), "x", false);
  write(path("renamed"), "x", false);
  const std::int64_t before = stamped("before");
  power_loss::set_clock_back(3 * kSecond);
  write(path("made"), "x", false);
  ASSERT_EQ(0, io::rename(path("renamed").c_str(), path("moved").c_str()));
  EXPECT_EQ(before, stamped("before"));
  EXPECT_EQ(kernelStamp("made") - 3 * kSecond, stamped("made"));
  EXPECT_EQ(kernelStamp("moved") - 3 * kSecond, stamped("moved"));
  power_loss::pass_time(4 * kSecond);
  write(path("later"), "x", false);
  EXPECT_EQ(kernelStamp("later") + kSecond, stamped("later"));
  EXPECT_EQ(kernelStamp("made") - 3 * kSecond, stamped("made"));
  power_loss::reset();
  EXPECT_EQ(kernelStamp("made"), stamped("made"));
}

// As FUSE: the type reads as FUSE's, flushes of folders and of the whole
// file system keep nothing, a file's data flush keeps its contents but not
// its name, and its whole flush keeps both (the making and the rename).
TEST_F(PowerLossTest, AsFuseOnlyAFilesWholeFlushKeepsItsName) {
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const long own = io::file_system_type(folder);
  power_loss::act_as_fuse(true);
  EXPECT_EQ(0x65735546, io::file_system_type(folder));
  power_loss::start();
  write(path("folder-flushed"), "a", false);
  ASSERT_TRUE(io::sync_folder(dir_));
  ASSERT_EQ(0, io::sync_file_system(folder));
  write(path("data-flushed"), "b", false);
  ASSERT_TRUE(io::sync_file_data(path("data-flushed")));
  write(path("temp"), "c", false);
  ASSERT_EQ(0, io::rename(path("temp").c_str(), path("whole-flushed").c_str()));
  ASSERT_TRUE(io::sync_file_whole(path("whole-flushed")));
  power_loss::cut();
  EXPECT_FALSE(exists(path("folder-flushed")));
  EXPECT_FALSE(exists(path("data-flushed")));
  EXPECT_FALSE(exists(path("temp")));
  EXPECT_EQ("c", vault_test::file_contents(path("whole-flushed")));
  power_loss::reset();
  EXPECT_EQ(own, io::file_system_type(folder));
  ::close(folder);
}

}  // namespace
