// Changing a synchronisation set and saving it, in one process; the
// processes that share a set are tested under tests/formats.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/mount_lock.h"
#include "formats/mount_marker.h"
#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/synch_set.h"
#include "formats/task_transaction_interface.h"
#include "formats/transaction_log.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "platform/coding.h"
#include "platform/power_loss.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/old_synch_writer.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/raised_text.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/small_drive.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/task_folder_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;

const char kDir[] = "C:\\Sync\\T";
constexpr std::uint32_t kOnline = 0x10000;
constexpr std::uint32_t kSecondary = 0x20000;
constexpr std::uint32_t kArchived = 0x40000;
constexpr std::uint32_t kMetadata = 0x100000;

std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Sync/T/" + name; }
std::string path(const std::string& name) { return std::string(kDir) + "\\" + name; }

VSynchEntry* made(std::uint32_t number, std::uint32_t previous = 0, std::uint32_t peripheral = kOnline) {
  return vault_test::newSynchEntry(number, previous, peripheral);
}

struct FileFacts {
  std::uint32_t journal = 0;
  std::string taskIdentification;
  std::string storedName;
  std::vector<std::uint32_t> numbers;
};

FileFacts facts(const std::string& name) {
  RecordContainer<SyncEntryRecord> file;
  file.open(path(name).c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  file.verifyWithoutFileName(true);
  FileFacts result;
  result.journal = coding::get_le32(file.header().taskArea + 40);
  result.taskIdentification = file.header().getTaskIdentification();
  result.storedName = file.header().getFileName();
  for (InputRecordContainerIterator<SyncEntryRecord> it(file), end; it != end; ++it) {
    result.numbers.push_back((*it).synchnum());
  }
  return result;
}

// The previous numbers of the set's entries.
std::map<std::uint32_t, std::uint32_t> previousNumbers(const VSynchSet& set) {
  std::map<std::uint32_t, std::uint32_t> result;
  for (auto it = set.begin(); it != set.end(); ++it) result[it->first] = it->second->synchcmp;
  return result;
}

bool dropAll(const TaskDataObject&) { return true; }

class SynchSetSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    task = vault_test::useMemorySynchTask(kDir);
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  template <typename Call>
  static std::string logged(Call call) {
    testing::internal::CaptureStdout();
    call();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }
  static std::size_t count(const std::string& log, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = log.find(line + "\n"); at != std::string::npos; at = log.find(line + "\n", at + 1)) ++n;
    return n;
  }

  // New files holding `entries`, saved by a set of the task.
  void store(const std::vector<VSynchEntry*>& entries) {
    FileBase::deleteFile(path("synch.dat").c_str());
    FileBase::deleteFile(path("synch.mir").c_str());
    VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, true);
    for (VSynchEntry* e : entries) set.AddEntry(e);
    set.Close(true, &dropAll);
  }

  TaskDataObject task;
};

TEST_F(SynchSetSaveTest, CreateNewMakesOrRewritesBothFiles) {
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  for (const char* name : {"synch.dat", "synch.mir"}) {
    const FileFacts file = facts(name);
    EXPECT_EQ(file.journal, 1u) << name;
    EXPECT_TRUE(file.numbers.empty()) << name;
    EXPECT_EQ(file.taskIdentification, task.guid) << name;
    EXPECT_EQ(file.storedName, name);
  }
  store({made(3), made(5, 3)});
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  EXPECT_EQ(facts("synch.dat").journal, 3u);
  EXPECT_EQ(facts("synch.mir").numbers, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_FALSE(FileBase::exists(path("synch.dat.new")));
  EXPECT_FALSE(FileBase::exists(path("synch.dat.old")));
  EXPECT_FALSE(FileBase::exists(path("synch.mir.old")));
}

// A making asks the vault database only to judge what its folder holds:
// an empty folder takes a set where no vault is configured (a bench, a
// tool), while a transaction file there is judged by the vault.
TEST_F(SynchSetSaveTest, AMakingAsksTheVaultOnlyWhenItsFolderHoldsSomethingToJudge) {
  MemoryTaskDatabase::remove();
  const TaskDataObject none;
  EXPECT_EQ("", vault_test::raisedText(
                    [&] { VSynchSet::createNew(none, kDir, false, DataObjects::ReplicationDirection(0)); }));
  EXPECT_EQ(facts("synch.dat").journal, 1u);
  EXPECT_EQ(facts("synch.mir").journal, 1u);
  for (const char* name : {"synch.dat", "synch.mir"}) FileBase::deleteFile(path(name).c_str());
  vault_test::write_file(posix(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME), "left");
  EXPECT_EQ("Can not get Vault ID.", vault_test::raisedText([&] {
              VSynchSet::createNew(none, kDir, false, DataObjects::ReplicationDirection(0));
            }));
  EXPECT_FALSE(FileBase::exists(path("synch.dat")));
  EXPECT_TRUE(FileBase::exists(path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME)));
}

TEST_F(SynchSetSaveTest, AnOpeningCreatesTheFilesOfATaskWithoutPoolData) {
  MemoryTaskDatabase::pools()[17] = {{"{pool-a}", 0}};
  VSynchSet set;
  EXPECT_EQ(set.Open(kDir, task, false), 1);
  EXPECT_EQ(set.NumEntries(), 0u);
  EXPECT_EQ(facts("synch.dat").journal, 1u);
  EXPECT_EQ(facts("synch.mir").journal, 1u);
}

TEST_F(SynchSetSaveTest, AddingAndUpdatingRecordChangesThatASaveCarries) {
  store({made(3)});
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  EXPECT_EQ(vault_test::raisedText([&] { set.AddEntry(nullptr); }), "Failed to add synch entry. nullptr record.");
  std::unique_ptr<VSynchEntry> duplicate(made(3));
  EXPECT_EQ(vault_test::raisedText([&] { set.AddEntry(duplicate.get()); }),
            "Attempting to create already existing safeset record(synch) 3.");
  EXPECT_EQ(set.AddEntry(made(4, 3)), 1);
  VSynchEntry changed(*set.FindEntry(3));
  changed.originalBytes = VBigInt(77u);
  EXPECT_EQ(set.update(changed), 1);
  // A create stays a create when its entry is updated.
  VSynchEntry four(*set.FindEntry(4));
  four.serialNumber = 44;
  EXPECT_EQ(set.update(four), 1);
  set.Close(true, &dropAll);
  EXPECT_EQ(set.getJournalNumber(), 3u);

  VSynchSet reread;
  reread.Open(kDir, task, false);
  ASSERT_EQ(reread.NumEntries(), 2u);
  EXPECT_EQ(reread.FindEntry(3)->originalBytes.GetInt64(), 77);
  EXPECT_EQ(reread.FindEntry(4)->serialNumber, 44u);
  EXPECT_EQ(facts("synch.dat").journal, 3u);
  EXPECT_EQ(facts("synch.mir").journal, 3u);

  // A second save of the same set without reopening repeats the create.
  EXPECT_EQ(vault_test::raisedText([&] { set.Close(true, &dropAll); }),
            "Could not create sync entry #00000004: it already exists");
}

TEST_F(SynchSetSaveTest, ReconciliationConflictsStopTheSave) {
  store({made(12), made(13, 12)});
  struct Case {
    const char* name;
    std::function<void(VSynchSet&)> change;
    std::string text;
  };
  const std::vector<Case> cases{
      {"create over an inactive entry in the files",
       [](VSynchSet& set) {
         VSynchEntry gone(*set.FindEntry(12));
         gone.active = false;
         set.update(gone);
         // The map keeps the inactive object; the new one is dropped.
         EXPECT_EQ(set.AddEntry(made(12)), 1);
         EXPECT_EQ(set.NumEntries(), 2u);
       },
       "Could not create sync entry #00000012: it already exists"},
      {"modify of a number nobody has",
       [](VSynchSet& set) {
         std::unique_ptr<VSynchEntry> absent(made(30));
         EXPECT_EQ(set.update(*absent), -1);
       },
       "Could not modify sync #00000030: it was deleted by another process"},
      {"deletion with an active dependant",
       [](VSynchSet& set) {
         VSynchEntry gone(*set.FindEntry(12));
         gone.active = false;
         set.update(gone);
       },
       "Safeset 12 cannot be deleted because safeset 13 is dependent on it"},
  };
  for (const Case& c : cases) {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    c.change(set);
    EXPECT_EQ(vault_test::raisedText([&] { set.Close(true, &dropAll); }), c.text) << c.name;
    EXPECT_EQ(facts("synch.dat").journal, 2u) << c.name;
    EXPECT_FALSE(FileBase::exists(path("synch.dat.new"))) << c.name;
  }
  // A deletion of an archived safeset goes unchecked.
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, false);
    set.AddEntry(made(20, 0, kArchived));
    set.AddEntry(made(21, 20, kOnline));
    set.Close(true, &dropAll);
  }
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  VSynchEntry archived(*set.FindEntry(20));
  archived.active = false;
  set.update(archived);
  set.Close(true, &dropAll);
  EXPECT_EQ(facts("synch.dat").numbers, (std::vector<std::uint32_t>{12, 13, 21}));
}

TEST_F(SynchSetSaveTest, RelinkingFollowsTheStorageClass) {
  constexpr std::uint32_t kOther = kSecondary;
  struct Case {
    const char* name;
    std::vector<VSynchEntry*> entries;
    std::uint32_t parent;
  };
  const std::vector<Case> cases{
      {"same class", {made(5), made(7, 5), made(8, 7), made(9, 7)}, 5},
      {"another class at 5", {made(4), made(5, 0, kOther), made(7, 5), made(8, 7), made(9, 7)}, 4},
      {"none of the class", {made(4, 0, kOther), made(5, 0, kOther), made(7, 5), made(8, 7), made(9, 7)}, 0},
  };
  for (const Case& c : cases) {
    store(c.entries);
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    const std::string log = logged([&] { set.deleteSyncAndRelink(7, VSynchSet::LogRelinking); });
    EXPECT_EQ(set.FindEntry(7), nullptr) << c.name;
    EXPECT_EQ(previousNumbers(set)[8], c.parent) << c.name;
    EXPECT_EQ(previousNumbers(set)[9], c.parent) << c.name;
    if (c.parent == 0) {
      EXPECT_EQ(count(log, "Changing synch entry 8 to have parent 0"), 1u) << log;
      EXPECT_EQ(count(log, "Changing synch entry 9 to have parent 0"), 1u) << log;
    } else {
      EXPECT_EQ(count(log, "Marking safeset 9 to have safeset " + std::to_string(c.parent) + " as a parent"), 1u)
          << log;
    }
    EXPECT_EQ(count(log, "Removing master sync entry: 00000007"), 1u) << log;
    set.Close(true, &dropAll);
    VSynchSet reread;
    reread.Open(kDir, task, false);
    EXPECT_EQ(reread.FindEntryIterator(7), reread.end()) << c.name;
    EXPECT_EQ(reread.FindEntry(9)->synchcmp, c.parent) << c.name;
  }
  // Far apart numbers: the search walks the entries, not the numbers between.
  {
    constexpr std::uint32_t kFar = 3000000000u;
    store({made(5), made(kFar, 0, kOther), made(kFar + 1, kFar), made(kFar + 2, kFar + 1)});
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    set.deleteSyncAndRelink(kFar + 1, VSynchSet::SilentRelinking);
    EXPECT_EQ(set.FindEntry(kFar + 2)->synchcmp, 5u);
  }
  store({made(5), made(7, 5), made(8, 7), made(9, 7)});
  // Silent relinking logs nothing; a lone entry has no dependant.
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  EXPECT_EQ(logged([&] { set.relink(9, VSynchSet::SilentRelinking); }), "");
  EXPECT_EQ(count(logged([&] { set.relink(9, VSynchSet::LogRelinking); }),
                  "Next dependent safeset for 00000009 doesn't exist"),
            1u);
  EXPECT_EQ(vault_test::raisedText([&] { set.relink(6, VSynchSet::LogRelinking); }),
            "Could not find a safeset to delete while relinking: #00000006");
  // Deleting what is deleted already relinks and counts as done.
  set.deleteSyncAndRelink(9, VSynchSet::SilentRelinking);
  EXPECT_NO_THROW(set.deleteSyncAndRelink(9, VSynchSet::SilentRelinking));
}

TEST_F(SynchSetSaveTest, MetadataEntriesByPredicateAndMode) {
  store({made(1), made(2, 1, kOnline | kMetadata)});
  {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    EXPECT_EQ(set.NumEntries(), 1u);
    const std::string log = logged([&] { set.Close(true, nullptr); });
    EXPECT_EQ(count(log,
                    "Meta Data saving check method was not provided for Saving synch data. Meta Data only "
                    "safesets will not be eliminated"),
              1u)
        << log;
    EXPECT_EQ(count(log, "Saving synch data with Meta Data information"), 1u) << log;
    EXPECT_EQ(facts("synch.dat").numbers, (std::vector<std::uint32_t>{1, 2}));
  }
  {
    // The inclusive mode keeps them whatever the predicate says.
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, false);
    set.Close(true, &dropAll);
    EXPECT_EQ(facts("synch.dat").numbers, (std::vector<std::uint32_t>{1, 2}));
  }
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  set.Close(true, &dropAll);
  EXPECT_EQ(facts("synch.dat").numbers, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(facts("synch.mir").numbers, (std::vector<std::uint32_t>{1}));
}

TEST_F(SynchSetSaveTest, BackupTimesAreFoldedToZoneZero) {
  VSynchEntry* zoned = made(1);
  zoned->backuptime = isotime(2026, 5, 1, 1, 30, 0);
  zoned->backuptime.typeAndZone = 0x1000 | 120;  // two hours east
  VSynchEntry* broken = made(2);
  broken->backuptime.typeAndZone = 0x1000 | 60;
  broken->backuptime.month = 13;
  VSynchEntry* plain = made(3);
  const std::string log = logged([&] { store({zoned, broken, plain}); });
  EXPECT_EQ(count(log, "Failed to convert to GMT for SS#2, original backup time will be used ..."), 1u) << log;
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  const isotime& folded = set.FindEntry(1)->backuptime;
  EXPECT_EQ(folded.typeAndZone & 0x0FFF, 0);
  EXPECT_EQ(folded.day, 30);
  EXPECT_EQ(folded.month, 4);
  EXPECT_EQ(folded.hour, 23);
  EXPECT_EQ(set.FindEntry(2)->backuptime.month, 13);
  EXPECT_EQ(set.FindEntry(3)->backuptime.typeAndZone, 0);
}

TEST_F(SynchSetSaveTest, ASetWithoutTaskWritesNullptrOncePerFile) {
  store({made(1)});
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir);
  set.AddEntry(made(2, 1));
  const std::string log = logged([&] { set.Close(true, &dropAll); });
  EXPECT_EQ(count(log, "Task GUID is not specified. Synch.dat file is committed with nullptr Task GUID"), 2u) << log;
  EXPECT_EQ(facts("synch.dat").taskIdentification, "nullptr");
  EXPECT_EQ(facts("synch.mir").taskIdentification, "nullptr");
  EXPECT_EQ(facts("synch.mir").numbers, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(SynchSetSaveTest, RecordsOfAnOlderHeaderVersionAreNeverSavedOver) {
  store({made(1), made(2, 1)});
  for (const char* name : {"synch.dat", "synch.mir"}) {
    std::string bytes = vault_test::file_contents(posix(name));
    bytes[8] = 1;  // header version 1: the loader reads none of the records
    vault_test::write_file(posix(name), bytes);
  }
  const std::string mainBefore = vault_test::file_contents(posix("synch.dat"));
  const std::string mirrorBefore = vault_test::file_contents(posix("synch.mir"));
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  EXPECT_EQ(set.NumEntries(), 0u);
  set.AddEntry(made(5));
  const std::string text = vault_test::raisedText([&] { set.Close(true, &dropAll); });
  EXPECT_NE(text.find("unexpected format version"), std::string::npos) << text;
  EXPECT_EQ(vault_test::file_contents(posix("synch.dat")), mainBefore);
  EXPECT_EQ(vault_test::file_contents(posix("synch.mir")), mirrorBefore);
}

TEST_F(SynchSetSaveTest, OriginalSizeAndReplicationEventOfTheTasksOwnSet) {
  task.standalone = false;
  task.synchLocation = "C:\\Sync\\T\\";
  task.synchLocationPathPolicy = 0;  // the location as it stands
  task.originalSize = 3000;
  store({made(3)});
  MemoryTaskDatabase::originalSizes().clear();
  MemoryTaskDatabase::replicationEvents().clear();
  {
    // Without save the size is stored only when it changed.
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    set.Close(false, nullptr);
    EXPECT_TRUE(MemoryTaskDatabase::originalSizes().empty());
  }
  VSynchSet set(VSynchSet::ExcludePartialEntries, true);
  set.Open(kDir, task, false);
  set.AddEntry(made(4, 3, kOnline | kMetadata));
  set.AddEntry(made(5, 3, kSecondary));
  set.Close(true, nullptr);
  // The highest entry that is online, not secondary and not metadata only.
  EXPECT_EQ(MemoryTaskDatabase::originalSizes(), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{17, 3000}}));
  EXPECT_EQ(MemoryTaskDatabase::replicationEvents(), (std::vector<std::uint32_t>{17}));
  set.Close(false, nullptr);
  EXPECT_EQ(MemoryTaskDatabase::originalSizes().size(), 1u);
  // Another directory is not the task's own set, nor one below the task's.
  for (const char* elsewhere : {"C:\\Elsewhere\\", "C:\\Sync\\"}) {
    task.synchLocation = elsewhere;
    VSynchSet other(VSynchSet::ExcludePartialEntries, false);
    other.Open(kDir, task, false);
    other.Close(true, &dropAll);
    EXPECT_EQ(MemoryTaskDatabase::originalSizes().size(), 1u) << elsewhere;
  }
}

// Whichever spelling a set of the task's own folder is opened through (its
// long form, forward slashes, a link to it, a share whose folder is a link
// into its drive), its save is the task's: refused once the vault no longer
// holds the task (nor when a task of its GUID holds another id), made
// while it does. A set of the same task in another folder is no set of the
// vault's and is saved.
TEST_F(SynchSetSaveTest, ASaveIntoTheFolderOfATaskThatIsGoneIsRefusedWhateverItsSpelling) {
  const std::string root = vault_test::root();
  vault_test::make_dirs(root + "/unc/Srv");
  ASSERT_EQ(0, ::symlink((root + "/drives/c/Sync").c_str(), (root + "/drives/c/Alias").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/drives/c").c_str(), (root + "/unc/Srv/CShare").c_str()));
  vault_test::make_dirs(root + "/drives/c/Other");
  task.standalone = false;
  task.synchLocation = "C:\\Sync\\T\\";
  task.synchLocationPathPolicy = 0;
  MemoryTaskDatabase::tasks()[task.id] = task;
  store({made(1)});
  const std::string main = vault_test::file_contents(posix("synch.dat"));
  const char* const spellings[] = {
      "C:\\Sync\\T", "c:\\sync\\t\\", "\\\\?\\C:\\Sync\\T", "C:/Sync/T", "C:\\Alias\\T", "\\\\srv\\cshare\\sync\\T",
  };
  const TaskDataObject stored = task;
  const struct {
    const char* vault;
    std::function<void()> make;
  } vaults[] = {
      {"without the task", [] { MemoryTaskDatabase::tasks().clear(); }},
      {"with its GUID under another id",
       [&stored] {
         MemoryTaskDatabase::tasks().clear();
         TaskDataObject again = stored;
         again.id = 18;
         MemoryTaskDatabase::tasks()[18] = again;
       }},
  };
  std::uint32_t number = 1;
  for (const auto& vault : vaults) {
    vault.make();
    for (const char* spelling : spellings) {
      VSynchSet set(VSynchSet::IncludePartialEntries, false);
      set.Open(spelling, task, true);
      set.AddEntry(made(++number));
      const std::string refused = vault_test::raisedText([&] { set.Close(true, &dropAll); });
      EXPECT_NE(refused.find("Task 'Daily' is no longer in the vault"), std::string::npos)
          << vault.vault << ", " << spelling << ": " << refused;
      EXPECT_EQ(vault_test::file_contents(posix("synch.dat")), main) << vault.vault << ", " << spelling;
    }
  }
  FileBase::copyFile(path("synch.dat"), "C:\\Other\\synch.dat", true);
  FileBase::copyFile(path("synch.mir"), "C:\\Other\\synch.mir", true);
  {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open("C:\\Other", task, true);
    set.AddEntry(made(++number));
    EXPECT_EQ(vault_test::raisedText([&] { set.Close(true, &dropAll); }), "");
  }
  MemoryTaskDatabase::tasks().clear();
  MemoryTaskDatabase::tasks()[task.id] = task;
  for (const char* spelling : spellings) {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(spelling, task, true);
    set.AddEntry(made(++number));
    EXPECT_EQ(vault_test::raisedText([&] { set.Close(true, &dropAll); }), "") << spelling;
  }
  EXPECT_EQ(facts("synch.dat").numbers.size(), 1u + std::size(spellings));
}

// A transaction that names working copies "<name>.work", copies the files
// there and records what the set asks of it; a rename with the CRCs it
// carries ("?": left to the transaction, which takes the working copy's
// and checks no original).
class RecordingTransaction : public TaskTransactionInterface {
 public:
  std::string getTempFile(const std::string& directory, const std::string& fileName, bool copyExisting) override {
    const std::string work = fileName + ".work";
    if (copyExisting && FileBase::exists(directory + fileName)) {
      vault_test::write_file(posix(work), vault_test::file_contents(posix(fileName)));
    }
    return work;
  }
  void commit() override {}
  void recordRename(std::uint64_t fromCrc, const std::string& from, std::uint64_t toCrc,
                    const std::string& to) override {
    recorded.push_back(from + " " + std::to_string(fromCrc) + " -> " + to + " " + std::to_string(toCrc));
  }
  void recordRename(const std::string& from, const std::string& to) override {
    recorded.push_back(from + " ? -> " + to + " ?");
  }
  void recordDelete(const std::string&, std::uint64_t) override {}
  void recordDelete(const std::string& file) override { recorded.push_back("delete " + file); }
  void playback() override {}
  std::vector<std::string> recorded;
};

TEST_F(SynchSetSaveTest, UnderATaskTransactionTheWorkingCopiesAreWrittenAndRecorded) {
  store({made(1)});
  const std::string main = vault_test::file_contents(posix("synch.dat"));
  {
    RecordingTransaction transaction;
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.setTaskTransaction(&transaction);
    set.Open(kDir, task, true);
    set.Close(false, nullptr);
    EXPECT_EQ(transaction.recorded,
              (std::vector<std::string>{"delete " + path("synch.dat.work"), "delete " + path("synch.mir.work")}));
  }
  RecordingTransaction transaction;
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.setTaskTransaction(&transaction);
  set.Open(kDir, task, true);
  set.AddEntry(made(2, 1));
  set.Close(true, &dropAll);
  // Each rename names the original it replaces by its CRC, so that a
  // playback never renames over another file in its place.
  const auto crc = [](const char* name) { return std::to_string(FileBase::getFullFileCRC(path(name))); };
  EXPECT_EQ(
      transaction.recorded,
      (std::vector<std::string>{
          path("synch.dat.work") + " " + crc("synch.dat.work") + " -> " + path("synch.dat") + " " + crc("synch.dat"),
          path("synch.mir.work") + " " + crc("synch.mir.work") + " -> " + path("synch.mir") + " " + crc("synch.mir")}));
  // The files themselves wait for the transaction.
  EXPECT_EQ(vault_test::file_contents(posix("synch.dat")), main);
  const FileFacts work = facts("synch.dat.work");
  EXPECT_EQ(work.storedName, "synch.dat");
  EXPECT_EQ(work.numbers, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(facts("synch.mir.work").storedName, "synch.mir");
  EXPECT_EQ(vault_test::raisedText([&] { set.Close(true, &dropAll); }),
            "Could not create sync entry #00000002: it already exists");
}

TEST_F(SynchSetSaveTest, PurgeEmptiesTheSet) {
  store({made(1), made(2, 1)});
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, false);
  set.Purge();
  EXPECT_EQ(set.NumEntries(), 0u);
  EXPECT_EQ(facts("synch.dat").numbers, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(SynchSetSaveTest, ANewTaskComesWithItsFilesOrNotAtAll) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface& database = *manager.administratorInterface();
  TaskDataObject added = task;
  added.name = "Weekly";
  added.synchLocation = "C:\\Sync\\W\\";
  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/W");
  DatabaseInterfaces::addTaskWithSynch(database, 4, added, false, DataObjects::ReplicationDirection(0));
  EXPECT_EQ(added.id, 18u);
  EXPECT_EQ(MemoryTaskDatabase::tasks().count(18), 1u);
  EXPECT_TRUE(FileBase::exists("C:\\Sync\\W\\synch.dat"));
  EXPECT_TRUE(FileBase::exists("C:\\Sync\\W\\synch.mir"));

  // Files that cannot be made take the task row with them.
  TaskDataObject failing = task;
  failing.name = "Monthly";
  failing.synchLocation = "C:\\Sync\\T\\synch.dat\\";
  vault_test::write_file(posix("synch.dat"), "not a directory");
  EXPECT_THROW(DatabaseInterfaces::addTaskWithSynch(database, 4, failing, false, DataObjects::ReplicationDirection(0)),
               std::exception);
  EXPECT_EQ(MemoryTaskDatabase::tasks().count(19), 0u);
  try {
    TaskDataObject orphan = task;
    DatabaseInterfaces::addTaskWithSynch(database, 0, orphan, false, DataObjects::ReplicationDirection(0));
    FAIL();
  } catch (const VaultUtilities::Error& error) {
    EXPECT_TRUE(error.matches(1, 4099));
    EXPECT_EQ(error.getErrorMessage(), "Could not create new task: 'Daily', computer Id is 0");
  }
}

// Old-format files held for update are saved in the current format.
TEST_F(SynchSetSaveTest, OldFormatFilesAreSavedInTheCurrentFormat) {
  for (const char* name : {"synch.dat", "synch.mir"}) {
    vault_test::OldWriter old;
    old.header(3, 6);
    old.entry(3, 1, "C:\\Vault\\T\\1", 8, {1, 2, 3, 4, 5, 6}, 0);
    old.entry(3, 3, "C:\\Vault\\T\\3", 8, {1, 2, 3, 4, 5, 6}, 2);  // previous 2 is adjusted to 1
    old.u8(0xAA);
    old.u32(6);
    vault_test::write_file(posix(name), old.bytes);
  }
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  set.Open(kDir, task, true);
  EXPECT_TRUE(set.isOldFileFormat());
  set.AddEntry(made(4, 3));
  set.Close(true, &dropAll);
  EXPECT_FALSE(VSynchSet::olderFileFormat(kDir));
  for (const char* name : {"synch.dat", "synch.mir"}) {
    const FileFacts file = facts(name);
    EXPECT_EQ(file.journal, 7u) << name;
    EXPECT_EQ(file.numbers, (std::vector<std::uint32_t>{1, 3, 4})) << name;
  }
  VSynchSet reread;
  reread.Open(kDir, task, false);
  EXPECT_FALSE(reread.isOldFileFormat());
  EXPECT_EQ(reread.FindEntry(3)->synchcmp, 1u);
  EXPECT_EQ(reread.FindEntry(4)->synchcmp, 3u);
}

}  // namespace

namespace {

namespace power_loss = platform::power_loss;

// The numbers the next opening of the set finds.
std::vector<std::uint32_t> numbersOf(const TaskDataObject& task) {
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(kDir, task, false);
  std::vector<std::uint32_t> numbers;
  for (auto it = set.begin(); it != set.end(); ++it) numbers.push_back(it->first);
  return numbers;
}

class SynchSetSaveFailureTest : public SynchSetSaveTest {
 protected:
  ~SynchSetSaveFailureTest() override { power_loss::reset(); }
};

// A save whose flushes fail is no save: it raises, renames nothing, and a
// power cut afterwards leaves the set as it was.
TEST_F(SynchSetSaveFailureTest, FailedFlushesFailTheSaveAndKeepTheOldSet) {
  store({made(1), made(2, 1)});
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(kDir, task, false);
  set.AddEntry(made(3, 2));
  power_loss::start();
  power_loss::fail_file_syncs(EIO, -1);
  EXPECT_NE(vault_test::raisedText([&] { set.Close(true, &dropAll); }), "");
  power_loss::fail_file_syncs(EIO, 0);
  power_loss::cut();
  EXPECT_EQ(numbersOf(task), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(facts("synch.dat").numbers, facts("synch.mir").numbers);
  EXPECT_FALSE(FileBase::exists(path("synch.dat.new")));
}

// A save refused for lack of space closes what it opened: the deleted
// working file keeps neither a descriptor nor its blocks.
TEST_F(SynchSetSaveFailureTest, ASaveOnAFullDriveLeavesNoDescriptorBehind) {
  std::vector<VSynchEntry*> many;
  for (std::uint32_t n = 1; n <= 200; ++n) many.push_back(made(n));
  store(many);
  const std::size_t before = vault_test::descriptors_open();
  // What the test runner left open to a file it replaced since is not ours.
  const std::vector<std::string> heldBefore = vault_test::deleted_files_held();
  for (int round = 0; round < 5; ++round) {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, false);
    set.AddEntry(made(1000 + static_cast<std::uint32_t>(round)));
    power_loss::fail_writes(ENOSPC, -1);
    EXPECT_NE(vault_test::raisedText([&] { set.Close(true, &dropAll); }), "");
    power_loss::fail_writes(ENOSPC, 0);
  }
  EXPECT_EQ(vault_test::deleted_files_held(), heldBefore);
  EXPECT_EQ(vault_test::descriptors_open(), before);
  EXPECT_EQ(numbersOf(task).size(), 200u);
}

}  // namespace

namespace {

// A save refused by a full drive keeps the old set and gives the space of
// its working copy back, whether the drive refused the working copy itself
// or, later, the copy of the old file kept while the new one moves in.
TEST_F(SynchSetSaveTest, ASaveRefusedByAFullDriveLeavesNoWorkingCopy) {
  vault_test::SmallDrive drive(posix(""), 1024);
  if (!drive.reason().empty()) GTEST_SKIP() << drive.reason();
  vault_test::SkippedSleeps noWaits;  // a full disk is retried before it is given up
  std::vector<VSynchEntry*> many;
  for (std::uint32_t n = 1; n <= 100; ++n) many.push_back(made(n));
  store(many);
  const std::uint64_t fileSize = vault_test::file_contents(posix("synch.dat")).size();
  ASSERT_GT(fileSize, 32768u);
  const struct {
    const char* name;
    std::uint64_t left;
  } cases[] = {
      {"no room", 0},
      {"a page", 4096},
      {"room for the new file only", fileSize + 8192},
  };
  std::uint32_t number = 1000;
  for (const auto& c : cases) {
    ASSERT_TRUE(drive.fill(c.left)) << c.name;
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, false);
    set.AddEntry(made(++number));
    EXPECT_NE(vault_test::raisedText([&] { set.Close(true, &dropAll); }).find("There is not enough space on the disk"),
              std::string::npos)
        << c.name;
    for (const char* name : {"synch.dat", "synch.mir"}) {
      EXPECT_EQ(facts(name).numbers.size(), 100u) << c.name << " " << name;
      for (const char* extension : {".new", ".old", ".incomplete_old"}) {
        EXPECT_FALSE(FileBase::exists(path(name + std::string(extension)))) << c.name << " " << name << extension;
      }
    }
    drive.drain();
  }
  // With room again the next save goes through.
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(kDir, task, false);
  set.AddEntry(made(++number));
  set.Close(true, &dropAll);
  EXPECT_EQ(facts("synch.mir").numbers.size(), 101u);
}

}  // namespace

namespace {

namespace power_loss = platform::power_loss;
using Pool::CopiedFile;
using Pool::MountMarker;

const char kWeekly[] = "C:\\Sync\\W\\";
const char kLeftGuid[] = "5b0c2b4e-0000-4000-8000-0000000000a1";
const char kToken[] = "0123456789ABCDEF0123456789ABCDEF";

std::string weekly(const std::string& name) { return kWeekly + name; }
std::string weeklyPosix(const std::string& name) { return vault_test::root() + "/drives/c/Sync/W/" + name; }

// The task GUID in the header of a synchronisation file (or of a copy).
std::string ownerOf(const std::string& path) {
  RecordContainer<SyncEntryRecord> file;
  file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  return file.header().getTaskIdentification();
}

// The vault making task "Weekly" in C:\Sync\W, the folder of other tasks
// too (another computer without host name, a name folded into it).
class TaskMakingTest : public SynchSetSaveTest {
 protected:
  void SetUp() override {
    SynchSetSaveTest::SetUp();
    vault_test::make_dirs(weeklyPosix(""));
  }
  void TearDown() override {
    power_loss::reset();
    SynchSetSaveTest::TearDown();
  }

  // A new task of that name and folder, with a GUID of its own.
  TaskDataObject weeklyTask() {
    TaskDataObject made = task;
    made.id = 0;
    made.name = "Weekly";
    made.guid = "5b0c2b4e-0000-4000-8000-" + std::string(8, '0') + std::to_string(1000 + ++guids_);
    made.synchLocation = kWeekly;
    return made;
  }
  static void add(TaskDataObject& made) {
    DatabaseInterfaces::DbInterfaceManager manager;
    DatabaseInterfaces::addTaskWithSynch(*manager.administratorInterface(), 4, made, false,
                                         DataObjects::ReplicationDirection(0));
  }
  // The task and its files gone again, as the vault's delete leaves it.
  static void forget(const TaskDataObject& made) {
    MemoryTaskDatabase::tasks().erase(made.id);
    for (const char* name : {"synch.dat", "synch.mir"}) FileBase::deleteFile(weekly(name).c_str());
  }
  // What a mount of the task kLeftGuid, killed before its task row, leaves:
  // its synchronisation files placed, a secondary index file placed and one
  // still under its hidden name, and its marker naming what it placed.
  static MountMarker leaveMount() {
    TaskDataObject left = task17();
    left.guid = kLeftGuid;
    VSynchSet::createNew(left, kWeekly, false, DataObjects::ReplicationDirection(0));
    vault_test::write_file(weeklyPosix("a.sec"), "index a");
    vault_test::write_file(weeklyPosix(MountMarker::temporaryName(kToken, "b.sec")), "index b");
    MountMarker marker;
    marker.taskGuid = kLeftGuid;
    marker.computerId = 4;
    marker.token = kToken;
    for (const char* name : {"synch.dat", "synch.mir", "a.sec"}) {
      marker.files.push_back({name, *CopiedFile::of(weekly(name))});
    }
    vault_test::write_file(weeklyPosix(MountMarker::FILE_NAME), marker.text());
    return marker;
  }
  static TaskDataObject task17() { return MemoryTaskDatabase::tasks()[17]; }

 private:
  int guids_ = 0;
};

// A making that fails on a failing drive (its writes, file flushes or
// folder flushes failing from each call in turn) takes away the files it
// made before its error goes up, durably: making the name again, with a
// new GUID, is never refused for them.
TEST_F(TaskMakingTest, AFailedMakingLeavesNothingThatRefusesTheNameAgain) {
  const struct {
    const char* drive;
    void (*fail)(int after, int err, int count);
    bool cut;  // whether a power cut afterwards shows what is on disk
  } drives[] = {
      {"writes", &power_loss::fail_writes_after, true},
      {"file flushes", &power_loss::fail_file_syncs_after, true},
      {"folder flushes", &power_loss::fail_folder_syncs_after, false},
  };
  for (const auto& each : drives) {
    int failed = 0;
    for (int after = 0;; ++after) {
      TaskDataObject first = weeklyTask();
      if (each.cut) power_loss::start();
      each.fail(after, EIO, -1);
      const std::string error = vault_test::raisedText([&] { add(first); });
      power_loss::reset();
      if (error.empty()) {
        forget(first);
        break;
      }
      ++failed;
      if (each.cut) {
        power_loss::start();
        power_loss::cut();
      }
      EXPECT_EQ(0u, MemoryTaskDatabase::tasks().count(first.id)) << each.drive << " " << after;
      for (const char* name :
           {"synch.dat", "synch.mir", "synch.dat.new", "synch.mir.new", "synch.dat.old", "synch.mir.old"}) {
        EXPECT_FALSE(FileBase::exists(weekly(name))) << each.drive << " " << after << " " << name << ": " << error;
      }
      TaskDataObject again = weeklyTask();
      EXPECT_EQ("", vault_test::raisedText([&] { add(again); })) << each.drive << " " << after;
      EXPECT_EQ(again.guid, ownerOf(weekly("synch.mir"))) << each.drive << " " << after;
      forget(again);
    }
    EXPECT_GT(failed, 0) << each.drive;
  }
}

// A making on a drive that takes no change after a number of them (its
// clean-up's removals failing too) leaves what it wrote. The next making
// of the name, with a new GUID, takes away the set it left (a task the
// vault does not hold, no entry, its first journal, no marker naming it),
// says so, and makes its own.
TEST_F(TaskMakingTest, AMakingOnADeadDriveLeavesNothingThatRefusesTheNameForEver) {
  int leftSets = 0;
  for (int after = 0;; ++after) {
    TaskDataObject first = weeklyTask();
    power_loss::start(after);
    const std::string error = vault_test::raisedText([&] { add(first); });
    power_loss::reset();
    if (error.empty()) {
      forget(first);
      break;
    }
    ASSERT_LT(after, 200) << "the making never finished";
    EXPECT_EQ(0u, MemoryTaskDatabase::tasks().count(first.id)) << after;
    const bool left = FileBase::exists(weekly("synch.dat")) || FileBase::exists(weekly("synch.mir"));
    leftSets += left ? 1 : 0;
    TaskDataObject again = weeklyTask();
    const std::string log = logged([&] { EXPECT_EQ("", vault_test::raisedText([&] { add(again); })) << after; });
    EXPECT_EQ(again.guid, ownerOf(weekly("synch.dat"))) << after;
    EXPECT_EQ(again.guid, ownerOf(weekly("synch.mir"))) << after;
    if (left) {
      EXPECT_NE(log.find("by a failed making of task " + first.guid + " before task 'Weekly' is made there"),
                std::string::npos)
          << after << ": " << log;
    }
    forget(again);
  }
  EXPECT_GT(leftSets, 0);
}

// What a failed making leaves is told apart from every other set of
// another task, which still refuses the making whole: one with an entry,
// one a save reached (a later journal), one a mount marker names (its task
// or the file), one of a task the vault holds.
TEST_F(TaskMakingTest, OnlyAnEmptyFirstSetOfATaskThatIsGoneIsTakenForALeftover) {
  const std::string owner = "5b0c2b4e-0000-4000-8000-0000000000b7";
  const auto markerNaming = [](const std::string& guid, bool files) {
    MountMarker marker;
    marker.taskGuid = guid;
    marker.computerId = 4;
    marker.token = kToken;
    if (files) {
      marker.state = MountMarker::State::Copied;
      for (const char* name : {"synch.dat", "synch.mir"}) marker.files.push_back({name, CopiedFile{1, 1}});
    }
    vault_test::write_file(weeklyPosix(MountMarker::FILE_NAME), marker.text());
  };
  // synch.dat an empty first set of `owner`, its mirror as written.
  const auto emptyFirstMain = [&] {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/E");
    vault_test::writeSynchFiles("C:\\Sync\\E", {}, 1);
    vault_test::write_file(weeklyPosix("synch.dat"),
                           vault_test::file_contents(vault_test::root() + "/drives/c/Sync/E/synch.dat"));
    IndexFileBase::changeCommitedFileTaskGuid(VFileName(weekly("synch.dat")), owner);
  };
  const auto holdOwner = [&] {
    TaskDataObject held = task17();
    held.id = 30;
    held.guid = owner;
    MemoryTaskDatabase::tasks()[30] = held;
  };
  const struct {
    const char* set;
    std::vector<std::uint32_t> entries;
    std::uint32_t journal;
    std::function<void()> beside;
    bool made;
  } cases[] = {
      {"an empty first set of a task that is gone", {}, 1, [] {}, true},
      {"one with an entry", {1}, 1, [] {}, false},
      {"one of a later journal", {}, 2, [] {}, false},
      {"one whose task a marker names", {}, 1, [&] { markerNaming(owner, false); }, false},
      {"one a marker of another task names", {}, 1, [&] { markerNaming(kLeftGuid, true); }, false},
      {"one of a task the vault holds", {}, 1, holdOwner, false},
      {"one whose mirror holds an entry", {1}, 1, [&] { emptyFirstMain(); }, false},
  };
  for (const auto& c : cases) {
    std::vector<VSynchEntry> entries;
    for (std::uint32_t number : c.entries) entries.push_back(*std::unique_ptr<VSynchEntry>(made(number)));
    vault_test::writeSynchFiles("C:\\Sync\\W", entries, c.journal);
    for (const char* name : {"synch.dat", "synch.mir"}) {
      IndexFileBase::changeCommitedFileTaskGuid(VFileName(weekly(name)), owner);
    }
    c.beside();
    TaskDataObject making = weeklyTask();
    const std::string error = vault_test::raisedText([&] { add(making); });
    if (c.made) {
      EXPECT_EQ("", error) << c.set;
      EXPECT_EQ(making.guid, ownerOf(weekly("synch.dat"))) << c.set;
      forget(making);
    } else {
      EXPECT_EQ(
          "The folder 'C:\\Sync\\W\\' holds the synch files of task " + owner + ": task 'Weekly' cannot be made there",
          error)
          << c.set;
      EXPECT_EQ(owner, ownerOf(weekly("synch.dat"))) << c.set;
      EXPECT_EQ(owner, ownerOf(weekly("synch.mir"))) << c.set;
    }
    MemoryTaskDatabase::tasks().erase(30);
    for (const char* name : {"synch.dat", "synch.mir", MountMarker::FILE_NAME}) {
      FileBase::deleteFile(weekly(name).c_str());
    }
  }
}

// The vault is asked by a GUID's one spelling: a task made with its GUID
// braced and in upper case, its set empty and of its first journal as any
// new task's is, is found there, and its set refuses the next making into
// the folder instead of being taken for a failed making's leftover.
TEST_F(TaskMakingTest, TheSetOfATaskMadeWithABracedUpperCaseGuidRefusesTheNextMaking) {
  TaskDataObject braced = weeklyTask();
  braced.guid = "{7E5E0A1B-0000-4000-8000-0000000000C3}";
  add(braced);
  const std::string main = vault_test::file_contents(weeklyPosix("synch.dat"));
  const std::string mirror = vault_test::file_contents(weeklyPosix("synch.mir"));
  TaskDataObject next = weeklyTask();
  EXPECT_EQ("The folder 'C:\\Sync\\W\\' holds the synch files of task " + braced.guid +
                ": task 'Weekly' cannot be made there",
            vault_test::raisedText([&] { add(next); }));
  EXPECT_EQ(main, vault_test::file_contents(weeklyPosix("synch.dat")));
  EXPECT_EQ(mirror, vault_test::file_contents(weeklyPosix("synch.mir")));
}

// A mount killed before its task row leaves its marker, the files it
// placed and its hidden copies; no mount runs and the vault holds no such
// task. The vault's making of the name clears what that marker proves, as
// the mount's own claim of the folder would, and then makes the set; what
// the marker does not prove is another task's and refuses it.
TEST_F(TaskMakingTest, AMakingClearsWhatAnAbandonedMountsMarkerProves) {
  leaveMount();
  vault_test::write_file(weeklyPosix("other.sec"), "another task's index");
  TaskDataObject made = weeklyTask();
  power_loss::start();
  add(made);
  power_loss::cut();
  EXPECT_EQ(made.guid, ownerOf(weekly("synch.dat")));
  EXPECT_EQ(made.guid, ownerOf(weekly("synch.mir")));
  for (const std::string& name :
       {std::string("a.sec"), MountMarker::temporaryName(kToken, "b.sec"), std::string(MountMarker::FILE_NAME)}) {
    EXPECT_FALSE(FileBase::exists(weekly(name))) << name;
  }
  EXPECT_TRUE(FileBase::exists(weekly("other.sec")));
  forget(made);

  // A synchronisation file changed since the marker named it is not the
  // mount's: the making is refused before its first change.
  leaveMount();
  vault_test::write_file(weeklyPosix("synch.dat"), vault_test::file_contents(weeklyPosix("synch.dat")) + "x");
  TaskDataObject refused = weeklyTask();
  EXPECT_EQ(std::string("The folder 'C:\\Sync\\W\\' holds the synch files of task ") + kLeftGuid +
                ": task 'Weekly' cannot be made there",
            vault_test::raisedText([&] { add(refused); }));
  EXPECT_TRUE(FileBase::exists(weekly(MountMarker::FILE_NAME)));
  EXPECT_TRUE(FileBase::exists(weekly("a.sec")));
}

// A backup's commit of the task that abandoned mount left, cut after its
// log: the log and the working copies of a task the vault does not hold
// go with the task's other files, each with a warning, and the set made is
// the new task's; so do those of the task's own GUID when its row was
// deleted and the task is asked for again, the new row having written
// nothing yet. A transaction of another task the vault holds refuses the
// making before anything changes, naming the way out; a making of a live
// task's set (an opening that found no set) keeps the task's own for its
// playback.
TEST_F(TaskMakingTest, AMakingClearsATransactionOfATaskTheVaultNoLongerHolds) {
  vault_test::NoPlaybackJobs noPlaybackJobs;
  const std::string id = "0A1B2C3D";
  const auto leaveTransaction = [&](const std::string& guid) {
    leaveMount();
    TransactionLog log(kWeekly, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    for (const char* name : {"synch.dat", "synch.mir"}) {
      vault_test::write_file(weeklyPosix(name + id), vault_test::file_contents(weeklyPosix(name)));
      IndexFileBase::changeCommitedFileTaskGuid(VFileName(weekly(name + id)), guid);
      log.addRecord(TransactionRecord(TransactionRecord::RENAME, FileBase::getFullFileCRC(weekly(name + id)),
                                      weekly(name + id), FileBase::getFullFileCRC(weekly(name)), weekly(name)));
    }
    ASSERT_TRUE(log.save());
  };
  const std::vector<std::string> transaction = {TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, "synch.dat" + id,
                                                "synch.mir" + id};
  leaveTransaction(kLeftGuid);
  TaskDataObject made = weeklyTask();
  const std::string log = logged([&] { EXPECT_EQ("", vault_test::raisedText([&] { add(made); })); });
  EXPECT_EQ(made.guid, ownerOf(weekly("synch.dat")));
  for (const std::string& name : transaction) {
    EXPECT_FALSE(FileBase::exists(weekly(name))) << name;
    EXPECT_NE(std::string::npos,
              log.find("Removing " + name + " left in 'C:\\Sync\\W\\' by a transaction of task " + kLeftGuid +
                       ", which the vault does not hold, before task 'Weekly' is made there"))
        << name << ": " << log;
  }
  forget(made);

  TaskDataObject again = weeklyTask();
  leaveTransaction(again.guid);
  const std::string remade = logged([&] { EXPECT_EQ("", vault_test::raisedText([&] { add(again); })); });
  EXPECT_EQ(again.guid, ownerOf(weekly("synch.dat")));
  for (const std::string& name : transaction) {
    EXPECT_FALSE(FileBase::exists(weekly(name))) << name;
    EXPECT_NE(std::string::npos,
              remade.find("Removing " + name + " left in 'C:\\Sync\\W\\' by a transaction of task " + again.guid +
                          ", whose earlier row the vault deleted, before task 'Weekly' is made there"))
        << name << ": " << remade;
  }
  forget(again);

  leaveTransaction(task17().guid);
  TaskDataObject refused = weeklyTask();
  EXPECT_EQ("The folder 'C:\\Sync\\W\\' holds " + transaction.front() + " of a transaction of task " + task17().guid +
                ": task 'Weekly' cannot be made there. The folder is that task's while the vault holds it: make the "
                "task under another name, or, if task " +
                task17().guid + " is no longer wanted, delete it from the vault and make the task again",
            vault_test::raisedText([&] { add(refused); }));
  for (const std::string& name : transaction) EXPECT_TRUE(FileBase::exists(weekly(name))) << name;
  EXPECT_TRUE(FileBase::exists(weekly(MountMarker::FILE_NAME)));
  EXPECT_EQ(kLeftGuid, ownerOf(weekly("synch.dat")));
  // The task's own set made again while its row lives.
  EXPECT_EQ("Task has unfinished transaction", vault_test::raisedText([&] {
              VSynchSet::createNew(task17(), kWeekly, false, DataObjects::ReplicationDirection(0));
            }));
  for (const std::string& name : transaction) EXPECT_TRUE(FileBase::exists(weekly(name))) << name;
}

// A marker of a mount under way in another process, or of a task that the
// vault holds, keeps the folder that mount's, even before the mount has
// placed its synchronisation files; so does a marker that cannot be
// parsed. Nothing there changes.
TEST_F(TaskMakingTest, AMarkerOfALiveMountOrOfATaskOfTheVaultRefusesTheMaking) {
  const MountMarker left = leaveMount();
  MountMarker open = left;
  open.files.clear();
  vault_test::write_file(weeklyPosix(MountMarker::FILE_NAME), open.text());
  for (const char* name : {"synch.dat", "synch.mir", "a.sec"}) FileBase::deleteFile(weekly(name).c_str());
  const std::string refusal = std::string("The folder 'C:\\Sync\\W\\' holds the marker of a mount of task ") +
                              kLeftGuid + ", under way or unfinished: task 'Weekly' cannot be made there";

  vault_test::ForkedChild mount([](vault_test::ForkedChild& self) {
    Pool::MountLock lock(kLeftGuid);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(mount.await_ready());
  TaskDataObject made = weeklyTask();
  EXPECT_EQ(refusal, vault_test::raisedText([&] { add(made); }));
  mount.go();
  EXPECT_EQ(0, mount.wait());

  TaskDataObject mounted = task17();
  mounted.id = 30;
  mounted.guid = kLeftGuid;
  MemoryTaskDatabase::tasks()[30] = mounted;
  made = weeklyTask();
  EXPECT_EQ(refusal, vault_test::raisedText([&] { add(made); }));
  EXPECT_FALSE(FileBase::exists(weekly("synch.dat")));
  EXPECT_TRUE(FileBase::exists(weekly(MountMarker::temporaryName(kToken, "b.sec"))));
  EXPECT_TRUE(FileBase::exists(weekly(MountMarker::FILE_NAME)));

  // A marker that cannot be parsed proves nothing and may be anyone's.
  MemoryTaskDatabase::tasks().erase(30);
  const std::string text = open.text();
  vault_test::write_file(weeklyPosix(MountMarker::FILE_NAME), text.substr(0, text.size() - 2));
  made = weeklyTask();
  EXPECT_EQ(
      "The folder 'C:\\Sync\\W\\' holds a mount marker that cannot be read (The mount marker mount.mark is "
      "damaged): task 'Weekly' cannot be made there",
      vault_test::raisedText([&] { add(made); }));
  EXPECT_TRUE(FileBase::exists(weekly(MountMarker::temporaryName(kToken, "b.sec"))));
}

// A crashed snapshot's cached copies of another task's set would be put
// back over the new set by the snapshot cleaner: they refuse the making as
// that task's synch files do. The task's own copies do not.
TEST_F(TaskMakingTest, AnotherTasksSnapshotCopiesRefuseTheMaking) {
  TaskDataObject other = task17();
  other.guid = kLeftGuid;
  VSynchSet::createNew(other, kWeekly, false, DataObjects::ReplicationDirection(0));
  for (const char* name : {"synch.dat", "synch.mir"}) {
    vault_test::write_file(weeklyPosix(std::string(name) + ".vba-cached.7"),
                           vault_test::file_contents(weeklyPosix(name)));
    FileBase::deleteFile(weekly(name).c_str());
  }
  TaskDataObject made = weeklyTask();
  EXPECT_EQ(std::string("The folder 'C:\\Sync\\W\\' holds synch.dat.vba-cached.7, a snapshot's copy of the synch "
                        "files of task ") +
                kLeftGuid + ": task 'Weekly' cannot be made there",
            vault_test::raisedText([&] { add(made); }));
  EXPECT_FALSE(FileBase::exists(weekly("synch.dat")));

  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  vault_test::write_file(posix("synch.mir.vba-cached.3"), vault_test::file_contents(posix("synch.mir")));
  EXPECT_EQ("", vault_test::raisedText(
                    [&] { VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0)); }));
}

}  // namespace
