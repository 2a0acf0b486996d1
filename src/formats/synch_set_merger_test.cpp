/*
 * Runs the merger on real synch files under a test root whose drives stand for C: and D:, with the
 * task, its pools and its secondary storages held in an in-memory database. A test first stores
 * entries for the online and the secondary directory, then opens both sets, merges, and looks at
 * the online set in memory or after saving and rereading it. The last two tests drop the merger
 * and check the upgrade that opening a set performs on old file locations. The fixture's task is
 * shared by these steps, and its standalone flag at the moment of opening decides whether that
 * upgrade runs.
 */
#include "formats/synch_set_merger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage_io/file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;

const char kOnlineDir[] = "C:\\Sync\\T";
const char kSecondaryDir[] = "D:\\Sec\\T";
constexpr std::uint32_t kOnline = 0x10000;
constexpr std::uint32_t kSecondary = 0x20000;
// Contains the kSecondary bit as well as 0x40000, so code that tests the secondary bit alone takes
// a detached entry for a secondary one.
constexpr std::uint32_t kDetached = 0x60000;

// A previous number of 0 means no parent. The raw pointer goes to store(), where AddEntry takes
// ownership of it.
VSynchEntry* made(std::uint32_t number, std::uint32_t previous, std::uint32_t peripheral, const std::string& location) {
  return vault_test::newSynchEntry(number, previous, peripheral, location.c_str());
}

// Given to Close as its partial-entry check. With true the save rereads the files in the set's own
// mode; false would make an ExcludePartialEntries set take partial entries in, and a null check
// logs a warning.
bool dropAll(const TaskDataObject&) { return true; }

class SynchSetMergerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    vault_test::make_dirs(vault_test::root() + "/drives/d/Sec/T");
    task = vault_test::useMemorySynchTask(kOnlineDir);
    // Not standalone: the upgrade runs.
    task.standalone = false;
    task.synchLocation = "C:\\Sync\\";
    // The row has to exist before any set is saved: saving a task's own set throws when the vault
    // no longer holds the task.
    MemoryTaskDatabase::tasks()[17] = task;
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  // Files at `directory` holding `entries` as given: written for a task
  // whose path-formatting flag keeps the upgrade out.
  void store(const std::string& directory, const std::vector<VSynchEntry*>& entries) {
    // A copy, so that the fixture's task keeps its own flag and a later opened() still upgrades.
    TaskDataObject writer = task;
    writer.standalone = true;
    // One test stores twice in the same directory. Entries left from the first time would be
    // loaded again, and AddEntry throws for a number that is already active.
    for (const char* name : {"\\synch.dat", "\\synch.mir"}) FileBase::deleteFile((directory + name).c_str());
    VSynchSet::createNew(writer, directory, false, DataObjects::ReplicationDirection(0));
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(directory, writer, true);
    for (VSynchEntry* e : entries) set.AddEntry(e);
    // The entries are only pending creations until here; the save rereads the empty files just
    // made, applies the creations and writes both synch.dat and synch.mir.
    set.Close(true, &dropAll);
  }

  // Opens with the fixture's task as it is now, so a test switches the upgrade off by setting
  // task.standalone before the call.
  boost::shared_ptr<VSynchSet> opened(const std::string& directory,
                                      VSynchSet::PartialEntryMode mode = VSynchSet::ExcludePartialEntries) {
    boost::shared_ptr<VSynchSet> set(new VSynchSet(mode, false));
    set->Open(directory, task, false);
    return set;
  }

  // The word for a missing entry keeps it apart from an entry whose location is empty.
  static std::string locationOf(const VSynchSet& set, std::uint32_t number) {
    auto it = set.FindEntryIterator(number);
    return it == set.end() ? "absent" : it->second->location.GetPath();
  }

  template <typename Call>
  static std::string logged(Call call) {
    testing::internal::CaptureStdout();
    call();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }

  TaskDataObject task;
};

TEST_F(SynchSetMergerTest, SecondaryEntriesComeInAndVanishedOnesGo) {
  // 3 and 4 are both missing on the secondary side, but only 4 is a secondary entry at {G}; 3 is
  // an online one and has to survive.
  store(kOnlineDir, {made(3, 0, kOnline, "C:\\v\\3"), made(4, 3, kSecondary, "{G}"), made(5, 4, kSecondary, "{G}"),
                     made(6, 0, kOnline, "C:\\v\\6"), made(7, 0, kSecondary, "C:\\other")});
  store(kSecondaryDir,
        {made(5, 0, kOnline, "x"), made(6, 0, kOnline, "y"), made(7, 0, kOnline, "{g}"), made(9, 7, kOnline, "z")});
  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir);
  boost::shared_ptr<VSynchSet> secondary = opened(kSecondaryDir);
  const std::string log = logged([&] { SynchSetMerger::mergeWithSecondaryEntries(online, secondary, "{G}"); });

  // 9 is new: a secondary entry at the pool.
  const VSynchEntry* nine = online->FindEntry(9);
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(nine->location.GetPath(), "{G}");
  // 9 is marked online in the secondary files. Masking both bits shows that the online one was
  // cleared and not merely joined by the secondary one.
  EXPECT_EQ(nine->peripheral & (kOnline | kSecondary), kSecondary);
  EXPECT_NE(log.find("Incorporating secondary safeset 00000009 into the safeset bank.\n"), std::string::npos) << log;
  // Present ones move to the pool, whatever their kind.
  EXPECT_EQ(locationOf(*online, 6), "{G}");
  EXPECT_EQ(locationOf(*online, 7), "{G}");
  EXPECT_EQ(locationOf(*online, 5), "{G}");
  // 4 is gone on the secondary side: deleted, 5 relinked silently.
  EXPECT_EQ(online->FindEntry(4), nullptr);
  // 5 pointed at 4, whose previous number is 3. Relinking accepts only a parent of the deleted
  // entry's storage class, and 3 is online while 4 is secondary, so the search ends with parent 0.
  EXPECT_EQ(online->FindEntry(5)->synchcmp, 0u);
  EXPECT_NE(log.find("Removing non-existing secondary safeset 00000004 from safeset bank.\n"), std::string::npos);
  // Relinking writes one of these two texts for each dependant when asked to log, so the absence
  // of both shows that the merge relinks with logging off.
  EXPECT_EQ(log.find("Marking safeset"), std::string::npos) << log;
  EXPECT_EQ(log.find("Changing synch entry"), std::string::npos) << log;

  // The save carries it all.
  online->Close(true, &dropAll);
  boost::shared_ptr<VSynchSet> reread = opened(kOnlineDir);
  // Left are 3, 5, 6, 7 and 9. The save applies the pending changes to the reread files and only
  // then drops the inactive 4, after 5 has lost its link to it.
  EXPECT_EQ(reread->NumEntries(), 5u);
  EXPECT_EQ(locationOf(*reread, 9), "{G}");
  EXPECT_EQ(locationOf(*reread, 4), "absent");
}

TEST_F(SynchSetMergerTest, ALocationEqualToTheGuidIgnoringCaseStays) {
  // 9 exists on both sides, so it is neither added nor deleted and only the location rule can
  // touch it.
  store(kOnlineDir, {made(9, 0, kSecondary, "{g}")});
  store(kSecondaryDir, {made(9, 0, kOnline, "z")});
  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir);
  SynchSetMerger::mergeWithSecondaryEntries(online, opened(kSecondaryDir), "{G}");
  EXPECT_EQ(locationOf(*online, 9), "{g}");
}

TEST_F(SynchSetMergerTest, AnEmptyPoolGuidKeepsLocations) {
  store(kOnlineDir, {made(2, 0, kSecondary, ""), made(3, 0, kSecondary, "{G}")});
  store(kSecondaryDir, {made(8, 0, kOnline, "D:\\sec\\8")});
  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir);
  SynchSetMerger::mergeWithSecondaryEntries(online, opened(kSecondaryDir), "");
  EXPECT_EQ(locationOf(*online, 8), "D:\\sec\\8");
  // Only entries without a location are taken for the pool's.
  EXPECT_EQ(online->FindEntry(2), nullptr);
  // 3 is missing on the secondary side too, yet {G} is not the pool this call names, so its
  // absence proves nothing. In the first test the same location got 4 deleted.
  EXPECT_NE(online->FindEntry(3), nullptr);
}

TEST_F(SynchSetMergerTest, ADirectoryWithoutFilesLeavesTheOnlineSetAlone) {
  store(kOnlineDir, {made(3, 0, kSecondary, "{G}")});
  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir);
  vault_test::make_dirs(vault_test::root() + "/drives/d/Empty");
  // The failure has to come before any deletion: taken for an empty set, the directory would make
  // 3 look vanished.
  EXPECT_EQ(vault_test::raisedText([&] { SynchSetMerger::mergeWithSecondaryEntries(online, "D:\\Empty", "{G}"); }),
            "Could not find synch file in 'D:\\Empty'");
  EXPECT_NE(online->FindEntry(3), nullptr);
  // By directory it is opened without a task and read only.
  store(kSecondaryDir, {made(3, 0, kOnline, "z"), made(4, 0, kOnline, "z")});
  SynchSetMerger::mergeWithSecondaryEntries(online, kSecondaryDir, "{G}");
  EXPECT_NE(online->FindEntry(4), nullptr);
}

// A secondary set whose one file is damaged and whose other is missing is
// no set at all: the merge is refused and the pool's entries stay online.
TEST_F(SynchSetMergerTest, ALoneDamagedSecondaryFileLeavesTheOnlineSetAlone) {
  store(kOnlineDir, {made(3, 0, kSecondary, "{G}"), made(4, 3, kSecondary, "{G}")});
  store(kSecondaryDir, {made(3, 0, kOnline, "z"), made(4, 0, kOnline, "z")});
  const std::string posixDir = vault_test::root() + "/drives/d/Sec/T/";
  std::string bytes = vault_test::file_contents(posixDir + "synch.dat");
  // An assertion that ends the test, because the next line indexes the buffer at 582.
  ASSERT_GT(bytes.size(), 600u);
  // Flips a single bit and keeps the length, so only a check of the contents can notice the
  // damage.
  bytes[512 + 70] ^= 0x20;
  vault_test::write_file(posixDir + "synch.dat", bytes);
  // With an intact mirror the set could be recovered; removing it leaves the damaged file alone.
  FileBase::deleteFile((std::string(kSecondaryDir) + "\\synch.mir").c_str());

  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir);
  EXPECT_EQ(vault_test::raisedText([&] { SynchSetMerger::mergeWithSecondaryEntries(online, kSecondaryDir, "{G}"); }),
            "The main synch file is physically corrupted and the mirror synch file is missing: can not recover");
  EXPECT_NE(online->FindEntry(3), nullptr);
  EXPECT_NE(online->FindEntry(4), nullptr);
  // The refused merge must not repair or rewrite the secondary file either, hence the comparison
  // byte for byte.
  EXPECT_EQ(vault_test::file_contents(posixDir + "synch.dat"), bytes);
}

// A pool that answers the secondary directory for whatever index is asked and has no connection
// policy, only a null pointer.
class Descriptor : public Pool::PoolStorageDescriptor {
 public:
  std::string getPoolGuid() const override { return "{G}"; }
  std::string getNextPoolFileLocation(const std::string&, std::uint64_t) override { return kSecondaryDir; }
  std::string getPoolIndexLocation(std::int32_t, std::uint64_t) override { return kSecondaryDir; }
  void updateDbPoolLocations() override {}
  std::uint64_t getMaxPoolFileSize() override { return 0; }
  DataObjects::StorageGroupType getStorageGroupType() const override { return DataObjects::SecondaryStorageGroup; }
  boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy> getConnectPolicy() override { return {}; }
};

TEST_F(SynchSetMergerTest, APoolDescriptorGivesItsIndexLocationAndGuid) {
  store(kOnlineDir, {});
  store(kSecondaryDir, {made(4, 0, kOnline, "z")});
  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir);
  SynchSetMerger::mergeWithSecondaryEntries(online, boost::shared_ptr<Pool::PoolStorageDescriptor>(new Descriptor));
  // One check covers both answers: 4 can only come from the files in the index location, and its
  // stored location z becomes {G} only through the descriptor's GUID.
  EXPECT_EQ(locationOf(*online, 4), "{G}");
}

// Status 0 stands for a current record; the upgrade passes over the one made with status 1. Task
// 17 is the fixture's row.
DataObjects::SecondaryStorageDataObject secondaryRecord(std::uint32_t id, const std::string& path,
                                                        const std::string& guid, std::uint32_t status = 0) {
  DataObjects::SecondaryStorageDataObject record;
  record.secondaryStorageId = id;
  record.taskId = 17;
  record.path = path;
  record.poolGuid = guid;
  record.status = status;
  return record;
}

TEST_F(SynchSetMergerTest, TheUpgradeGivesPoolGuidsToOldLocations) {
  // Two pools are offered, and the expected results show that .pool locations take the one with
  // the UPGV5_ prefix, not the first in the list.
  MemoryTaskDatabase::pools()[17] = {{"{plain}", 1}, {"UPGV5_{u}", 1}};
  MemoryTaskDatabase::secondaryStorages() = {
      secondaryRecord(1, "\\\\nas\\old\\", "{detached}", 1),
      secondaryRecord(2, "\\\\NAS\\sec\\", "{s}"),
  };
  store(kOnlineDir, {
                        made(1, 0, kOnline, "C:\\pools\\p1.POOL"),
                        made(2, 0, 0x110000, "C:\\pools\\p2.pool"),
                        made(3, 0, kOnline, ".pool"),
                        made(4, 0, kOnline, "C:\\v\\4.SECONDARY"),
                        made(5, 0, kSecondary, "\\\\nas\\sec\\T\\5.secondary"),
                        made(6, 0, kDetached, "\\\\nas\\sec\\T\\6.SECONDARY"),
                        made(7, 0, kSecondary, "\\\\nas\\old\\T\\7.SECONDARY"),
                        made(8, 0, kSecondary, ".SECONDARY"),
                    });
  // One table serves two comparisons, in memory after opening and again from the saved files.
  struct Expected {
    std::uint32_t number;
    const char* location;
  };
  const Expected expected[] = {
      {1, "UPGV5_{u}"},
      {2, "UPGV5_{u}"},
      {3, ".pool"},                         // five characters only
      {4, "C:\\v\\4.SECONDARY"},            // online: the secondary rule is not offered
      {5, "{s}"},                           // checked even though a GUID was found
      {6, "\\\\nas\\sec\\T\\6.SECONDARY"},  // detached
      {7, "\\\\nas\\old\\T\\7.SECONDARY"},  // only a record that is not current matches
      {8, ".SECONDARY"},                    // ten characters only
  };
  boost::shared_ptr<VSynchSet> online = opened(kOnlineDir, VSynchSet::IncludePartialEntries);
  for (const Expected& e : expected) EXPECT_EQ(locationOf(*online, e.number), e.location) << e.number;
  online->Close(true, &dropAll);
  // The save writes them.
  task.standalone = true;
  // The flag now keeps the upgrade out, so GUIDs found by this opening were really written to the
  // files and not made afresh while loading.
  boost::shared_ptr<VSynchSet> reread = opened(kOnlineDir, VSynchSet::IncludePartialEntries);
  for (const Expected& e : expected) EXPECT_EQ(locationOf(*reread, e.number), e.location) << e.number;

  // A task whose path-formatting flag is set is left alone.
  store(kOnlineDir, {made(1, 0, kOnline, "C:\\pools\\p1.POOL"), made(5, 0, kSecondary, "\\\\nas\\sec\\5.SECONDARY")});
  // The flag is still set here. Both locations are of kinds that were replaced above, one by the
  // pool rule and one by the secondary rule, so each would change if the upgrade ran.
  boost::shared_ptr<VSynchSet> standalone = opened(kOnlineDir);
  EXPECT_EQ(locationOf(*standalone, 1), "C:\\pools\\p1.POOL");
  EXPECT_EQ(locationOf(*standalone, 5), "\\\\nas\\sec\\5.SECONDARY");
}

TEST_F(SynchSetMergerTest, ASecondaryLocationTakesTheGuidOfItsRecord) {
  MemoryTaskDatabase::secondaryStorages() = {secondaryRecord(1, "D:\\Sec\\T\\", "{s}")};
  // The entry is online and ends in .pool, but no pool is registered in this test, so a GUID can
  // only come from the storage record whose path is this directory.
  store(kSecondaryDir, {made(1, 0, kOnline, "D:\\Sec\\T\\1.pool")});
  // Without the task label it is no secondary location.
  EXPECT_EQ(locationOf(*opened(kSecondaryDir), 1), "D:\\Sec\\T\\1.pool");
  // Nothing else changes between the two openings, so the label file alone makes the directory
  // count as a secondary location.
  vault_test::write_file(vault_test::root() + "/drives/d/Sec/T/TaskLabel.cfg", "label");
  EXPECT_EQ(locationOf(*opened(kSecondaryDir), 1), "{s}");
}

}  // namespace
