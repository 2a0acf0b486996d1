/*
 * Runs FileBase against real files and checks the outcome from outside it. A test writes its input
 * through plain POSIX paths, calls FileBase with the matching C:\Data path, then reads the result
 * back through POSIX again, so a fault in the file services cannot hide itself. Failures are
 * provoked by injected rules that give an operation, an error number and a name pattern. A test
 * that sets such a rule does so just before the call meant to fail, because earlier steps may use
 * the same operation.
 */
#include "storage_io/file_base.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <dirent.h>

#include <boost/thread.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/mini_dumper.h"
#include "foundation/os_exception.h"
#include "foundation/settings.h"
#include "foundation/simple_error.h"
#include "storage_io/file_error.h"
#include "storage_io/file_services.h"
#include "storage_io/interrupt_checker.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Gives the tests two views of one folder: path() for the calls under test, posix() for setup and
// checks. The two must stay in step, or a test would inspect a file other than the one FileBase
// touched.
class FileBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }

  // Neither this nor path() converts separators, so a nested file is posix("new/deeper/n.dat")
  // here and path("new\\deeper\\n.dat") there.
  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
  static std::string path(const std::string& name) { return "C:\\Data\\" + name; }
  static std::string contents(const std::string& name) { return vault_test::file_contents(posix(name)); }
  static void write(const std::string& name, const std::string& text) { vault_test::write_file(posix(name), text); }
  static bool present(const std::string& name) { return ::access(posix(name).c_str(), F_OK) == 0; }

  // Names in the data folder that start with `prefix`.
  static std::vector<std::string> namesStartingWith(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(posix("").c_str());
    // When the folder cannot be opened, the loop ends at once and the result is empty, the same as
    // when no name matches.
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
      if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(entry->d_name);
    }
    if (dir) ::closedir(dir);
    return names;
  }


  // A call that raises nothing yields "(no error)", which makes the comparisons fail visibly.
  // Callers that test find(...) == 0 check only the start of the message, where the rest is system
  // text.
  static std::string messageOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }

  vault_test::SkippedSleeps sleeps;  // retry rules wait between attempts
};

// Puts one object in each state (closed after use, reading, writing) and makes the calls which
// that state forbids. The full message is expected to be the file's name, " : " and the text in
// the table.
TEST_F(FileBaseTest, StateErrorsNameTheFile) {
  write("r.dat", "data");
  FileBase closed;
  // Opened and closed again rather than left fresh, because a FileBase that was not opened has no
  // name to show in its errors.
  closed.open(path("r.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
  closed.close(true);
  FileBase reading;
  reading.open(path("r.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  FileBase writing;
  writing.open(path("w.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_RANDOM);
  char buffer[4];
  const std::string r = path("r.dat");
  const std::string w = path("w.dat");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string file;
    std::string text;
  } cases[] = {
      {"open twice", [&] { reading.open(r.c_str(), FileBase::MODE_READ, FileBase::HINT_NONE); }, r,
       "Attempted to open file twice."},
      {"read closed", [&] { closed.read(buffer, 4); }, r, "Attempt to read while the file was not opened."},
      {"write closed", [&] { closed.write("x", 1); }, r, "Attempt to write while the file was not opened."},
      {"seek closed", [&] { closed.seek(0); }, r, "Attempted to set current file pointer, but the file was not opened."},
      {"tell closed", [&] { closed.tell(); }, r, "Attempted to get current file pointer, but the file was not opened."},
      {"read writing", [&] { writing.read(buffer, 4); }, w, "Trying to read the file, but it was opened for writing."},
      {"write reading", [&] { reading.write("x", 1); }, r, "Trying to write the file, but it was opened for reading."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.file + " : " + c.text, messageOf(c.call));
  }
  FileBase unnamed;
  // With an empty name the part before " : " is empty too, so the message starts with the
  // separator.
  EXPECT_EQ(" : Attempted to open file without name.",
            messageOf([&] { unnamed.open("", FileBase::MODE_READ, FileBase::HINT_NONE); }));
  EXPECT_FALSE(unnamed.isOpened());
  // The name survives close, so later errors still name the file.
  EXPECT_STREQ(path("r.dat").c_str(), closed.getName()->c_str());
  // "data" is 4 bytes. The closed object had the same file open, yet reports 0, so the size
  // belongs to the open state while the name does not.
  EXPECT_EQ(4u, reading.getPhysicalSize());
  EXPECT_EQ(0u, closed.getPhysicalSize());
}

TEST_F(FileBaseTest, OpeningAMissingFileForReadingLeavesItClosed) {
  FileBase file;
  // Caught by hand instead of through messageOf because callers depend on the exception's type as
  // well as its text.
  try {
    file.open(path("missing.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
    FAIL() << "opened";
  } catch (const FileBaseNotExistException& error) {
    EXPECT_EQ(path("missing.dat") + " : File is not available: '" + path("missing.dat") + "', OS error 2",
              error.what());
  }
  EXPECT_FALSE(file.isOpened());
  // Writing into an existing file needs the file too.
  EXPECT_THROW(file.open(path("missing.dat").c_str(), FileBase::MODE_WRITE_EXISTING, FileBase::HINT_NONE),
               FileBaseNotExistException);
  // A failed MODE_WRITE_EXISTING must not leave an empty file behind; creating one is what sets
  // MODE_WRITE apart.
  EXPECT_FALSE(present("missing.dat"));
}

// Takes one file through creation, an update in place and truncation. Each FileBase lives in its
// own block, so its destructor has closed the file before the contents are read.
TEST_F(FileBaseTest, WritingModesCreateFoldersClearReadOnlyAndKeepOrTruncate) {
  {
    FileBase file;
    file.open(path("new\\deeper\\n.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    file.write("abcdef", 6);
    EXPECT_EQ(6u, file.tell());
  }
  EXPECT_EQ("abcdef", contents("new/deeper/n.dat"));
  ASSERT_TRUE(FileServices().__SetFileAttributes(path("new\\deeper\\n.dat").c_str(), FILE_ATTRIBUTE_READONLY));
  {
    FileBase file;
    file.open(path("new\\deeper\\n.dat").c_str(), FileBase::MODE_WRITE_EXISTING, FileBase::HINT_NONE);
    // Overwrites bytes 2 and 3 of "abcdef", giving "abXYef". The untouched tail "ef" shows that
    // this mode does not truncate.
    file.seek(2);
    file.write("XY", 2);
  }
  EXPECT_EQ("abXYef", contents("new/deeper/n.dat"));
  DWORD attributes = 0;
  ASSERT_TRUE(FileBase::getFileAttributes(path("new\\deeper\\n.dat").c_str(), attributes));
  EXPECT_EQ(0u, attributes & FILE_ATTRIBUTE_READONLY);
  {
    FileBase file;
    // Nothing is written here: opening with MODE_WRITE alone must empty the file.
    file.open(path("new\\deeper\\n.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
  }
  EXPECT_EQ("", contents("new/deeper/n.dat"));
}

// The same injected failure has two outcomes. By default it becomes a FileError text naming the
// file; with DumpOnServerErrors set, the OsException itself comes through and one dump is written.
TEST_F(FileBaseTest, OpenFailureRaisesFileErrorOrDumpsWithTheSetting) {
  write("locked.dat", "x");
  vault_test::injectFileFailures("CreateFile=112@*locked.dat");
  FileBase file;
  const std::string text =
      messageOf([&] { file.open(path("locked.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_NONE); });
  EXPECT_EQ(0u, text.find(path("locked.dat") + " : Could not open file. ")) << text;
  EXPECT_FALSE(file.isOpened());

  vault_test::make_dirs(vault_test::root() + "/drives/c/dumps");
  sys_setconfigstr("DumpPath", "C:\\dumps");
  MiniDumper dumper("filebase");
  sys_setconfignum("DumpOnServerErrors", 1);
  // Reuses the object whose first open failed. Had that failure left it half open, this call would
  // end in the "open file twice" error instead.
  EXPECT_THROW(file.open(path("locked.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_NONE), OsException);
  EXPECT_FALSE(file.isOpened());
  DIR* dumps = ::opendir((vault_test::root() + "/drives/c/dumps").c_str());
  ASSERT_NE(nullptr, dumps);
  int count = 0;
  while (dirent* entry = ::readdir(dumps)) count += std::string(entry->d_name).find(".dmp") != std::string::npos;
  ::closedir(dumps);
  EXPECT_EQ(1, count);
}

// Counts the calls to checkWithInterval and raises on call number stopAt. The other two methods
// count nothing, so the totals also show which method the CRC pass uses. The counter is raised
// before the comparison, so the first call compares 1 and a stopAt of 0 lets the pass run through.
class CountingChecker : public Pool::InterruptChecker {
 public:
  bool interruptRequestPending() override { return false; }
  void check() override {}
  void checkWithInterval() override {
    if (++calls == stopAt) throw std::runtime_error("interrupted");
  }
  int calls = 0;
  int stopAt = 0;
};

TEST_F(FileBaseTest, CrcMatchesZlibAndTheCheckerCanStopIt) {
  // The usual CRC-32 of "abc" is 0x352441C2. The register is returned without the final inversion,
  // hence its complement 0xCADBBE3D.
  EXPECT_EQ(0xCADBBE3Du, [&] {
    write("abc.dat", "abc");
    return FileBase::getFullFileCRC(path("abc.dat"));
  }());
  write("empty.dat", "");
  // No byte is fed in, so the register still holds its starting value.
  EXPECT_EQ(0xFFFFFFFFu, FileBase::getFullFileCRC(path("empty.dat")));

  // Three full pieces and a part: the checker is asked before each read.
  std::string data(3 * FileBase::CRC_BUFFER_SIZE + 1000, '\0');
  // The bytes repeat with period 251, and 65536 leaves remainder 25 when divided by 251. Each 64
  // KiB piece therefore starts at a different point of the pattern, and pieces read twice or out
  // of order would change the CRC.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
  write("big.dat", data);
  const auto reference = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  FileBase file;
  file.open(path("big.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  // Moves off the start first: the CRC must still cover the whole file and afterwards return to
  // this position.
  file.seek(5);
  CountingChecker checker;
  EXPECT_EQ(~reference, file.getFileCrc(&checker));
  // 3 * 65536 + 1000 bytes take three full reads and one of 1000 bytes. The short read ends the
  // pass, so there is no fifth check.
  EXPECT_EQ(4, checker.calls);
  EXPECT_EQ(5u, file.tell());  // the position comes back

  CountingChecker stopping;
  // The first check passes and one piece is read; the second check raises, and its exception must
  // reach the caller unchanged.
  stopping.stopAt = 2;
  EXPECT_THROW(file.getFileCrc(&stopping), std::runtime_error);
  EXPECT_EQ(2, stopping.calls);
  // A full file of exactly one piece ends with an empty read.
  write("piece.dat", data.substr(0, FileBase::CRC_BUFFER_SIZE));
  EXPECT_EQ(~static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), FileBase::CRC_BUFFER_SIZE)),
            FileBase::getFullFileCRC(path("piece.dat")));
}

TEST_F(FileBaseTest, AttributesDeletesAndRenames) {
  // Starts at a value other than 0 so that the 0 reported for a missing file is seen to be
  // written.
  DWORD attributes = 7;
  EXPECT_TRUE(FileBase::getFileAttributes(path("missing.dat").c_str(), attributes));
  EXPECT_EQ(0u, attributes);
  EXPECT_TRUE(FileBase::makeFileWritable(path("missing.dat").c_str()));
  EXPECT_TRUE(FileBase::deleteFile(path("missing.dat").c_str()));

  write("ro.dat", "r");
  ASSERT_TRUE(FileServices().__SetFileAttributes(path("ro.dat").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(FileBase::deleteFile(path("ro.dat").c_str()));
  EXPECT_FALSE(present("ro.dat"));

  // Without overwrite an existing target is kept and counts as success.
  write("from/x.dat", "new");
  write("to/x.dat", "old");
  // The two calls swap which directory has the trailing backslash, so both spellings are covered
  // on both sides.
  EXPECT_TRUE(FileBase::renameFile("x.dat", "C:\\Data\\from\\", "C:\\Data\\to", false));
  EXPECT_EQ("new", contents("from/x.dat"));
  EXPECT_EQ("old", contents("to/x.dat"));
  EXPECT_TRUE(FileBase::renameFile("x.dat", "C:\\Data\\from", "C:\\Data\\to\\", true));
  EXPECT_FALSE(present("from/x.dat"));
  EXPECT_EQ("new", contents("to/x.dat"));

  EXPECT_FALSE(FileBase::renameFile(path("gone.dat").c_str(), path("there.dat").c_str()));
  // Reads the thread's last error, so it has to follow the failed rename directly; another file
  // call in between could replace error 2.
  EXPECT_EQ(" OS reports: (2) The system cannot find the file specified.", FileBase::lastOsErrorText(""));
}

// A FILETIME counts steps of 100 ns. Comparing both halves exactly would expose a path that rounds
// to whole seconds.
TEST_F(FileBaseTest, FileTimesRoundTrip) {
  write("t.dat", "t");
  FILETIME time;
  time.dwLowDateTime = 0x12345600u;
  time.dwHighDateTime = 0x01D00000u;
  // The time is set through a name with a trailing backslash and read back without it; both must
  // reach the same file.
  FileBase::setFileTime(path("t.dat") + "\\", time);
  const FILETIME read = FileBase::getLastWriteTime(path("t.dat"));
  EXPECT_EQ(time.dwHighDateTime, read.dwHighDateTime);
  EXPECT_EQ(time.dwLowDateTime, read.dwLowDateTime);
  EXPECT_EQ(0u, messageOf([&] { FileBase::getLastWriteTime(path("none.dat")); })
                    .find("getLastWriteTime failed to open the file " + path("none.dat") + ", error 2"));
  EXPECT_EQ(0u, messageOf([&] { FileBase::setFileTime(path("none.dat"), time); })
                    .find("setFileTime failed to open the file " + path("none.dat") + ". "));
}

TEST_F(FileBaseTest, CopyGoesThroughATemporaryBesideTheTarget) {
  write("src.dat", "source");
  write("dst.dat", "old");
  EXPECT_FALSE(FileBase::copyFile(path("src.dat"), path("dst.dat"), true));
  EXPECT_EQ("old", contents("dst.dat"));
  EXPECT_TRUE(FileBase::copyFile(path("src.dat"), path("dst.dat"), false));
  EXPECT_EQ("source", contents("dst.dat"));

  // A source folder nobody may write into does not matter.
  write("ro/src.dat", "from a read-only folder");
  vault_test::injectFileFailures("CopyFile=5@*\\ro\\*.incomplete_old");  // nothing may be written into ro
  // The temporary is named after the target, copy.dat.incomplete_old in the data folder, so the
  // rule on the ro folder does not match it. A temporary placed beside the source would trip the
  // rule.
  EXPECT_TRUE(FileBase::copyFile(path("ro\\src.dat"), path("copy.dat"), false));
  EXPECT_EQ("from a read-only folder", contents("copy.dat"));

  // A failed final move leaves neither a partial target nor the temporary.
  vault_test::injectFileFailures("MoveFileEx=112@*.incomplete_old");
  // The target does not exist beforehand, so a partial copy could not pass for old content.
  EXPECT_FALSE(FileBase::copyFile(path("src.dat"), path("fresh.dat"), false));
  EXPECT_FALSE(present("fresh.dat"));
  EXPECT_FALSE(present("fresh.dat.incomplete_old"));
}

// Since the temporary's name comes from the target, the two copies use one.dat.incomplete_old and
// two.dat.incomplete_old. A name taken from the source would make both threads write the same
// file. The 3 MiB of data give the copies time to overlap.
TEST_F(FileBaseTest, TwoThreadsCopyingOneSourceEachGetAWholeCopy) {
  const std::string data(3 << 20, 'q');
  write("shared.dat", data);
  std::vector<bool> results(2);
  boost::thread first([&] { results[0] = FileBase::copyFile(path("shared.dat"), path("one.dat"), false); });
  boost::thread second([&] { results[1] = FileBase::copyFile(path("shared.dat"), path("two.dat"), false); });
  first.join();
  second.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(data, contents("one.dat"));
  EXPECT_EQ(data, contents("two.dat"));
}

TEST_F(FileBaseTest, StagedRenameWithAndWithoutATarget) {
  write("s.dat.new", "first");
  FileBase::stagedRename(path("s.dat").c_str());
  EXPECT_EQ("first", contents("s.dat"));
  EXPECT_FALSE(present("s.dat.new"));
  EXPECT_FALSE(present("s.dat.old"));

  write("s.dat.new", "second");
  // This form takes the three names from the caller and keeps the backup, unlike the one-name form
  // above, which left no ".old" file.
  FileBase::stagedRename(path("s.dat.new").c_str(), path("s.dat").c_str(), path("s.bak").c_str());
  EXPECT_EQ("second", contents("s.dat"));
  EXPECT_EQ("first", contents("s.bak"));

  // The new file cannot be moved: the target keeps its content.
  write("s.dat.new", "third");
  // The pattern fits moves of the new file only, so putting the old target back is still possible.
  vault_test::injectFileFailures("MoveFileEx=112@*s.dat.new");
  EXPECT_EQ(0u, messageOf([&] { FileBase::stagedRename(path("s.dat").c_str()); })
                    .find("Could not rename '" + path("s.dat.new") + "' to '" + path("s.dat") + "',  OS reports: (112)"));
  EXPECT_EQ("second", contents("s.dat"));
}

// Kills a child process after each named step and checks that the old or the new content survives
// whole. Both files are written again for each step, and the backup is removed because an earlier
// kill may have left one.
TEST_F(FileBaseTest, AChildKilledAtEachStepOfAStagedRenameLeavesAWholeFile) {
  const std::string before(100000, 'o');
  const std::string after(120000, 'n');
  for (const char* step : {"backup deleted", "backup made", "renamed", "backup removed"}) {
    SCOPED_TRACE(step);
    write("k.dat", before);
    write("k.dat.new", after);
    ::unlink(posix("k.dat.old").c_str());
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      FileBase::setStagedRenameStepHook([&](const char* name) {
        // SIGKILL cannot be caught, so no destructor or handler tidies up, much like a crash. The
        // hook is set inside the child and does not affect the test process.
        if (std::string(name) == step) ::raise(SIGKILL);
      });
      FileBase::stagedRename(path("k.dat").c_str());
      return 0;
    });
    // A child that ran to its end would report 0. This also catches a step name in the list that
    // stagedRename no longer announces.
    EXPECT_EQ(-1, child.wait());
    const std::string target = contents("k.dat");
    const std::string backup = contents("k.dat.old");
    // Three states are acceptable: the target holds the old content, it holds the new content, or
    // it is absent for the moment while the backup holds all of the old content.
    const bool whole = target == before || target == after || (!present("k.dat") && backup == before);
    EXPECT_TRUE(whole) << target.size() << " " << backup.size();
  }
}

// The move of the last source fails, so the other pairs must be undone: old contents back in the
// targets, new contents back in the sources, and no RNM temporary left.
TEST_F(FileBaseTest, FailedBatchRenamePutsEverythingBack) {
  std::vector<VFileName> sources;
  std::vector<VFileName> targets;
  for (const char* name : {"a", "b", "c"}) {
    write(std::string(name) + ".src", std::string("new ") + name);
    write(std::string(name) + ".dat", std::string("old ") + name);
    sources.emplace_back(path(std::string(name) + ".src"));
    targets.emplace_back(path(std::string(name) + ".dat"));
  }
  vault_test::injectFileFailures("MoveFileEx=112@*\\c.src");
  EXPECT_EQ(0u, messageOf([&] { FileBase::batchRename(sources, targets); }).find("Could not rename file. OS reports: (112)"));
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(std::string("old ") + name, contents(std::string(name) + ".dat"));
    EXPECT_EQ(std::string("new ") + name, contents(std::string(name) + ".src"));
  }
  EXPECT_TRUE(namesStartingWith("RNM").empty());

  sys_setconfigstr("ErrorTestFailures", "");
  // Passes the same vectors again, so the failed call must have left the names in them usable.
  FileBase::batchRename(sources, targets);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(std::string("new ") + name, contents(std::string(name) + ".dat"));
    EXPECT_FALSE(present(std::string(name) + ".src"));
  }
  EXPECT_TRUE(namesStartingWith("RNM").empty());
}

TEST_F(FileBaseTest, ARollBackThatKeepsFailingStopsAndNamesWhatIsLeft) {
  std::vector<VFileName> sources;
  std::vector<VFileName> targets;
  for (const char* name : {"a", "b", "c"}) {
    // The missing c.src makes the third move fail by itself, which leaves the injected rule free
    // to hit the roll-back alone.
    if (name != std::string("c")) write(std::string(name) + ".src", std::string("new ") + name);
    write(std::string(name) + ".dat", std::string("old ") + name);
    sources.emplace_back(path(std::string(name) + ".src"));
    targets.emplace_back(path(std::string(name) + ".dat"));
  }
  // The three parking moves pass; every move back from a parked file fails.
  vault_test::injectFileFailures("MoveFileEx=112+3@*RNM*");
  const std::string text = messageOf([&] { FileBase::batchRename(sources, targets); });
  EXPECT_NE(std::string::npos, text.find("Roll-back incomplete, files left:")) << text;
  const std::vector<std::string> parked = namesStartingWith("RNM");
  EXPECT_EQ(3u, parked.size());
  // These parked files hold the old targets' contents, so the error has to name them for someone
  // to restore them by hand.
  for (const std::string& name : parked) EXPECT_NE(std::string::npos, text.find(name)) << text;
  // The moved sources went back all the same.
  EXPECT_EQ("new a", contents("a.src"));
  EXPECT_EQ("new b", contents("b.src"));
}

}  // namespace
