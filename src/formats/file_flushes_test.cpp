#include "formats/file_flushes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "formats/change_stamp.h"
#include "formats/folder_flushes.h"
#include "platform/file_io.h"
#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/file_system_modes.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

namespace power_loss = platform::power_loss;

std::string posix(const std::string& relative) { return vault_test::root() + "/drives/c/Sync/" + relative; }

// Written through the seam and never flushed, as an engine leaves a copy.
void writeUnflushed(const std::string& posixPath, const std::string& bytes) {
  const int fd = platform::io::open(posixPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << posixPath;
  EXPECT_TRUE(platform::io::write_all(fd, bytes.data(), bytes.size())) << posixPath;
  ::close(fd);
}

// Flushes what changed in C:\Sync\`folder` since `since`, then the
// power goes out; whether anything was noted.
bool flushChangedThenCut(const std::string& folder, const ChangedSince& since) {
  FileFlushes files;
  files.addFilesChangedIn("C:\\Sync\\" + folder, since, {});
  const bool noted = !files.empty();
  files.flush();
  power_loss::cut();
  power_loss::reset();
  return noted;
}

class FileFlushesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix("T"));
    vault_test::make_dirs(posix("U"));
  }
  ~FileFlushesTest() override { power_loss::reset(); }
};

// Each file is flushed once however it is spelt, then each folder once;
// a power cut after the flush keeps every noted file and its name, and
// the contents of a file beside them that nobody noted are not flushed.
TEST_F(FileFlushesTest, FlushesEachFileAndItsFolderOnce) {
  power_loss::start();
  for (const char* name : {"T/a", "T/b", "U/c", "T/stray"}) writeUnflushed(posix(name), name);
  FileFlushes files;
  EXPECT_TRUE(files.empty());
  for (const char* path : {"C:\\Sync\\T\\a", "c:\\sync\\t\\A", "C:\\SYNC\\T\\b", "C:\\Sync\\U\\c"}) files.add(path);
  EXPECT_FALSE(files.empty());
  const int before = power_loss::steps_taken();
  files.flush();
  EXPECT_EQ(power_loss::steps_taken() - before, 5);  // a, b, c, then T and U
  EXPECT_TRUE(files.empty());
  power_loss::cut();
  for (const char* name : {"T/a", "T/b", "U/c"}) EXPECT_EQ(vault_test::file_contents(posix(name)), name);
  // Its name went with its folder's flush; its contents were not waited for.
  EXPECT_EQ(vault_test::file_contents(posix("T/stray")), "");
}

// The files a writer put into a folder of its own are flushed, with the
// folder; a link in it is not followed, nor is a folder below it walked.
TEST_F(FileFlushesTest, FilesInAFolderAreFlushedWithIt) {
  vault_test::make_dirs(posix("V/below"));
  power_loss::start();
  for (const char* name : {"V/a", "V/b", "V/below/c", "U/target"}) writeUnflushed(posix(name), name);
  ASSERT_EQ(::symlink(posix("U/target").c_str(), posix("V/link").c_str()), 0);
  FileFlushes files;
  files.addFilesIn("C:\\Sync\\V");
  const int before = power_loss::steps_taken();
  files.flush();
  EXPECT_EQ(power_loss::steps_taken() - before, 3);  // a, b, then V
  power_loss::cut();
  for (const char* name : {"V/a", "V/b"}) EXPECT_EQ(vault_test::file_contents(posix(name)), name);
  EXPECT_EQ(vault_test::file_contents(posix("U/target")), "");
  EXPECT_NE(vault_test::raisedText([] { FileFlushes().addFilesIn("C:\\Sync\\Gone"); }).find("C:\\Sync\\Gone\\"),
            std::string::npos);
}

// A failed flush of a file or of a folder names it and keeps it for the
// next attempt; a file that is not there is passed over.
TEST_F(FileFlushesTest, AFailedFlushRaisesNamingWhatFailed) {
  vault_test::write_file(posix("T/a"), "a");
  const struct {
    void (*fail)(int, int);
    const char* text;
  } rows[] = {
      {&power_loss::fail_file_syncs, "Failed to flush the file C:\\Sync\\T\\a. err = 5"},
      {&power_loss::fail_folder_syncs, "Failed to flush the folder C:\\Sync\\T. err = 5"},
  };
  for (const auto& row : rows) {
    FileFlushes files;
    files.add("C:\\Sync\\T\\a");
    row.fail(EIO, 1);
    EXPECT_EQ(vault_test::raisedText([&] { files.flush(); }), row.text);
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(vault_test::raisedText([&] { files.flush(); }), "");
    EXPECT_TRUE(files.empty());
  }
  FileFlushes gone;
  gone.add("C:\\Sync\\T\\gone");
  EXPECT_EQ(vault_test::raisedText([&] { gone.flush(); }), "");
  EXPECT_TRUE(gone.empty());
}

// A file or folder that cannot be looked at (a FUSE or network mount whose
// server is gone) is no file of another provider's, which a flush passes
// over: noting it raises, naming it and the link error.
TEST_F(FileFlushesTest, WhatCannotBeLookedAtIsNotPassedOver) {
  vault_test::make_dirs(posix("X"));
  vault_test::write_file(posix("X/f"), "f");
  const struct {
    const char* unseen;
    void (*note)();
    const char* text;
  } rows[] = {
      {"X/f", [] { FileFlushes().add("C:\\Sync\\X\\f"); }, "Failed to flush the file C:\\Sync\\X\\f. err = 107"},
      {"X/f", [] { FileFlushes().addNamed("C:\\Sync\\X\\f"); }, "Failed to flush the file C:\\Sync\\X\\f. err = 107"},
      {"X", [] { FileFlushes().addFilesIn("C:\\Sync\\X"); }, "Failed to flush the folder C:\\Sync\\X\\. err = 107"},
      {"X", [] { FileFlushes().addBelow("C:\\Sync\\X\\f", {"C:\\Sync\\X"}); },
       "Failed to flush the folder C:\\Sync\\X. err = 107"},
      {"X", [] { FolderFlushes().add("C:\\Sync\\X\\f"); }, "Failed to flush the folder C:\\Sync\\X. err = 107"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_TRUE(power_loss::fail_looks_of(posix(row.unseen), ENOTCONN));
    EXPECT_EQ(vault_test::raisedText(row.note), row.text);
    power_loss::reset();
    EXPECT_EQ(vault_test::raisedText(row.note), "");
  }
  // Another provider's path names nothing here to flush.
  EXPECT_EQ(vault_test::raisedText([] { FileFlushes().add("cloud:bucket/x"); }), "");
}

// A file a writer placed in folders it made below the folder it was given
// is flushed with each folder on the way, so that every new name is on
// disk; one outside that folder with its own folder only, found whatever
// the letter case it is named in.
TEST_F(FileFlushesTest, AFileBelowTheFolderGivenIsFlushedWithEachFolderOnTheWay) {
  vault_test::make_dirs(posix("V/a/b"));
  power_loss::start();
  writeUnflushed(posix("V/a/b/f"), "f");
  writeUnflushed(posix("U/g"), "g");
  FileFlushes files;
  files.addBelow("C:\\Sync\\V\\A\\b\\f", {"C:\\Sync\\W", "c:\\sync\\v"});
  files.addBelow("C:\\Sync\\U\\G", {"C:\\Sync\\V"});
  const int before = power_loss::steps_taken();
  files.flush();
  EXPECT_EQ(power_loss::steps_taken() - before, 6);  // f, g, then V/a/b, V/a, V and U
  power_loss::cut();
  EXPECT_EQ(vault_test::file_contents(posix("V/a/b/f")), "f");
  EXPECT_EQ(vault_test::file_contents(posix("U/g")), "g");
}

// Many files on one file system are flushed by one flush of that file
// system (which keeps what anyone else wrote there too), few one by one;
// a failed flush of the file system names a file and keeps them all for
// the next attempt.
TEST_F(FileFlushesTest, ManyFilesOnOneFileSystemAreFlushedAtOnce) {
  for (const int count : {3, 64}) {
    SCOPED_TRACE(count);
    const std::string folder = "M" + std::to_string(count);
    vault_test::make_dirs(posix(folder));
    power_loss::start();
    FileFlushes files;
    for (int n = 0; n < count; ++n) {
      const std::string name = folder + "/" + std::to_string(n);
      writeUnflushed(posix(name), name);
      files.add("C:\\Sync\\" + folder + "\\" + std::to_string(n));
    }
    writeUnflushed(posix("U/other"), "other");
    if (count == 64) {
      power_loss::fail_folder_syncs(EIO, 1);
      EXPECT_EQ(vault_test::raisedText([&] { files.flushMany(); }),
                "Failed to flush the file system of C:\\Sync\\" + folder + "\\0. err = 5");
      EXPECT_FALSE(files.empty());
    }
    const int before = power_loss::steps_taken();
    files.flushMany();
    EXPECT_TRUE(files.empty());
    // One flush of the file system, which holds the folder's names too, or
    // one of each file and then the folder.
    EXPECT_EQ(power_loss::steps_taken() - before, count == 64 ? 1 : count + 1);
    power_loss::cut();
    for (int n = 0; n < count; ++n) {
      const std::string name = folder + "/" + std::to_string(n);
      EXPECT_EQ(vault_test::file_contents(posix(name)), name);
    }
    EXPECT_EQ(vault_test::file_contents(posix("U/other")), count == 64 ? "other" : "");
  }
}

// What changed since a time is noted however the file system stamps it: a
// file written after `since`, also where stamps are whole seconds or 2 s
// apart (read before `since`, at the second's start), not one written 5 s
// before it; where the file system stamps by another clock (FUSE, here
// 10 s behind), every file, its stamps saying nothing of the kernel's
// time.
TEST_F(FileFlushesTest, WhatChangedSinceATimeIsNotedWhateverTheStamps) {
  int round = 0;
  for (const vault_test::FileSystemMode& mode : vault_test::kFileSystemModes) {
    SCOPED_TRACE(mode.name);
    const std::string folder = "W" + std::to_string(++round);
    vault_test::make_dirs(posix(folder));
    power_loss::start();
    vault_test::actAs(mode);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    writeUnflushed(posix(folder + "/changed"), "changed");
    for (const timespec& since : {now, timespec{now.tv_sec + 5, now.tv_nsec}}) {
      FileFlushes files;
      files.addFilesChangedIn("C:\\Sync\\" + folder, since, {});
      EXPECT_EQ(since.tv_sec == now.tv_sec || mode.fuse, !files.empty()) << since.tv_sec - now.tv_sec;
    }
    FileFlushes files;
    files.addFilesChangedIn("C:\\Sync\\" + folder, now, {});
    files.flush();
    power_loss::cut();
    EXPECT_EQ("changed", vault_test::file_contents(posix(folder + "/changed")));
    power_loss::reset();
  }
}

// Passes the layer's clock on by `atLeast` ns and on to 1 ms past the
// start of a tick of `granularity` ns (none: no further): what is stamped
// within the next second bears one stamp. Stamps of this round came from
// the kernel's clock before, at an offset of whole 2 s (kFileSystemModes).
void passTimeToATicksStart(std::int64_t atLeast, std::int64_t granularity) {
  std::int64_t extra = 0;
  if (granularity > 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t at = static_cast<std::int64_t>(now.tv_sec) * vault_test::kStampSecond + now.tv_nsec + atLeast;
    extra = (granularity + vault_test::kStampSecond / 1000 - at % granularity) % granularity;
  }
  power_loss::pass_time(atLeast + extra);
}

// What changed since a moment read in the file system's own stamps (a
// marker's: ChangeStamp) is noted, and only that, whatever the stamps and
// whatever the kernel's clock says (here 100 s past the moment): a file
// changed right after the marker, in its tick where stamps are whole
// seconds or 2 s apart (stamped as the marker is), not one changed 5 s
// before it, also where the file system stamps by another clock (FUSE,
// 10 s behind), where the kernel's time says nothing. A moment the clock
// was set since: every file.
// (Where the kernel stamps beside the server, its clock counts too: see
// the next test; where change times follow the modification time, every
// file counts.)
TEST_F(FileFlushesTest, WhatChangedSinceAMarkerIsNotedInTheFileSystemsOwnStamps) {
  int round = 0;
  for (const vault_test::FileSystemMode& mode : vault_test::kFileSystemModes) {
    if (mode.writeback) continue;
    for (bool everything : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (everything ? ", the clock set since" : ""));
      const std::string folder = "S" + std::to_string(++round);
      vault_test::make_dirs(posix(folder));
      power_loss::start();
      vault_test::actAs(mode);
      writeUnflushed(posix(folder + "/before"), "before");
      passTimeToATicksStart(5 * vault_test::kStampSecond, mode.granularity);
      const std::optional<ChangeStamp> stamp = ChangeStamp::take("C:\\Sync\\" + folder, ".marker");
      ASSERT_TRUE(stamp);
      writeUnflushed(posix(folder + "/changed"), "changed");
      struct stat seen;
      ASSERT_EQ(0, platform::io::stat_at(AT_FDCWD, posix(folder + "/changed").c_str(), &seen, 0));
      if (mode.granularity > 0) {
        EXPECT_EQ(seen.st_ctim.tv_sec, stamp->changed.tv_sec);
        EXPECT_EQ(seen.st_ctim.tv_nsec, stamp->changed.tv_nsec);
      }
      ChangedSince since;
      ::clock_gettime(CLOCK_REALTIME_COARSE, &since.kernel);
      since.kernel.tv_sec += 100;
      since.stamps.push_back(*stamp);
      since.everything = everything;
      flushChangedThenCut(folder, since);
      EXPECT_EQ("changed", vault_test::file_contents(posix(folder + "/changed")));
      EXPECT_EQ(everything || mode.changeFollowsModified ? "before" : "",
                vault_test::file_contents(posix(folder + "/before")));
    }
  }
}

// Where a FUSE file system's server stamps by a clock ahead of the
// kernel's (here 5 s) and the kernel's writeback cache stamps the writes
// by its own, a file counts if either clock could have stamped it after
// the start: one appended to in place after the start (the kernel's stamp,
// before the marker's) and one made after it (the server's), not one
// unchanged since 10 s before the start on either clock.
TEST_F(FileFlushesTest, WhereTwoClocksStampAFileCountsIfEitherCouldHaveStampedItSinceTheStart) {
  vault_test::make_dirs(posix("K"));
  power_loss::start();
  power_loss::stamp_change_times(0, 5 * vault_test::kStampSecond);
  power_loss::act_as_fuse(true);
  power_loss::kernel_stamps_writes(true);
  writeUnflushed(posix("K/unchanged"), "unchanged");
  writeUnflushed(posix("K/appended"), "old;");
  ASSERT_TRUE(platform::io::sync_file_whole(posix("K/appended")));
  ASSERT_TRUE(platform::io::sync_file_whole(posix("K")));
  // The start, 10 s on: the layer's clock stamps what changes from now on
  // 10 s later, and the kernel's moment is read as that clock reads it.
  power_loss::pass_time(10 * vault_test::kStampSecond);
  ChangedSince since;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &since.kernel);
  since.kernel.tv_sec += 10;
  const std::optional<ChangeStamp> stamp = ChangeStamp::take("C:\\Sync\\K", ".marker");
  ASSERT_TRUE(stamp);
  since.stamps.push_back(*stamp);
  const int fd = platform::io::open(posix("K/appended").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::io::write_all(fd, "new;", 4));
  ::close(fd);
  const int made = platform::io::open(posix("K/made").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(made, 0);
  ::close(made);
  EXPECT_TRUE(flushChangedThenCut("K", since));
  EXPECT_EQ("old;new;", vault_test::file_contents(posix("K/appended")));
  EXPECT_EQ(0, ::access(posix("K/made").c_str(), F_OK));
  EXPECT_EQ("", vault_test::file_contents(posix("K/unchanged")));  // not flushed: not the commit's
}

// A look at an entry that fails (EIO, EINTR, ESTALE: a FUSE or network
// server's answers) is no "unchanged": the file is noted and flushed, or
// its flush fails naming it. One that is gone (ENOENT) is passed over.
TEST_F(FileFlushesTest, AnEntryThatCannotBeLookedAtIsNoted) {
  const struct {
    int err;
    bool noted;
  } cases[] = {{EIO, true}, {EINTR, true}, {ESTALE, true}, {ENOTCONN, true}, {ENOENT, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string folder = "L" + std::to_string(++round);
    vault_test::make_dirs(posix(folder));
    power_loss::start();
    writeUnflushed(posix(folder + "/unseen"), "unseen");
    ASSERT_TRUE(power_loss::fail_looks_of(posix(folder + "/unseen"), c.err));
    ChangedSince since;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &since.kernel);
    since.kernel.tv_sec += 100;  // unchanged since, had it been seen
    EXPECT_EQ(c.noted, flushChangedThenCut(folder, since));
    EXPECT_EQ(c.noted ? "unseen" : "", vault_test::file_contents(posix(folder + "/unseen")));
  }
}

// A listing of the folder that fails part way (a FUSE or network server's
// EIO) fails the call, naming the folder: what it did not list is not
// "unchanged".
TEST_F(FileFlushesTest, AListingThatFailsRaisesNamingTheFolder) {
  vault_test::make_dirs(posix("D"));
  vault_test::write_file(posix("D/a"), "a");
  ASSERT_TRUE(power_loss::fail_listings_of(posix("D"), EIO));
  EXPECT_EQ("Failed to list the files in C:\\Sync\\D\\ to flush them. err = 5",
            vault_test::raisedText([] { FileFlushes().addFilesChangedIn("C:\\Sync\\D", timespec{}, {}); }));
  // A server's ENOENT part-way through a folder still there is no end:
  // the files not yet listed would go unflushed.
  power_loss::reset();
  vault_test::write_file(posix("D/b"), "b");
  vault_test::write_file(posix("D/c"), "c");
  power_loss::fail_listings_after(3, ENOENT);
  EXPECT_EQ("Failed to list the files in C:\\Sync\\D\\ to flush them. err = 5",
            vault_test::raisedText([] { FileFlushes().addFilesChangedIn("C:\\Sync\\D", timespec{}, {}); }));
  power_loss::reset();
}

// Where change times follow the modification time, a writer that keeps a
// copied file's old times hides it from the stamps: seen on the marker
// (its change time goes back with its modification time: exFAT through
// FUSE, bindfs --ctime-from-mtime), or known by the file system's type
// (the kernel's FAT and exFAT drivers), every file counts there. Elsewhere
// the marker sees change times kept.
TEST_F(FileFlushesTest, WhereChangeTimesFollowTheModificationTimeEveryFileCounts) {
  const struct {
    const char* name;
    void (*actAs)(bool);
    bool marker;
  } cases[] = {
      {"exFAT through FUSE",
       [](bool on) {
         power_loss::act_as_fuse(on);
         power_loss::change_times_follow_modified(on);
       },
       true},
      {"the kernel's FAT driver", &power_loss::act_as_fat, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "F" + std::to_string(++round);
    vault_test::make_dirs(posix(folder));
    const std::optional<ChangeStamp> kept = ChangeStamp::take("C:\\Sync\\" + folder, ".marker");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->changeFollowsModified);
    power_loss::start();
    c.actAs(true);
    ChangedSince since;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &since.kernel);
    if (c.marker) {
      const std::optional<ChangeStamp> stamp = ChangeStamp::take("C:\\Sync\\" + folder, ".marker");
      ASSERT_TRUE(stamp);
      EXPECT_TRUE(stamp->changeFollowsModified);
      since.stamps.push_back(*stamp);
    }
    writeUnflushed(posix(folder + "/copied"), "copied");
    const timespec copiedTimes[2] = {{0, UTIME_OMIT}, {since.kernel.tv_sec - 3600, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, posix(folder + "/copied").c_str(), copiedTimes, 0));
    EXPECT_TRUE(flushChangedThenCut(folder, since));
    EXPECT_EQ("copied", vault_test::file_contents(posix(folder + "/copied")));
  }
}

// Where folder flushes and syncfs keep nothing (FUSE), each file is
// flushed whole, which keeps its name: the many files of a join one by
// one, and a file its writer flushed and named (addNamed) again. Where
// folder flushes count, the latter is not flushed again.
TEST_F(FileFlushesTest, AsFuseEachFileIsFlushedWholeSoThatItsNameLasts) {
  vault_test::make_dirs(posix("M"));
  const auto written = [](const std::string& name) {
    writeUnflushed(posix(name + ".tmp"), name);
    ASSERT_TRUE(platform::io::sync_file_whole(posix(name + ".tmp")));
    ASSERT_EQ(0, platform::io::rename(posix(name + ".tmp").c_str(), posix(name).c_str()));
  };
  power_loss::start();
  written("T/named");
  FileFlushes kept;
  kept.addNamed("C:\\Sync\\T\\named");
  int before = power_loss::steps_taken();
  kept.flush();
  EXPECT_EQ(0, power_loss::steps_taken() - before);
  power_loss::reset();

  power_loss::act_as_fuse(true);
  power_loss::start();
  FileFlushes files;
  for (int n = 0; n < 64; ++n) {
    const std::string name = "M/" + std::to_string(n);
    writeUnflushed(posix(name), name);
    files.add("C:\\Sync\\M\\" + std::to_string(n));
  }
  written("T/named");
  files.addNamed("C:\\Sync\\T\\named");
  writeUnflushed(posix("U/other"), "other");
  before = power_loss::steps_taken();
  files.flushMany();
  EXPECT_EQ(power_loss::steps_taken() - before, 64 + 1 + 1);  // each file, the named one, then the folder M
  power_loss::cut();
  for (int n = 0; n < 64; ++n) {
    const std::string name = "M/" + std::to_string(n);
    EXPECT_EQ(vault_test::file_contents(posix(name)), name);
  }
  EXPECT_EQ(vault_test::file_contents(posix("T/named")), "T/named");
  EXPECT_EQ(vault_test::file_contents(posix("U/other")), "");
}

}  // namespace
