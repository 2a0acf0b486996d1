/*
 * Runs the file commands against a scratch C: drive and checks the outcome from outside. Commands
 * get Windows paths from path(), while files are set up and inspected through posix(), which names
 * the same places under the test root. Every command that makes or copies something may add a step
 * to the calling thread's FileTransaction, so the tests follow its size and roll it back. The
 * fixture starts a new transaction before each test and replaces the sleeps, so retried operations
 * cost no real time.
 */
#include "storage_io/file_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/power_loss.h"
#include "storage_io/file_services.h"
#include "storage_io/file_transaction.h"
#include "tests/support/file_contents.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    // Steps left on this thread by an earlier test are dropped here; the size checks below count
    // from zero.
    FileTransaction::instance().begin();
  }

  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Work/" + name; }
  static std::string path(const std::string& name) { return "C:\\Work\\" + name; }
  static void write(const std::string& name, const std::string& text) { vault_test::write_file(posix(name), text); }
  static bool present(const std::string& name) { return ::access(posix(name).c_str(), F_OK) == 0; }
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked as failed but
  // runs on.
  static void readOnly(const std::string& name) {
    ASSERT_TRUE(FileServices().__SetFileAttributes(path(name).c_str(), FILE_ATTRIBUTE_READONLY));
  }

  vault_test::SkippedSleeps sleeps;  // removing a full directory is retried with waits
};

TEST_F(FileCommandsTest, CreatePathRecordsOnlyWhatItMade) {
  // The trailing backslash is accepted, and the second call without it finds the same directory.
  EXPECT_TRUE(FileCommands::createPath(path("made\\")));
  EXPECT_TRUE(present("made"));
  EXPECT_TRUE(FileCommands::createPath(path("made")));  // already there
  EXPECT_EQ(1u, FileTransaction::instance().size());
  // Two levels are missing here. The call fails without making the upper one, and the failure adds
  // no step.
  EXPECT_FALSE(FileCommands::createPath(path("no\\parent")));
  EXPECT_FALSE(present("no"));
  EXPECT_EQ(1u, FileTransaction::instance().size());
}

TEST_F(FileCommandsTest, RollbackUndoesNewestFirstAndGoesOnAfterAFailure) {
  write("src.dat", "data");
  ASSERT_TRUE(FileCommands::createPath(path("a")));
  ASSERT_TRUE(FileCommands::copy(path("src.dat"), path("a\\f.dat"), 0));
  // The read-only attribute must not keep rollback from deleting the copy; otherwise directory a
  // would stay as well.
  readOnly("a\\f.dat");
  EXPECT_FALSE(FileCommands::copy(path("src.dat"), path("a\\f.dat"), 0));  // exists
  testing::internal::CaptureStdout();
  FileTransaction::instance().rollback();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(present("a"));
  const std::size_t file = log.find("Deleted " + path("a\\f.dat"));
  // The line end closes the search text. Without it the search would also match the start of the
  // file's own line, since a\f.dat begins with a.
  const std::size_t directory = log.find("Deleted " + path("a") + "\n");
  ASSERT_NE(std::string::npos, file) << log;
  ASSERT_NE(std::string::npos, directory) << log;
  // The file was recorded after its directory, so undoing in reverse order deletes it first and
  // leaves the directory empty enough to remove.
  EXPECT_LT(file, directory);
  EXPECT_EQ(0u, FileTransaction::instance().size());

  // A directory that is no longer empty cannot be removed; the copy still goes.
  ASSERT_TRUE(FileCommands::createPath(path("b")));
  ASSERT_TRUE(FileCommands::waitingCopy(path("src.dat").c_str(), path("copy.dat").c_str(), false));
  // Written directly through POSIX, so the transaction has no step for it and rollback leaves it
  // in place.
  write("b/other", "x");
  testing::internal::CaptureStdout();
  FileTransaction::instance().rollback();
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Failed to delete " + path("b"))) << log;
  EXPECT_FALSE(present("copy.dat"));
  EXPECT_TRUE(present("b/other"));

  // begin forgets the steps.
  ASSERT_TRUE(FileCommands::copy(path("src.dat"), path("kept.dat"), 1));
  FileTransaction::instance().begin();
  FileTransaction::instance().rollback();
  EXPECT_TRUE(present("kept.dat"));
}

TEST_F(FileCommandsTest, EachThreadHasItsOwnTransaction) {
  write("src.dat", "data");
  ASSERT_TRUE(FileCommands::copy(path("src.dat"), path("mine.dat"), 1));
  // The rollback runs on the second thread and may undo that thread's copy only; the step recorded
  // by the main thread must survive it.
  boost::thread other([&] {
    FileCommands::copy(path("src.dat"), path("theirs.dat"), 1);
    FileTransaction::instance().rollback();
  });
  // The checks below need the other thread's rollback to have finished.
  other.join();
  EXPECT_TRUE(present("mine.dat"));
  EXPECT_FALSE(present("theirs.dat"));
  EXPECT_EQ(1u, FileTransaction::instance().size());
}

TEST_F(FileCommandsTest, CheckDestinationFile) {
  write("s.dat", "same content");
  EXPECT_FALSE(FileCommands::checkDestinationFile(path("s.dat").c_str(), path("none.dat").c_str(), 0, false));
  write("same.dat", "same content");
  // The content is 12 bytes long, so 100 lies past its end and still changes nothing.
  for (unsigned offset : {0u, 5u, 100u}) {
    EXPECT_TRUE(FileCommands::checkDestinationFile(path("s.dat").c_str(), path("same.dat").c_str(), offset, false));
  }
  write("other.dat", "other content");
  // The first 12 bytes equal the source and one more follows, so a comparison that stopped at the
  // source's end would wrongly accept this file.
  write("longer.dat", "same content!");
  // With skipCompare true, existence is enough: the differing content is not noticed.
  EXPECT_TRUE(FileCommands::checkDestinationFile(path("s.dat").c_str(), path("other.dat").c_str(), 0, true));
  for (const char* name : {"other.dat", "longer.dat"}) {
    try {
      FileCommands::checkDestinationFile(path("s.dat").c_str(), path(name).c_str(), 0, false);
      // Reached only when nothing was raised; the name tells which of the two files was accepted.
      FAIL() << name;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("Delete or rename this file in order to have a successful move", error.what());
    }
  }
}

TEST_F(FileCommandsTest, CopyFileBase) {
  write("src/f.dat", "payload");
  const VFileName copied = FileCommands::copyFileBase(VFileName(path("src\\f.dat")), VFileName(path("dst\\new\\")), 0, false);
  EXPECT_EQ(path("dst\\new\\f.dat"), copied.GetPath());
  EXPECT_EQ("payload", vault_test::file_contents(posix("dst/new/f.dat")));
  // One step in all, although dst and dst\new had to be made along with the file.
  EXPECT_EQ(1u, FileTransaction::instance().size());
  // Already there and equal: neither copied again nor recorded.
  FileCommands::copyFileBase(VFileName(path("src\\f.dat")), VFileName(path("dst\\new\\")), 0, false);
  EXPECT_EQ(1u, FileTransaction::instance().size());
  try {
    // Here the destination is the source's own directory. The content check after the catch shows
    // that the refusal came before anything was written to the file.
    FileCommands::copyFileBase(VFileName(path("src\\f.dat")), VFileName(path("src\\")), 0, false);
    FAIL() << "copied onto itself";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("point to the same physical directory"));
  }
  EXPECT_EQ("payload", vault_test::file_contents(posix("src/f.dat")));
}

TEST_F(FileCommandsTest, EmptyDirectoryTreesAndMoveCleanUps) {
  vault_test::make_dirs(posix("x/a/b"));
  vault_test::make_dirs(posix("x/c"));
  EXPECT_TRUE(FileCommands::deleteEmptyDirectoryTree(path("x"), true));
  EXPECT_FALSE(present("x"));

  vault_test::make_dirs(posix("y/empty/deeper"));
  write("y/full/file", "f");
  // The result is false because a file was found, yet the empty branch beside it is removed all
  // the same.
  EXPECT_FALSE(FileCommands::deleteEmptyDirectoryTree(path("y\\"), true));
  EXPECT_FALSE(present("y/empty"));
  EXPECT_TRUE(present("y/full/file"));

  write("task/one/a.dat", "a");
  write("task/one/b.dat", "b");
  write("task/two/c.dat", "c");
  FileCommands::VFileNameSet files{VFileName(path("task\\one\\a.dat")), VFileName(path("task\\one\\b.dat")),
                                   VFileName(path("task\\two\\c.dat"))};
  FileCommands::VFileNameSet directories;
  FileCommands::deleteMovedSourceFiles(files, directories);
  EXPECT_TRUE(files.empty());
  // Three files give two directories, because the set keeps the directory shared by a.dat and
  // b.dat once.
  EXPECT_EQ(2u, directories.size());
  FileCommands::deleteMovedSourceDirs(directories);
  EXPECT_TRUE(directories.empty());
  EXPECT_FALSE(present("task/one"));
  EXPECT_FALSE(present("task/two"));
  // Clean-up starts at the gathered directories and does not climb: task is empty by now but was
  // never in the set.
  EXPECT_TRUE(present("task"));
}

TEST_F(FileCommandsTest, DeleteFileRefusesWildcards) {
  write("w/a.dat", "a");
  write("w/b.dat", "b");
  EXPECT_FALSE(FileCommands::deleteFile(path("w\\*.dat")));
  // If expanded, this mask would match both files, so their presence below proves that nothing was
  // deleted.
  EXPECT_FALSE(FileCommands::deleteFile(path("w\\?.dat")));
  EXPECT_TRUE(present("w/a.dat"));
  EXPECT_TRUE(present("w/b.dat"));
  // A read-only file is still deleted by a call that names it exactly.
  readOnly("w\\a.dat");
  EXPECT_TRUE(FileCommands::deleteFile(path("w\\a.dat")));
  EXPECT_TRUE(FileCommands::deleteFile(path("w\\gone.dat")));
  EXPECT_FALSE(present("w/a.dat"));
  EXPECT_TRUE(FileCommands::deleteDirectoryIfEmpty(path("w\\")));  // not empty: left
  EXPECT_TRUE(present("w"));
}

// A folder whose look fails (a damaged block, a FUSE server that cut its
// listing with ENOENT) is neither empty nor "not empty": the delete says it
// failed, and the folder is kept.
TEST_F(FileCommandsTest, DeleteDirectoryIfEmptyFailsWhereItsCheckFailed) {
  vault_test::make_dirs(posix("quiet"));
  // ENOENT is the tricky one: taken at face value it would mean that the directory is gone, which
  // counts as success.
  for (const int err : {EIO, ENOENT}) {
    SCOPED_TRACE(err);
    ASSERT_TRUE(platform::power_loss::fail_listings_of(posix("quiet"), err));
    EXPECT_FALSE(FileCommands::deleteDirectoryIfEmpty(path("quiet\\")));
    // Ends the simulated failure, so that the last deletes after the loop see the real, empty
    // directory.
    platform::power_loss::reset();
    EXPECT_TRUE(present("quiet"));
  }
  EXPECT_TRUE(FileCommands::deleteDirectoryIfEmpty(path("quiet\\")));
  EXPECT_FALSE(present("quiet"));
  EXPECT_TRUE(FileCommands::deleteDirectoryIfEmpty(path("quiet\\")));  // not there: nothing to delete
}

TEST_F(FileCommandsTest, Listings) {
  for (const char* name : {"l/a.dat", "l/b.idx", "l/c.txt", "l/d.dat"}) write(name, "x");
  vault_test::make_dirs(posix("l/sub.dat"));
  // The entry already in the vector shows that the listing appends and does not clear.
  std::vector<std::string> names{"before"};
  FileCommands::getMultiMaskRemoteFileList(path("l"), "*.dat;*.idx", names);
  // Results come mask by mask: the three .dat matches, among them the directory sub.dat, stand
  // before b.idx.
  EXPECT_EQ((std::vector<std::string>{"before", "a.dat", "d.dat", "sub.dat", "b.idx"}), names);
  names.clear();
  // The empty mask after the last semicolon adds nothing, and a directory given with its backslash
  // works like one without.
  FileCommands::getMultiMaskRemoteFileList(path("l\\"), "*.txt;", names);
  EXPECT_EQ((std::vector<std::string>{"c.txt"}), names);

  names.clear();
  EXPECT_TRUE(FileCommands::getFileList(path("l\\"), "*.dat", names));
  EXPECT_EQ((std::vector<std::string>{"a.dat", "d.dat", "sub.dat"}), names);
  std::vector<VFileName> files;
  EXPECT_TRUE(FileCommands::getFileList(path("l\\"), "*.dat", files));
  // The overload for full names leaves out the directory sub.dat, so two of the three matches
  // remain.
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(path("l\\a.dat"), files[0].GetPath());
  EXPECT_EQ(path("l\\d.dat"), files[1].GetPath());

  // No device for a drive that is not there.
  testing::internal::CaptureStdout();
  // Needed because listings append: the three names from above would otherwise fail the emptiness
  // check.
  names.clear();
  EXPECT_TRUE(FileCommands::getFileList("Q:\\none\\", "*.dat", names));
  EXPECT_TRUE(names.empty());
  EXPECT_THROW(FileCommands::getFileList("Q:\\none\\", "*.dat", files), std::runtime_error);
  // Ends the capture; Google Test allows one stdout capture at a time.
  testing::internal::GetCapturedStdout();

  std::string empty;
  EXPECT_THROW(FileCommands::addSlash(empty), std::runtime_error);
  VFileName name("C:\\x");
  FileCommands::addSlash(name);
  EXPECT_EQ("C:\\x\\", name.GetPath());
}

}  // namespace
