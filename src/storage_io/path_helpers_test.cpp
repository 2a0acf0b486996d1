/*
 * Exercises the path text functions on plain strings, and sys_delete, sys_rename, DeleteDir and
 * forEachMatch on real files. The file tests share the PathFiles fixture, which makes the folders
 * T and Logs on a drive C kept below the test root and registers the logical name QO_LOGS for
 * C:\Logs. They prepare and check files by POSIX path but hand the tested functions Windows or
 * logical paths, so the translation between the two is under test as well. Return codes are
 * checked together with what is left on disk, since a failing call may still have deleted
 * something.
 */
#include "storage_io/path_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/file_name.h"
#include "foundation/settings.h"
#include "platform/file_types.h"
#include "platform/power_loss.h"
#include "platform/registry.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_error.h"
#include "storage_io/qo_helpers.h"
#include "tests/support/file_contents.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Tokens = std::vector<std::string>;

// The removal has no exception for a drive root: "C:\" becomes "C:". Of two backslashes at the end
// one goes and the other stays.
TEST(PathTexts, SlashesJoinsAndDirectories) {
  struct Case {
    const char* text;
    const char* added;
    const char* removed;
  };
  const Case cases[] = {
      {"C:\\dir\\", "C:\\dir\\", "C:\\dir"},
      {"C:\\dir", "C:\\dir\\", "C:\\dir"},
      {"", "\\", ""},
      {"C:\\", "C:\\", "C:"},
      {"\\\\", "\\\\", "\\"},
  };
  for (const Case& c : cases) {
    std::string added = c.text, removed = c.text;
    AddTrailingSlash(added);
    RemoveTrailingSlash(removed);
    EXPECT_EQ(c.added, added) << c.text;
    EXPECT_EQ(c.removed, removed) << c.text;
  }
  EXPECT_EQ("C:\\dir\\file.txt", std::string("C:\\dir") / "file.txt");
  EXPECT_EQ("C:\\dir\\file.txt", std::string("C:\\dir\\") / std::string("file.txt"));
  EXPECT_EQ("\\x", std::string() / "x");
  // The /= operator returns its left side, so the chained joins work on the same string: "C:\a"
  // becomes "C:\a\b" and then "C:\a\b\c.txt".
  std::string left = "C:\\a";
  (left /= "b") /= std::string("c.txt");
  EXPECT_EQ("C:\\a\\b\\c.txt", left);

  EXPECT_EQ("C:\\a\\", GetFileDir("C:\\a\\b.txt"));
  EXPECT_EQ("", GetFileDir("b.txt"));
  EXPECT_EQ("", GetFileDir(""));
  EXPECT_EQ("\\", GetFileDir("\\"));

  EXPECT_TRUE(IsDir(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(IsDir(FILE_ATTRIBUTE_NORMAL));
}

// With skipping on, a text of nothing but separators gives no token at all, while an empty text
// still gives one empty token. A caller that takes the first token must allow for the first case.
TEST(PathTexts, Tokenize) {
  struct Case {
    const char* text;
    const char* separators;
    bool skip;
    Tokens expected;
  };
  const Case cases[] = {
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"", ",", false, {""}},
      {"", ",", true, {""}},
      {",a;b,", ",;", false, {"", "a", "b", ""}},
      {",;a;;b,", ",;", true, {"a", "b"}},
      {"abc", ",", true, {"abc"}},
      {",,,", ",", true, {}},
      {"a b\tc", " \t", false, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, tokenize(c.text, c.separators, c.skip)) << '"' << c.text << "\" skip " << c.skip;
  }
}

TEST(PathTexts, SpecialBackupObjects) {
  struct Case {
    const char* name;
    bool object;
    const char* path;  // the object's path; "untouched" when none is given
  };
  const Case cases[] = {
      {"$BIN$:\\", true, "untouched"},
      {"$BIN$:\\first\\second\\f.txt", true, "first"},
      {"$bin$:\\first\\f.txt", false, nullptr},
      {"$exch$:\\Store\\f", false, nullptr},
      {"$EXCHMAPI$:\\Mailbox\\Folder\\item", true, "Mailbox"},
      {"$EXCH$:\\Store\\f", true, "Store"},
      {"$EXCH$:\\*.*", true, ""},
      {"$EXCH$:\\name.edb", true, "name.edb"},
      {"$SYSST$:\\x", true, "untouched"},  // a file name is no level
      {"$SYSST$:\\x\\y", true, "x"},
      {"$NDS$:\\tree\\x", true, "tree"},
      {"C:\\$BIN$\\x", false, nullptr},
  };
  for (const Case& c : cases) {
    VFileName name(c.name);
    // The marker text shows whether IsObject wrote to its outputs. "$BIN$:\" and "$SYSST$:\x" are
    // objects but have no directory level, so the path keeps its old value, whereas "$EXCH$:\*.*"
    // sets it to an empty text and "$EXCH$:\name.edb" to the file name.
    std::string device = "untouched", path = "untouched";
    EXPECT_EQ(c.object, IsObject(name, &device, &path)) << c.name;
    // The rows that are no objects hold a null path, which must not be compared with a
    // std::string, so the path column is read in this branch alone.
    if (c.object) {
      EXPECT_EQ(name.GetPart(NAM_CODE_VOLUMEPART), device) << c.name;
      EXPECT_EQ(c.path, path) << c.name;
    } else {
      EXPECT_EQ("untouched", device) << c.name;
      EXPECT_EQ("untouched", path) << c.name;
    }
  }
  VFileName bin("$BIN$:\\a\\b");
  EXPECT_TRUE(IsObject(bin));
}

TEST(PathTexts, RebaseAndStripRoundTrip) {
  struct Case {
    const char* base;
    const char* inner;
    const char* rebased;
  };
  const Case cases[] = {
      {"E:\\Disk\\tape.dat", "C:\\data\\sub\\report.txt", "E:\\Disk\\C\\data\\sub\\report.txt"},
      {"E:\\Disk\\x\\y", "D:\\f.txt", "E:\\Disk\\D\\f.txt"},
  };
  for (const Case& c : cases) {
    const std::string rebased = rebasePath(c.base, c.inner);
    EXPECT_EQ(c.rebased, rebased) << c.inner;
    // The two are compared as VFileName objects and not as raw text. In the first row "Disk" is
    // the level that stays, "tape.dat" is dropped, and "C" becomes the level from which the device
    // is rebuilt.
    EXPECT_EQ(VFileName(c.inner), VFileName(stripPathRoot(rebased.c_str()))) << rebased;
  }
  EXPECT_EQ("", stripPathRoot("E:\\Disk\\.\\f.txt"));
}

// An inner path taken from stored data cannot leave the base's first level.
TEST(PathTexts, ObjectStoragePatternsAndMatchesBack) {
  const std::pair<const char*, const char*> patterns[] = {
      {"$BIN$:\\set\\C\\data\\*.dat", "C:\\data\\*.dat"},
      {"$SYSST$:\\reg\\D\\*.*", "D:\\*.*"},
      {"$BIN$:\\set\\*.dat", ""},  // no storage device level
      {"C:\\set\\C\\*.dat", ""},     // no special object
  };
  for (const auto& [pattern, storage] : patterns) EXPECT_EQ(storage, objectStoragePattern(pattern)) << pattern;
  // Only "$BIN$" and "set" come from the pattern; the rest is built from the found path. The
  // pattern's "." level therefore does not show up, and the "sub" level, which the pattern lacks,
  // does.
  EXPECT_EQ("$BIN$:\\set\\C\\data\\sub\\x.dat", objectNameOfMatch("$BIN$:\\set\\C\\data\\.\\*.dat", "C:\\data\\sub\\x.dat"));
  EXPECT_EQ("$SYSST$:\\reg\\D\\f", objectNameOfMatch("$SYSST$:\\reg\\D\\*.*", "D:\\f"));
}

// The check goes by component and not by where the path would end up: "C:\.\f" climbs nowhere and
// "C:\a\.." stays on its drive, yet both are refused.
TEST(PathTexts, RebaseRefusesClimbingNames) {
  for (const char* inner : {"C:\\..\\..\\etc\\passwd", "C:\\a\\..\\..\\b", "C:\\.\\f", "C:\\a\\.."}) {
    EXPECT_THROW(rebasePath("E:\\Disk\\tape.dat", inner), std::invalid_argument) << inner;
  }
}

// Gives the file tests their folders, the logical name and helpers that take paths relative to
// drive C with forward slashes.
class PathFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix("T"));
    const std::string logs = "C:\\Logs";
    // The length passed for a REG_SZ value counts the terminating null, hence the size plus one.
    ASSERT_EQ(1, _WriteRegVal("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals", "QO_LOGS", REG_SZ,
                              reinterpret_cast<const unsigned char*>(logs.c_str()),
                              static_cast<std::uint32_t>(logs.size() + 1)));
    vault_test::make_dirs(posix("Logs"));
  }

  // "T/old.dat" becomes the host path of the file the tested functions know as "C:\T\old.dat".
  static std::string posix(const std::string& relative) { return vault_test::root() + "/drives/c/" + relative; }
  static void write(const std::string& relative, const std::string& text) {
    vault_test::write_file(posix(relative), text);
  }
  static bool exists(const std::string& relative) {
    struct stat st;
    // lstat does not follow links, so an entry of whatever kind counts as existing, even a link
    // whose target is gone.
    return ::lstat(posix(relative).c_str(), &st) == 0;
  }
  static std::string read(const std::string& relative) { return vault_test::file_contents(posix(relative)); }
  // A failed ASSERT leaves this helper but not the test that called it; the test then runs on with
  // a file that is not read-only.
  static void readOnly(const char* path) {
    FileServices services;
    ASSERT_TRUE(services.__SetFileAttributes(path, FILE_ATTRIBUTE_READONLY));
  }

  vault_test::SkippedSleeps sleeps;  // the retry rules wait before giving up on a full directory
};

TEST_F(PathFiles, DeleteByPattern) {
  write("Logs/a.tmp", "a");
  write("Logs/b.tmp", "b");
  write("Logs/keep.log", "k");
  readOnly("C:\\Logs\\b.tmp");
  // b.tmp is read-only and must go all the same, without turning the result into -1.
  EXPECT_EQ(1, sys_delete("QO_LOGS:\\*.tmp"));
  EXPECT_FALSE(exists("Logs/a.tmp"));
  EXPECT_FALSE(exists("Logs/b.tmp"));
  EXPECT_TRUE(exists("Logs/keep.log"));
  EXPECT_EQ(0, sys_delete("QO_LOGS:\\*.tmp"));
  // A folder that does not exist counts as nothing matched, not as a failure.
  EXPECT_EQ(0, sys_delete("C:\\Nowhere\\*.tmp"));

  // Empty directories go, full ones fail the call, nothing is descended into.
  vault_test::make_dirs(posix("T/empty"));
  write("T/full/x", "x");
  EXPECT_EQ(1, sys_delete("C:\\T\\empty"));
  EXPECT_FALSE(exists("T/empty"));
  EXPECT_EQ(-1, sys_delete("C:\\T\\full"));
  EXPECT_TRUE(exists("T/full/x"));
}

TEST_F(PathFiles, RenameReplacesInOneStep) {
  write("T/old.dat", "new contents");
  write("T/target.dat", "old contents");
  readOnly("C:\\T\\target.dat");
  // The new name is the first argument: old.dat moves onto target.dat, whose read-only attribute
  // must not stop the replacement.
  EXPECT_EQ(1, sys_rename("C:\\T\\target.dat", "C:\\T\\old.dat"));
  EXPECT_FALSE(exists("T/old.dat"));
  EXPECT_EQ("new contents", read("T/target.dat"));

  // A destination that is not there is no failure to report.
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, sys_rename("C:\\T\\fresh.dat", "C:\\T\\target.dat"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Moves the file back, because the checks below expect the contents under target.dat again.
  EXPECT_EQ(1, sys_rename("C:\\T\\target.dat", "C:\\T\\fresh.dat"));

  // Names that differ only in case: nothing to do.
  EXPECT_EQ(1, sys_rename("C:\\T\\TARGET.DAT", "c:\\t\\target.dat"));
  // Both names mean one file here, so clearing the destination first would have destroyed the only
  // copy.
  EXPECT_EQ("new contents", read("T/target.dat"));

  // Through logical names; an empty directory in the way is replaced.
  write("Logs/run.log", "log");
  vault_test::make_dirs(posix("Logs/run.old"));
  EXPECT_EQ(1, sys_rename("QO_LOGS:\\run.old", "QO_LOGS:\\run.log"));
  EXPECT_EQ("log", read("Logs/run.old"));
}

// A move that fails leaves the destination as it was.
TEST_F(PathFiles, FailedRenameKeepsTheDestination) {
  write("T/target.dat", "precious");
  EXPECT_EQ(-1, sys_rename("C:\\T\\target.dat", "C:\\T\\missing.dat"));
  EXPECT_EQ("precious", read("T/target.dat"));

  write("T/dir/inside", "i");
  write("T/src.dat", "s");
  // The destination is a directory that is not empty. Unlike the empty run.old in the test above
  // it must not be replaced, and the source has to stay too.
  EXPECT_EQ(-1, sys_rename("C:\\T\\dir", "C:\\T\\src.dat"));
  EXPECT_EQ("i", read("T/dir/inside"));
  EXPECT_EQ("s", read("T/src.dat"));

  // A pattern names no destination: nothing it matches is deleted.
  write("T/a.log", "a");
  EXPECT_EQ(-1, sys_rename("C:\\T\\*.log", "C:\\T\\src.dat"));
  EXPECT_EQ("a", read("T/a.log"));
  EXPECT_EQ("s", read("T/src.dat"));
}

// A read-only file and an empty directory are destinations that have to be made replaceable before
// a move. The move itself is set to fail, so afterwards the attribute and the directory must both
// be there as before.
TEST_F(PathFiles, FailedMoveRestoresWhatItCleared) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
  FileServices mode(VaultStorageApi::FileServicesModeErrorTest);
  sys_setconfigstr("ErrorTestFailures", "MoveFileEx=112");  // disk full

  write("T/src.dat", "s");
  write("T/target.dat", "precious");
  readOnly("C:\\T\\target.dat");
  vault_test::make_dirs(posix("T/emptydir"));
  EXPECT_EQ(-1, sys_rename("C:\\T\\target.dat", "C:\\T\\src.dat"));
  EXPECT_EQ(-1, sys_rename("C:\\T\\emptydir", "C:\\T\\src.dat"));
  EXPECT_EQ("precious", read("T/target.dat"));
  // The comparison is for equality, so the attributes must be read-only and nothing more.
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY, FileServices().__GetFileAttributes("C:\\T\\target.dat"));
  EXPECT_TRUE(qo_PathExists("C:\\T\\emptydir"));
  EXPECT_EQ("s", read("T/src.dat"));
}

TEST_F(PathFiles, DeleteTree) {
  write("T/tree/a.txt", "a");
  write("T/tree/sub/b.txt", "b");
  write("T/tree/sub/deeper/c.txt", "c");
  vault_test::make_dirs(posix("T/tree/sub/emptydir"));
  readOnly("C:\\T\\tree\\sub\\b.txt");
  // Covers three levels, an empty subdirectory and a read-only file in one call; the top directory
  // itself stays, as the next two checks show.
  EXPECT_EQ(1, DeleteDir("C:\\T\\tree", 1));
  EXPECT_TRUE(qo_PathExists("C:\\T\\tree"));
  EXPECT_TRUE(qo_PathEmpty("C:\\T\\tree"));

  // Flag 0: the files go, a subdirectory keeps the directory.
  write("T/flat/a.txt", "a");
  write("T/flat/sub/b.txt", "b");
  // The trailing backslash is accepted. The result is 0 because "sub" keeps the directory from
  // being removed, yet a.txt is already gone: a failed call may have deleted files.
  EXPECT_EQ(0, DeleteDir("C:\\T\\flat\\", 0));
  EXPECT_FALSE(exists("T/flat/a.txt"));
  EXPECT_TRUE(exists("T/flat/sub/b.txt"));

  write("T/plain/a.txt", "a");
  EXPECT_EQ(1, DeleteDir("C:\\T\\plain", 0));
  EXPECT_FALSE(exists("T/plain"));
  vault_test::make_dirs(posix("T/bare"));
  EXPECT_EQ(1, DeleteDir("C:\\T\\bare", 0));
  EXPECT_FALSE(exists("T/bare"));

  // An empty path counts as a directory that does not exist and so as success.
  EXPECT_EQ(1, DeleteDir("", 1));
  EXPECT_EQ(1, DeleteDir("C:\\T\\gone", 0));  // nothing there to delete
}

// A directory that cannot be listed is not reported deleted.
TEST_F(PathFiles, UnlistableDirectoryFails) {
  write("T/file.txt", "f");
  EXPECT_EQ(0, DeleteDir("C:\\T\\file.txt", 0));
  EXPECT_EQ(0, DeleteDir("C:\\T\\file.txt", 1));
  EXPECT_TRUE(exists("T/file.txt"));
}

// A listed name holding a separator would address a file outside the
// directory: it is neither joined nor deleted.
TEST_F(PathFiles, ListedNamesStayInsideTheirDirectory) {
  write("T/victim.txt", "v");
  // A backslash is an ordinary character in a POSIX file name, so this makes one file inside walk
  // named "..\victim.txt". Joined to "C:\T\walk" the name would read "C:\T\walk\..\victim.txt",
  // which is the victim one level up.
  write("T/walk/..\\victim.txt", "trap");
  write("T/walk/ok.txt", "o");
  // The odd name is passed over without counting as a failure, so deleting ok.txt is enough for a
  // 1.
  EXPECT_EQ(1, sys_delete("C:\\T\\walk\\*"));
  EXPECT_FALSE(exists("T/walk/ok.txt"));
  EXPECT_TRUE(exists("T/victim.txt"));
  // Here the entry that stays behind does count: the tree is not empty and the directory cannot be
  // removed, so both forms answer 0.
  EXPECT_EQ(0, DeleteDir("C:\\T\\walk", 1));
  EXPECT_EQ(0, DeleteDir("C:\\T\\walk", 0));
  EXPECT_EQ("v", read("T/victim.txt"));
}

TEST_F(PathFiles, PathExistsAndEmpty) {
  write("T/d/f.txt", "f");
  vault_test::make_dirs(posix("T/e"));
  EXPECT_TRUE(qo_PathExists("C:\\T\\d"));
  EXPECT_FALSE(qo_PathEmpty("C:\\T\\d"));
  EXPECT_TRUE(qo_PathExists("C:\\T\\e"));
  EXPECT_TRUE(qo_PathEmpty("C:\\T\\e"));
  EXPECT_FALSE(qo_PathExists("C:\\T\\d\\f.txt"));
  // A false answer does not prove that something is inside: for a file both questions are answered
  // with false.
  EXPECT_FALSE(qo_PathEmpty("C:\\T\\d\\f.txt"));
  EXPECT_FALSE(qo_PathExists("C:\\T\\none"));
  EXPECT_FALSE(qo_PathExists(nullptr));
}

// The names forEachMatch hands out for `pattern`, or the error it raised.
std::vector<std::string> matchesOf(const std::string& pattern, DWORD& error) {
  std::vector<std::string> names;
  error = ERROR_SUCCESS;
  try {
    forEachMatch(pattern, FindExInfoStandard, [&names](const WIN32_FIND_DATAA& found) {
      names.push_back(found.cFileName);
      return true;
    });
  } catch (const FileServicesError& e) {
    error = e.getLastError();
  }
  return names;
}

// A listing a file system cuts part-way (a FUSE server answering ENOENT
// after a few entries) and an entry whose path is past what a look takes
// are failures, never a folder with fewer files or none.
TEST_F(PathFiles, AListingCutShortOrAnEntryThatCannotBeLookedAtFailsTheMatch) {
  for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat", "e.dat", "f.dat"}) {
    write(std::string("T/six/") + name, "x");
  }
  DWORD error = ERROR_SUCCESS;
  platform::power_loss::fail_listings_after(4, ENOENT);  // ".", ".." and two names
  // Two names were read before the cut, yet the callback must see neither. The ENOENT must also
  // not pass for a folder without matches, so an I/O error is expected in its place.
  EXPECT_EQ(std::vector<std::string>(), matchesOf("C:\\T\\six\\*.dat", error));
  platform::power_loss::reset();
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), error);
  // The same folder read without the induced failure gives all six names, so the files were there
  // during the cut listing.
  EXPECT_EQ(6u, matchesOf("C:\\T\\six\\*.dat", error).size());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error);

  // A folder whose path is just short of PATH_MAX, holding a name that
  // takes the path past it.
  std::string relative = "T/deep";
  std::string windows = "C:\\T\\deep";
  // Adds components of at most 200 characters, within the usual limit of 255 for one name. The
  // condition keeps the subtraction above zero, and with the separator the path ends at 3950 or
  // 3951 characters.
  while (posix(relative).size() < 3950) {
    const std::string part(std::min<std::size_t>(200, 3950 - posix(relative).size()), 'p');
    relative += "/" + part;
    windows += "\\" + part;
  }
  vault_test::make_dirs(posix(relative));
  const int folder = ::open(posix(relative).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // The name has 254 characters, so it is valid by itself, but 3950 + 1 + 254 = 4205 is past a
  // PATH_MAX of 4096.
  const std::string name = "long" + std::string(250, 'n');
  // Opening relative to the folder's descriptor passes only the short name to the system; a call
  // with the full path would be refused as too long.
  const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(folder);
  EXPECT_EQ(std::vector<std::string>(), matchesOf(windows + "\\long*", error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), error);
}

}  // namespace
