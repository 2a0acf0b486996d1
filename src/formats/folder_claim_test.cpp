#include "formats/folder_claim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/mount_lock.h"
#include "platform/case_blind.h"
#include "platform/power_loss.h"
#include "storage_io/index_file_base.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/task_folder_files.h"

namespace Pool {
namespace {

namespace folder = vault_test::task_folder;
namespace power_loss = platform::power_loss;

const char kLeftGuid[] = "5b0c2b4e-0000-4000-8000-0000000000a1";
const char kToken[] = "0123456789ABCDEF0123456789ABCDEF";
const char kFolder[] = "C:\\Sync\\T\\";

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class FolderClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(folder::posix(""));
    task = vault_test::useMemorySynchTask(folder::kDir);
  }
  void TearDown() override {
    power_loss::reset();
    vault_test::MemoryTaskDatabase::remove();
  }

  // A marker of the task `guid` naming each of `named` as it lies now.
  static void mark(const std::string& guid, const std::vector<std::string>& named) {
    MountMarker marker;
    marker.taskGuid = guid;
    marker.computerId = 7;
    marker.token = kToken;
    for (const std::string& name : named) marker.files.push_back({name, *CopiedFile::of(folder::path(name))});
    folder::put(MountMarker::FILE_NAME, marker.text());
  }
  FolderClaim claim() {
    DatabaseInterfaces::DbInterfaceManager manager;
    return FolderClaim(kFolder, *manager.administratorInterface());
  }

  DataObjects::TaskDataObject task;
};

// Only the set and its cached copies hold a set.
TEST_F(FolderClaimTest, TaskFilesAreTheSetItsCachedCopiesIndexFilesAndHiddenCopies) {
  const std::string hidden = MountMarker::temporaryName(kToken, "a.sec");
  const std::string longHidden = MountMarker::temporaryName(kToken, std::string(240, 'n') + ".sec");
  for (const std::string& name :
       {std::string("synch.dat"), std::string("SYNCH.MIR"), std::string("a.sec"), std::string("B.SEC"), hidden,
        longHidden, std::string("synch.dat.vba-cached.7"), std::string("Synch.Mir.VBA-Cached.12")}) {
    EXPECT_TRUE(isTaskFileName(name)) << name;
    EXPECT_EQ(platform::fold_case(name).compare(0, 5, "synch") == 0, holdsSynchSet(name)) << name;
    folder::put(name, "x");
  }
  for (const std::string& name :
       {std::string("mount.mark"), std::string("synch.dat.new"), std::string("synch.dat.vba-cached"),
        std::string("synch.dat.vba-cached.0"), std::string("synch.dat.vba-cached.x"), std::string("synch.dat.vba-bak"),
        std::string("pool.dat.vba-cached.7"), std::string("synch.datvba-cached.7"), std::string("a.sec.part")}) {
    EXPECT_FALSE(isTaskFileName(name)) << name;
    EXPECT_FALSE(holdsSynchSet(name)) << name;
    folder::put(name, "x");
  }
  vault_test::make_dirs(folder::posix("folder.sec"));
  EXPECT_EQ(sorted({"synch.dat", "SYNCH.MIR", "a.sec", "B.SEC", hidden, longHidden, "synch.dat.vba-cached.7",
                    "Synch.Mir.VBA-Cached.12"}),
            sorted(taskFilesIn(folder::kDir)));
}

// A task transaction's files: its log (and the log kept when it could not
// be read), and its working copies of task files, the file's whole name and
// the transaction's id, also while a save writes them.
TEST_F(FolderClaimTest, TransactionFilesAreItsLogAndItsWorkingCopiesOfTaskFiles) {
  for (const std::string& name :
       {std::string("Crellow.exe.config"), std::string("crellow.exe.config.CORRUPTED"),
        std::string("synch.dat0A1B2C3D"), std::string("SYNCH.MIR0a1b2c3d"), std::string("synch.dat0A1B2C3D.new"),
        std::string("synch.mir0A1B2C3D.old"), std::string("00000001.sec89ABCDEF")}) {
    EXPECT_TRUE(isTransactionFileName(name)) << name;
    EXPECT_FALSE(isTaskFileName(name)) << name;
    folder::put(name, "x");
  }
  for (const std::string& name :
       {std::string("synch.dat"), std::string("synch.dat.new"), std::string("synch.dat0A1B2C3"),
        std::string("synch.dat0A1B2C3G"), std::string("pool.dat0A1B2C3D"), std::string("0A1B2C3D"),
        std::string("synch.dat0A1B2C3D.part"), std::string("mount.mark"),
        std::string("synch.dat.vba-cached.700000000")}) {
    EXPECT_FALSE(isTransactionFileName(name)) << name;
    folder::put(name, "x");
  }
  vault_test::make_dirs(folder::posix("synch.datFFFFFFFF"));
  EXPECT_EQ(sorted({"Crellow.exe.config", "crellow.exe.config.CORRUPTED", "synch.dat0A1B2C3D", "SYNCH.MIR0a1b2c3d",
                    "synch.dat0A1B2C3D.new", "synch.mir0A1B2C3D.old", "00000001.sec89ABCDEF"}),
            sorted(transactionFilesIn(folder::kDir)));
}

// A marker of no task of the vault and no live mount proves its hidden
// copies and the files it names as it names them; what changed since, or
// was never its own, is another task's and stays. Its clearing is on disk
// when it returns.
TEST_F(FolderClaimTest, AnAbandonedMarkerProvesItsOwnFilesAndClearsThemDurably) {
  for (const char* name : {"synch.dat", "synch.mir", "a.sec", "changed.sec"}) folder::put(name, name);
  mark(kLeftGuid, {"synch.dat", "synch.mir", "a.sec", "changed.sec"});
  folder::put("changed.sec", "written since");
  const std::string hidden = MountMarker::temporaryName(kToken, "b.sec");
  const std::string othersHidden = MountMarker::temporaryName(std::string(32, 'E'), "b.sec");
  for (const std::string& name : {hidden, othersHidden, std::string("other.sec")}) folder::put(name, "x");
  const FolderClaim found = claim();
  ASSERT_TRUE(found.marker());
  EXPECT_FALSE(found.held());
  EXPECT_EQ(sorted({"synch.dat", "synch.mir", "a.sec", hidden}), sorted(found.proven()));
  EXPECT_EQ(sorted({"changed.sec", othersHidden, "other.sec"}), sorted(found.others()));
  EXPECT_EQ("The synchronisation folder C:\\Sync\\T\\ holds " + found.others().front() +
                " of another task: task Moved cannot be mounted there. The folder is that task's: mount task Moved "
                "under another computer, or, if that task is no longer wanted, delete it from the vault with its "
                "files and mount again",
            vault_test::raisedText([&] { found.refuseMount("Moved"); }));

  power_loss::start();
  found.clear();
  power_loss::cut();
  for (const std::string& name : {std::string("synch.dat"), std::string("synch.mir"), std::string("a.sec"), hidden,
                                  std::string(MountMarker::FILE_NAME)}) {
    EXPECT_FALSE(folder::exists(name)) << name;
  }
  for (const std::string& name : {std::string("changed.sec"), othersHidden, std::string("other.sec")}) {
    EXPECT_TRUE(folder::exists(name)) << name;
  }
}

// A marker in a folder that cannot be looked at (a FUSE or network mount
// whose server is gone) is no marker that is not there: reading it raises,
// naming the link error, and removing it removes nothing.
TEST_F(FolderClaimTest, AMarkerThatCannotBeLookedAtIsNoMissingMarker) {
  mark(kLeftGuid, {});
  ASSERT_TRUE(power_loss::fail_looks_of(folder::posix(""), ENOTCONN));
  for (const std::string& raised : {vault_test::raisedText([] { readMountMarker(kFolder); }),
                                    vault_test::raisedText([] { removeOwnMountMarker(kFolder, kToken); })}) {
    EXPECT_EQ(0u, raised.rfind("The mount marker C:\\Sync\\T\\", 0)) << raised;
    EXPECT_NE(std::string::npos, raised.find("err = " + std::to_string(ENOTCONN))) << raised;
  }
  power_loss::reset();
  EXPECT_TRUE(readMountMarker(kFolder));
}

// A marker of a task the vault holds, or of a mount under way in another
// process, keeps the folder that mount's: nothing is proven, nothing goes.
TEST_F(FolderClaimTest, AMarkerOfATaskOfTheVaultOrOfALiveMountKeepsTheFolder) {
  folder::put("synch.dat", "dat");
  folder::put("synch.mir", "mir");
  mark(task.guid, {"synch.dat", "synch.mir"});
  FolderClaim found = claim();
  EXPECT_TRUE(found.held());
  EXPECT_TRUE(found.proven().empty());
  EXPECT_EQ(
      "Another mount of task Moved is under way or unfinished: C:\\Sync\\T\\ holds the marker of its mount of "
      "task " +
          task.guid,
      vault_test::raisedText([&] { found.refuseMount("Moved"); }));
  // However the marker spells the GUID, the vault is asked by its one spelling.
  std::string braced = "{" + task.guid + "}";
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mark(braced, {"synch.dat", "synch.mir"});
  EXPECT_TRUE(claim().held());

  mark(kLeftGuid, {"synch.dat", "synch.mir"});
  EXPECT_FALSE(claim().held());
  vault_test::ForkedChild mount([](vault_test::ForkedChild& self) {
    MountLock lock(kLeftGuid);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(mount.await_ready());
  found = claim();
  EXPECT_TRUE(found.held());
  EXPECT_EQ(sorted({"synch.dat", "synch.mir"}), sorted(found.others()));
  mount.go();
  EXPECT_EQ(0, mount.wait());
}

// The set of a task that the vault deleted by its rows (its folder's files
// staying) is left() to a mount of that task's GUID: the synchronisation
// files and snapshot copies all name it, the rest are secondary index
// files, and the vault holds no task of it. Anything else stays others(),
// refusing the mount; no file is judged left for a mount of another GUID.
// The left files' clearing is on disk when it returns.
TEST_F(FolderClaimTest, TheSetOfADeletedTaskIsLeftOnlyToAMountOfItsGuid) {
  const std::string otherGuid = "5b0c2b4e-0000-4000-8000-0000000000a2";
  const auto set = [](const std::string& guid) {
    vault_test::writeSynchFiles(folder::kDir, {});
    for (const char* name : {"synch.dat", "synch.mir"}) {
      IndexFileBase::changeCommitedFileTaskGuid(VFileName(folder::path(name)), guid);
    }
  };
  const struct {
    const char* what;
    std::function<void()> make;
    std::string mounted;
    bool left;
  } cases[] = {
      {"its set, a snapshot copy and an index file",
       [&] {
         set(kLeftGuid);
         folder::put("synch.dat.vba-cached.3", folder::text("synch.dat"));
         folder::put("a.sec", "a");
       },
       kLeftGuid, true},
      {"its set, braced and in capitals", [&] { set("{5B0C2B4E-0000-4000-8000-0000000000A1}"); }, kLeftGuid, true},
      {"its set, met by a mount of another GUID", [&] { set(kLeftGuid); }, otherGuid, false},
      {"synch.mir of another task beside it",
       [&] {
         set(kLeftGuid);
         IndexFileBase::changeCommitedFileTaskGuid(VFileName(folder::path("synch.mir")), otherGuid);
       },
       kLeftGuid, false},
      {"a hidden copy of a mount beside it",
       [&] {
         set(kLeftGuid);
         folder::put(MountMarker::temporaryName(kToken, "a.sec"), "a");
       },
       kLeftGuid, false},
      {"synch.dat unreadable",
       [&] {
         set(kLeftGuid);
         folder::put("synch.dat", "x");
       },
       kLeftGuid, false},
      {"index files alone", [&] { folder::put("a.sec", "a"); }, kLeftGuid, false},
      {"the set of a task the vault holds", [&] { set(task.guid); }, task.guid, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    for (const std::string& name : taskFilesIn(folder::kDir)) ::unlink(folder::posix(name).c_str());
    each.make();
    const std::vector<std::string> files = taskFilesIn(folder::kDir);
    DatabaseInterfaces::DbInterfaceManager manager;
    const FolderClaim found(kFolder, *manager.administratorInterface(), each.mounted);
    EXPECT_EQ(sorted(each.left ? files : std::vector<std::string>()), sorted(found.left()));
    EXPECT_EQ(sorted(each.left ? std::vector<std::string>() : files), sorted(found.others()));
    EXPECT_EQ(each.left, vault_test::raisedText([&] { found.refuseMount("Moved"); }).empty());
    power_loss::start();
    found.clearLeft("before task Moved is mounted there");
    power_loss::cut();
    for (const std::string& name : files) EXPECT_EQ(!each.left, folder::exists(name)) << name;
  }
}

// A marker that cannot be parsed proves nothing and refuses the claim; the
// run whose token it holds still removes it, and no other run does.
TEST_F(FolderClaimTest, AMarkerThatCannotBeParsedGoesOnlyWithItsOwnRun) {
  MountMarker twins;
  twins.taskGuid = kLeftGuid;
  twins.token = kToken;
  twins.files = {{"synch.dat", {}}, {"synch.mir", {}}, {"a.sec", {}}, {"A.sec", {}}};
  folder::put(MountMarker::FILE_NAME, twins.text());
  EXPECT_EQ("The mount marker mount.mark is damaged", vault_test::raisedText([&] { claim(); }));
  EXPECT_FALSE(removeOwnMountMarker(kFolder, std::string(32, 'E')));
  EXPECT_TRUE(folder::exists(MountMarker::FILE_NAME));
  power_loss::start();
  EXPECT_TRUE(removeOwnMountMarker(kFolder, kToken));
  power_loss::cut();
  EXPECT_FALSE(folder::exists(MountMarker::FILE_NAME));
  EXPECT_FALSE(removeOwnMountMarker(kFolder, kToken));

  ASSERT_EQ(0, ::symlink(folder::posix("elsewhere").c_str(), folder::posix(MountMarker::FILE_NAME).c_str()));
  EXPECT_NE(std::string::npos,
            vault_test::raisedText([&] { claim(); }).find("The mount marker C:\\Sync\\T\\mount.mark cannot be read"));
}

}  // namespace
}  // namespace Pool
