// Processes sharing one task's synchronisation set through the directory's
// real lock: savers that meet, and savers killed at each step of a save.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/synch_set.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "storage_io/file_base.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"
#include "tests/support/small_drive.h"
#include "tests/support/synch_entries.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::TaskDataObject;
using vault_test::ForkedChild;
using vault_test::MemoryTaskDatabase;

// Forked children and the parent open, change and close one set, and the tests then read the files
// back to see which changes survived. A child starts with the fixture's task as it was at the fork
// and reports through its exit code. Where saves have to meet, children stop in ready_and_wait
// until the parent has seen all of them ready and calls go. Checks go through contents, which
// opens the set anew, and journalOf, which reads a counter from one file's header.
const char kDir[] = "C:\\Sync\\T";

bool dropAll(const TaskDataObject&) { return true; }

// Reads one file directly, not through the set, so that the main file and its mirror can be
// compared. The counter is a little-endian 32-bit value at byte 40 of the header's task area. A
// save writes one above what its set read at opening: createNew and the one save of SetUp leave 2.
std::uint32_t journalOf(const char* name) {
  RecordContainer<SyncEntryRecord> file;
  file.open((std::string(kDir) + "\\" + name).c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  file.verify(true);
  return coding::get_le32(file.header().taskArea + 40);
}

class SynchSetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the folder and the files so that they are made on this drive. What is held in
    // memory outlives a killed process, which is all these tests need.
    memoryDrive = vault_test::driveCInMemory();  // kills, never a power cut
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    task = vault_test::useMemorySynchTask(kDir);
    VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
    save([](VSynchSet& set) {
      // Tests start from these two entries, 18 building on 17, and count them in their expected
      // totals.
      set.AddEntry(vault_test::newSynchEntry(17));
      set.AddEntry(vault_test::newSynchEntry(18, 17));
    });
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  template <typename Change>
  void save(Change change) {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    change(set);
    set.Close(true, &dropAll);
  }

  // The numbers and serial numbers (1 unless changed) the next opening gives.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> contents() {
    // This set is never closed with saving, so looking at the contents does not move the journal.
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir, task, false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    for (auto it = set.begin(); it != set.end(); ++it) found.emplace_back(it->first, it->second->serialNumber);
    return found;
  }

  std::unique_ptr<vault_test::SmallDrive> memoryDrive;
  TaskDataObject task;
};

TEST_F(SynchSetProcessTest, ChangesOfTwoProcessesBothReachTheFiles) {
  ASSERT_EQ(journalOf("synch.dat"), 2u);
  // Opened before the child saves, so this set knows 17 and 18 but not 20. Its Close must
  // therefore merge its change into the files as they are by then; writing out only what it holds
  // would lose 20.
  VSynchSet mine(VSynchSet::ExcludePartialEntries, false);
  mine.Open(kDir, task, false);
  ForkedChild other([this](ForkedChild&) {
    save([](VSynchSet& set) { set.AddEntry(vault_test::newSynchEntry(20, 18)); });
    return 0;
  });
  // Waiting here fixes the order: the child's save is complete before this process closes its set.
  ASSERT_EQ(other.wait(), 0);
  EXPECT_EQ(journalOf("synch.dat"), 3u);
  // The change is made on a copy and handed over through update, not written into the set's own
  // entry.
  VSynchEntry changed(*mine.FindEntry(18));
  changed.serialNumber = 1818;
  mine.update(changed);
  mine.Close(true, &dropAll);
  // One above what this set read at its opening.
  EXPECT_EQ(journalOf("synch.dat"), 3u);
  EXPECT_EQ(journalOf("synch.mir"), 3u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{17, 1}, {18, 1818}, {20, 1}};
  EXPECT_EQ(contents(), expected);
}

TEST_F(SynchSetProcessTest, ConflictsWithAnotherProcessStopTheSave) {
  // Both sets have to be open before the child saves. Each then holds an outdated view, without 20
  // and with 18 still present, and the clash can only come to light in Close.
  VSynchSet creator(VSynchSet::ExcludePartialEntries, false);
  creator.Open(kDir, task, false);
  VSynchSet modifier(VSynchSet::ExcludePartialEntries, false);
  modifier.Open(kDir, task, false);
  ForkedChild other([this](ForkedChild&) {
    save([](VSynchSet& set) {
      set.AddEntry(vault_test::newSynchEntry(20, 18));
      set.deleteSyncAndRelink(18, VSynchSet::SilentRelinking);
    });
    return 0;
  });
  ASSERT_EQ(other.wait(), 0);
  creator.AddEntry(vault_test::newSynchEntry(20, 18));
  // Messages print the entry number in decimal, padded to eight digits, so 20 reads 00000020.
  EXPECT_EQ(vault_test::raisedText([&] { creator.Close(true, &dropAll); }),
            "Could not create sync entry #00000020: it already exists");
  // FindEntry still finds 18, because this set was read before the child deleted it.
  VSynchEntry changed(*modifier.FindEntry(18));
  changed.serialNumber = 1818;
  modifier.update(changed);
  EXPECT_EQ(vault_test::raisedText([&] { modifier.Close(true, &dropAll); }),
            "Could not modify sync #00000018: it was deleted by another process");
  // The other process's save stands: 20 now builds on 17.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{17, 1}, {20, 1}};
  EXPECT_EQ(contents(), expected);
  // SetUp left 2 and the child's save made it 3; neither refused save may raise it further.
  EXPECT_EQ(journalOf("synch.dat"), 3u);
}

TEST_F(SynchSetProcessTest, SaversReleasedTogetherAllCount) {
  constexpr std::uint32_t kSavers = 4;
  std::vector<std::unique_ptr<ForkedChild>> savers;
  for (std::uint32_t i = 0; i < kSavers; ++i) {
    savers.emplace_back(new ForkedChild([this, i](ForkedChild& self) {
      VSynchSet set(VSynchSet::ExcludePartialEntries, false);
      set.Open(kDir, task, false);
      // Numbers 30 to 33 differ between savers, so no save is refused as a duplicate, and 2 + 4 =
      // 6 entries must remain.
      set.AddEntry(vault_test::newSynchEntry(30 + i, 18));
      self.ready_and_wait();
      set.Close(true, &dropAll);
      return 0;
    }));
  }
  // All savers must have opened before the first is released; otherwise an early save could be
  // seen by a later opening and there would be nothing to merge.
  for (auto& saver : savers) ASSERT_TRUE(saver->await_ready());
  for (auto& saver : savers) saver->go();
  for (auto& saver : savers) EXPECT_EQ(saver->wait(), 0);
  EXPECT_EQ(contents().size(), 2u + kSavers);
}

// The files resolve case-blind: two spellings of the folder are one set,
// so they must be one lock, or the savers overwrite each other's saves.
TEST_F(SynchSetProcessTest, TwoSpellingsOfTheFolderLoseNoSave) {
  constexpr std::uint32_t kAdds = 600;
  const char* spellings[] = {"C:\\Sync\\T", "c:\\SYNC\\t"};
  std::vector<std::unique_ptr<ForkedChild>> savers;
  for (std::uint32_t s = 0; s < 2; ++s) {
    savers.emplace_back(new ForkedChild([this, s, &spellings](ForkedChild& self) {
      // Unlike the test above, the opening comes after the release, so openings and saves of the
      // two processes overlap through all 600 rounds.
      self.ready_and_wait();
      for (std::uint32_t i = 0; i < kAdds; ++i) {
        VSynchSet set(VSynchSet::ExcludePartialEntries, false);
        set.Open(spellings[s], task, false);
        // The first process adds 1000 to 1599 and the second 2000 to 2599. The numbers never
        // clash, so a total below 2 + 1200 = 1202 means that a save was lost.
        set.AddEntry(vault_test::newSynchEntry(1000 * (s + 1) + i));
        set.Close(true, &dropAll);
      }
      return 0;
    }));
  }
  for (auto& saver : savers) ASSERT_TRUE(saver->await_ready());
  for (auto& saver : savers) saver->go();
  for (auto& saver : savers) EXPECT_EQ(saver->wait(), 0);
  EXPECT_EQ(contents().size(), 2u + 2 * kAdds);
}

TEST_F(SynchSetProcessTest, ASaverKilledAtAnyStepLeavesOneWholeSave) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> before{{17, 1}, {18, 1}};
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> after{{17, 1}, {18, 1}, {19, 1}};
  struct Step {
    const char* name;
    const char* rule;  // where the saver dies
    bool saved;        // whether the next opening sees its save
  };
  // In the order a save reaches them. The save counts from the moment synch.dat.new has been moved
  // into place: before that the next opening gives the old entries, after it the new ones, even
  // while the mirror is still a save behind.
  const Step steps[] = {
      {"main written", "MoveFileEx=kill@*synch.dat.new", false},
      {"main moved", "DeleteFile=kill@*synch.dat.old", true},
      {"mirror written", "MoveFileEx=kill@*synch.mir.new", true},
      {"mirror moved", "DeleteFile=kill@*synch.mir.old", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ForkedChild saver([this, &step](ForkedChild&) {
      vault_test::injectFileFailures(step.rule);
      save([](VSynchSet& set) { set.AddEntry(vault_test::newSynchEntry(19, 18)); });
      return 0;
    });
    EXPECT_EQ(saver.wait(), -1);  // killed
    sys_setconfigstr("ErrorTestFailures", "");
    EXPECT_EQ(contents(), step.saved ? after : before);
    // The next save takes the dead saver's lock and overwrites what it left.
    save([&step](VSynchSet& set) {
      // Takes 19 out again where it was saved and changes nothing otherwise, so every step starts
      // from 17 and 18.
      if (step.saved) set.deleteSyncAndRelink(19, VSynchSet::SilentRelinking);
    });
    EXPECT_EQ(contents(), before);
    // A saver killed before the mirror was moved left the two files at different counters; equal
    // ones show that this save wrote both.
    EXPECT_EQ(journalOf("synch.dat"), journalOf("synch.mir"));
  }
}

}  // namespace
