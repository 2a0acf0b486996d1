// The task and computer file enumerators over the vault database's online
// area: a task's directories on several locations, filters, one named
// file, listing errors, safeset numbers from names and a computer's own
// files by pattern.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/settings.h"
#include "platform/file_system.h"
#include "platform/path_map.h"
#include "pool/computer_files_enumerator.h"
#include "pool/task_files_enumerator.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::TaskFilesEnumerator;
using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageLocationWrapper;

// A file (or, with a trailing backslash, a directory) at a Windows path.
void make(const std::string& windowsPath) {
  // A failed assertion here leaves only this helper; the calling test is marked as failed but runs
  // on.
  std::string posix;
  ASSERT_TRUE(platform::to_posix_path_of_new(windowsPath, posix)) << windowsPath;
  if (windowsPath.back() == '\\') {
    vault_test::make_dirs(posix);
    return;
  }
  // The parent folders are made first, because opening the stream doesn't create them.
  vault_test::make_dirs(posix.substr(0, posix.rfind('/')));
  std::ofstream(posix) << "x";
}

class FileEnumeratorsTest : public vault_test::PoolDatabaseTest {
 protected:
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so without this test the code
    // below would go on to use a database that isn't there.
    if (IsSkipped()) return;
    const std::uint32_t taskId = vault_test::addVaultTask(*sql, "PC1");
    DatabaseInterfaces::DbInterfaceManager manager;
    // The task is read back by its id, so the tests work with the record as the database holds it.
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(taskId, task));
  }
  // Saves a single group whose locations keep the order of the given paths; the walks below expect
  // their files in that same order.
  void onlineArea(const std::vector<std::string>& paths) {
    std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
    for (const std::string& path : paths) {
      StorageGroupsLocations::StorageLocation location;
      location.path = path;
      location.pathFormattingPolicy = 4;
      online[0].locations.push_back(StorageLocationWrapper(location));
    }
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
  }
  // Every path the walk gives, by the record and by the name alone.
  std::vector<std::string> walk(TaskFilesEnumerator& files) {
    std::vector<std::string> found;
    TaskFilesEnumerator::FileInfo info;
    while (files.getNext(info)) {
      // The path and the raw find record are filled separately, so each step checks that they name
      // the same file.
      EXPECT_EQ(info.path.GetPart(14), info.findData.cFileName);
      found.push_back(info.path.GetPath());
    }
    // The call that returns false must also clear the record, so that a caller can't take the last
    // file for another one.
    EXPECT_EQ("", info.path.GetPath());
    EXPECT_EQ('\0', info.findData.cFileName[0]);
    EXPECT_EQ('\0', info.findData.cAlternateFileName[0]);
    return found;
  }

  DataObjects::TaskDataObject task;
};

TEST_F(FileEnumeratorsTest, WalksTheTaskDirectoriesOfEachLocationByFilter) {
  onlineArea({"C:\\P1\\", "C:\\P2\\", "C:\\P3\\"});
  const std::vector<std::string> dirs = TaskStorageDescriptor::getAllFileLocations(task);
  ASSERT_EQ(3u, dirs.size());
  // Files are made under the first and third locations only, so the walk has to get past the
  // second to reach the third.
  const std::string a = dirs[0], c = dirs[2];  // the second location has no task directory
  for (const char* name : {"00000012.SSI", "X.S01", "notes.log", "Backup-3.log", "plain.txt", "both.dat"}) {
    make(a + name);
  }
  make(c + "both.dat");
  make(c + "00000013.S02");
  make(a + "sub\\");
  make(a + "shown.S05\\");
  // Two directories test the rule for folders: "sub" is expected in no list, while "shown.S05",
  // given the hidden attribute as well, is listed like a file under the filters its name fits.
  ASSERT_TRUE(SetFileAttributesA((a + "shown.S05").c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));

  struct Case {
    Pool::FilesEnumeratorFilter filter;
    std::vector<std::string> expected;
  };
  // Within a location the names are expected in order without regard to case, so "Backup-3.log"
  // comes before "both.dat" and "X.S01" comes last. The locations follow one another and are not
  // merged: the third one's "00000013.S02" comes after the first one's "X.S01".
  const Case cases[] = {
      {Pool::ENUM_ALL,
       {a + "00000012.SSI", a + "Backup-3.log", a + "both.dat", a + "notes.log", a + "plain.txt", a + "shown.S05",
        a + "X.S01", c + "00000013.S02", c + "both.dat"}},
      {Pool::ENUM_LOG, {a + "Backup-3.log", a + "notes.log"}},
      {Pool::ENUM_SAFESET, {a + "00000012.SSI", a + "shown.S05", a + "X.S01", c + "00000013.S02"}},
      {Pool::ENUM_BACKUP_LOG, {a + "Backup-3.log"}},
  };
  TaskFilesEnumerator files;
  for (const Case& each : cases) {
    // The same object is opened again without a close, so each open must start over at the first
    // location.
    files.open(&task, each.filter);
    EXPECT_EQ(each.expected, walk(files)) << each.filter;
    VFileName after;
    EXPECT_FALSE(files.getNext(after));  // stays at the end
  }

  // One name, found in both locations where it is.
  files.open(&task, std::string("BOTH.dat"));
  // The name is asked for as "BOTH.dat" but found without regard to case, and the paths carry the
  // spelling on disk.
  EXPECT_EQ((std::vector<std::string>{a + "both.dat", c + "both.dat"}), walk(files));
  VFileName name;
  files.open(&task, std::string("X.S01"));
  ASSERT_TRUE(files.getNext(name));
  EXPECT_EQ(a + "X.S01", name.GetPath());
  // Another filter forgets the name.
  files.open(&task, Pool::ENUM_BACKUP_LOG);
  EXPECT_EQ(std::vector<std::string>{a + "Backup-3.log"}, walk(files));

  files.close();
  // Reaching the end returns false, but asking a closed enumerator raises, as does one that was
  // never opened.
  EXPECT_EQ("TaskFilesEnumerator not initialized", vault_test::raisedText([&] { files.getNext(name); }));
  TaskFilesEnumerator unopened;
  EXPECT_EQ("TaskFilesEnumerator not initialized", vault_test::raisedText([&] { unopened.getNext(name); }));
}

// A listing that fails for another reason than "no more" or "not found"
// names the directory; the walk stays where it was.
TEST_F(FileEnumeratorsTest, AListingErrorIsRaisedWithTheDirectory) {
  onlineArea({"C:\\P1\\"});
  const std::string a = TaskStorageDescriptor::getAllFileLocations(task).at(0);
  // This file brings the task directory into being, so the error below can only come from the
  // subfolder "missing" in the requested name.
  make(a + "here.log");
  TaskFilesEnumerator files;
  files.open(&task, std::string("missing\\x.log"));
  VFileName name;
  // Error 3 is the Windows code for a path not found. The text names the task directory, not the
  // subfolder that was asked for.
  EXPECT_EQ("FindFile at " + a + " failed with 3", vault_test::raisedText([&] { files.getNext(name); }));
}

TEST_F(FileEnumeratorsTest, AnOnlineAreaWithoutGroupsHasNoFiles) {
  TaskFilesEnumerator files;
  files.open(&task, Pool::ENUM_ALL);
  VFileName name;
  // No online area is saved in this test; opening still works, and the first request already
  // reports the end.
  EXPECT_FALSE(files.getNext(name));
}

TEST_F(FileEnumeratorsTest, SafesetNumbersComeFromTheNameBeforeItsFirstDot) {
  // The digits may carry a sign: "-1" wraps round to 0xFFFFFFFF. 4294967296 is one more than 32
  // bits can hold and is refused, and a name without a dot is read whole.
  struct Case {
    const char* file;
    bool ok;
    std::uint32_t number;
  } const cases[] = {
      {"C:\\P1\\00000012.S01", true, 12},    {"C:\\P1\\00000012.SSI", true, 12}, {"C:\\P1\\7", true, 7},
      {"C:\\P1\\-1.S01", true, 0xFFFFFFFFu}, {"C:\\P1\\+5.S01", true, 5},        {"C:\\P1\\4294967296.S01", false, 99},
      {"C:\\P1\\Backup-12.log", false, 99},  {"C:\\P1\\.S01", false, 99},
  };
  for (const Case& each : cases) {
    // Setting 99 before each call shows that a refused name leaves the caller's number untouched.
    std::uint32_t number = 99;
    EXPECT_EQ(each.ok, TaskFilesEnumerator::getSafesetNumberFromFile(VFileName(each.file), number)) << each.file;
    EXPECT_EQ(each.number, number) << each.file;
  }
  // The message gives the name without its folder, and is expected exactly once for this file.
  EXPECT_EQ(1u, countLogged("Cannot extract safeset number from the file: Backup-12.log, its name is not recognized "
                            "as valid Pool File name"));
}

class ComputerFilesTest : public FileEnumeratorsTest {
 protected:
  // The storage location is set only on the returned object and not written to the database, so
  // each test can change its copy freely.
  DataObjects::ComputerDataObject computer() {
    DataObjects::ComputerDataObject found;
    DatabaseInterfaces::DbInterfaceManager manager;
    EXPECT_TRUE(manager.applicationInterface()->getComputerByID(task.computerId, found));
    found.storageLocation = "C:\\Comp\\";
    found.storageLocationPathPolicy = 4;
    return found;
  }
  // Declaring this overload hides the base class's walk within this fixture, so a task enumerator
  // can't be passed to it here.
  std::vector<std::string> walk(Pool::ComputerFilesEnumerator& files) {
    std::vector<std::string> found;
    VFileName name;
    while (files.getNext(name)) found.push_back(name.GetPath());
    EXPECT_EQ("", name.GetPath());
    return found;
  }
};

TEST_F(ComputerFilesTest, YieldsTheFilesOfTheComputerFolderThatMatchAPattern) {
  DataObjects::ComputerDataObject pc = computer();
  std::string folder = TaskStorageDescriptor::getComputerStorageLocation(pc);
  // The separator is added only where it is missing, because the file names are appended directly.
  if (folder.back() != '\\') folder += '\\';
  for (const char* name : {"agent.qoc", "set.CFG", "other.txt", "x.qocx"}) make(folder + name);
  // This directory's name fits "*.qoc", yet it must not appear in the walk: only files count.
  make(folder + "dir.qoc\\");

  Pool::ComputerFilesEnumerator byDefault;
  // This object is made before the setting is changed below, so it shows the built-in patterns.
  EXPECT_EQ((std::vector<std::string>{"*.qoc", "*.cfg"}), byDefault.patterns());
  byDefault.open(&pc);
  EXPECT_EQ((std::vector<std::string>{folder + "agent.qoc", folder + "set.CFG"}), walk(byDefault));
  // Besides the files, the enumerator gives the computer's tasks; here that is the one added in
  // SetUp.
  ASSERT_EQ(1u, byDefault.tasks().size());
  EXPECT_EQ(task.id, byDefault.tasks()[0].id);

  // The setting's pieces trimmed, an empty one dropped; a given mask as it stands.
  sys_setconfigstr("ComputerFilesExtensionMask", " txt ; ;qocx");
  Pool::ComputerFilesEnumerator bySetting;
  // The text splits into " txt ", " " and "qocx". The blank piece goes, and the others get "*." in
  // front because the setting holds bare extensions.
  EXPECT_EQ((std::vector<std::string>{"*.txt", "*.qocx"}), bySetting.patterns());
  Pool::ComputerFilesEnumerator byMask(" other.* ;; agent.qoc");
  // A mask passed in takes the place of the setting. Its pieces are trimmed too, but get no "*."
  // in front.
  EXPECT_EQ((std::vector<std::string>{"other.*", "agent.qoc"}), byMask.patterns());
  byMask.open(&pc);
  VFileName first;
  ASSERT_TRUE(byMask.getNext(first));
  // The files come in the order of their names and not of the patterns: "agent.qoc" is first
  // although its pattern is second.
  EXPECT_EQ(folder + "agent.qoc", first.GetPath());
  // A copy made mid-search starts a search of its own.
  Pool::ComputerFilesEnumerator copy(byMask);
  EXPECT_EQ((std::vector<std::string>{folder + "agent.qoc", folder + "other.txt"}), walk(copy));
  // The original goes on after "agent.qoc", so the copy's complete walk hasn't moved its position.
  EXPECT_EQ(std::vector<std::string>{folder + "other.txt"}, walk(byMask));

  // No storage location: nothing. Not open: raised.
  pc.storageLocation.clear();
  byDefault.open(&pc);
  EXPECT_TRUE(walk(byDefault).empty());
  byDefault.close();
  VFileName name;
  EXPECT_EQ("ComputerFilesEnumerator not initialized", vault_test::raisedText([&] { byDefault.getNext(name); }));
}

}  // namespace
