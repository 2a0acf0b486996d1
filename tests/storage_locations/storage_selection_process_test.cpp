// The storage-allocation table and the selectors between real processes:
// records one process wrote seen by the next, concurrent updates adding up,
// a holder killed with the lock, greedy allocations shared, and the counter
// strategy against the stand-in counter library.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "logging/performance_counters_manager.h"
#include "logging/performance_instance_counter_storage_locations.h"
#include "platform/file_system.h"
#include "platform/handle_table.h"
#include "platform/sync_objects.h"
#include "storage_locations/storage_allocation.h"
#include "storage_locations/storage_location_selectors.h"
#include "tests/support/counter_library.h"
#include "tests/support/forked_child.h"
#include "tests/support/selector_fixture.h"

namespace StorageGroupsLocations {
namespace {

using Database = vault_test::StoragePolicyDatabase;
using DataObjects::StoragePolicyDataObject;

using vault_test::kGiB;
using NoShares = vault_test::RefusingShares;

// Checks that space allocated by one process counts for the others, and that the selectors choose
// by it. Forked children stop in ready_and_wait() until the parent calls go(), which fixes the
// order of steps, and they report through their exit code, where 0 is success. The last test stays
// in one process and steers the counter selector with counter values set by hand. The fixture pins
// the free space to 10 GiB on D and 20 GiB on E, so the choices do not depend on the machine's
// disks.
class StorageAllocationTest : public vault_test::SelectorFixture {
 protected:
  void SetUp() override {
    SelectorFixture::SetUp();
    ASSERT_TRUE(platform::set_disk_space_override("D:\\", 10 * kGiB, 100 * kGiB));
    ASSERT_TRUE(platform::set_disk_space_override("E:\\", 20 * kGiB, 100 * kGiB));
  }
  void TearDown() override {
    // The counter instances are shared by the whole process, so they must go before the next test
    // sets up its own.
    vault_test::destroyCounters();
    SelectorFixture::TearDown();
  }
};

StorageLocationWrapper location(const std::string& path, bool readOnly = false) {
  return vault_test::plainLocation(path, "", readOnly);
}

TEST_F(StorageAllocationTest, ProcessesShareTheTable) {
  // The children start before this process opens anything, so that each
  // opens the block and the mutex by name itself.
  vault_test::ForkedChild second([](vault_test::ForkedChild& self) {
    self.ready_and_wait();
    // Opened only after the release, when the parent has already written its record of 1; any
    // other sum ends the child with 1.
    AllocationInShm own;
    return own.getAllocatedSpace("G:\\Pool") == 1 ? 0 : 1;
  });
  std::vector<std::unique_ptr<vault_test::ForkedChild>> adders;
  for (int i = 0; i < 4; ++i) {
    adders.emplace_back(new vault_test::ForkedChild([](vault_test::ForkedChild& self) {
      self.ready_and_wait();
      AllocationInShm own;
      for (int n = 0; n < 100; ++n) own.updateAllocation("G:\\Pool", 3, 1000, 2000);
      return 0;
    }));
  }
  ASSERT_TRUE(second.await_ready());
  // Every child must be waiting before the table is opened below, or one could start its work too
  // early.
  for (auto& adder : adders) ASSERT_TRUE(adder->await_ready());

  // This process makes the block and finds it empty; the second sees its record.
  AllocationInShm table;
  table.readRecords();
  EXPECT_TRUE(StorageAllocation::records.empty());
  table.updateAllocation("G:\\Pool", 1, 1000, 2000);
  second.go();
  EXPECT_EQ(0, second.wait());

  // Concurrent updates add up exactly.
  for (auto& adder : adders) adder->go();
  for (auto& adder : adders) EXPECT_EQ(0, adder->wait());
  // 1 from this process plus 4 * 100 * 3 from the children is 1201; a lost update would make it
  // less. The records were made for "G:\\Pool" and are asked for by "G:\\", so the sum is kept for
  // the volume, not the directory.
  EXPECT_EQ(1201u, table.getAllocatedSpace("G:\\"));
}

TEST_F(StorageAllocationTest, AHolderKilledWithTheLockDoesNotStopTheOthers) {
  AllocationInShm table;
  table.updateAllocation("H:\\", 1, 10, 20);
  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    // This must be the very name the table uses for its lock. With another name the child would
    // hold an unrelated mutex and the test would pass without testing anything.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\AllocationInShmMutex_StrgAlloc");
    // Returning here skips ready_and_wait(), so the parent does not go on as if the lock were
    // held.
    if (!mutex || WaitForSingleObject(mutex, 1000) != WAIT_OBJECT_0) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  holder.kill();
  // The killed child has no exit code of its own, and wait() gives -1 for it.
  EXPECT_EQ(-1, holder.wait());
  // This update has to get past the lock of the dead process. The sum 1 + 2 = 3 shows that it was
  // written and that the earlier record survived.
  table.updateAllocation("H:\\", 2, 10, 20);
  EXPECT_EQ(3u, table.getAllocatedSpace("H:\\"));
}

TEST_F(StorageAllocationTest, GreedyAllocationsAreSeenByAnotherProcess) {
  // E has 20 GiB, D 10: this process takes 15 of E, so the other sees 5
  // left on E and places its 6 GiB on D.
  vault_test::ForkedChild other([](vault_test::ForkedChild& self) {
    self.ready_and_wait();
    NoShares shares;
    GreedyStorageLocationSelector selector;
    selector.init({location("D:\\Pool\\"), location("E:\\Pool\\")});
    const std::string chosen = selector
                                   .selectStorageLocation(2, 6 * kGiB, shares, DataObjects::OnlineStorageGroup,
                                                          StoragePolicyDataObject::NoFileType, nullptr)
                                   .GetPath();
    return chosen == "D:\\Pool\\" ? 0 : 1;
  });
  ASSERT_TRUE(other.await_ready());
  // This choice must fall between await_ready() and go(). Released earlier, the other process
  // could find E with its full 20 GiB and take it.
  NoShares shares;
  GreedyStorageLocationSelector selector;
  selector.init({location("D:\\Pool\\"), location("E:\\Pool\\")});
  EXPECT_EQ("E:\\Pool\\", selector
                              .selectStorageLocation(1, 15 * kGiB, shares, DataObjects::OnlineStorageGroup,
                                                     StoragePolicyDataObject::NoFileType, nullptr)
                              .GetPath());
  AllocationInShm table;
  // The selector entered the 15 GiB in the table itself; the test never calls updateAllocation
  // here.
  EXPECT_EQ(15 * kGiB, table.getAllocatedSpace("E:\\"));
  other.go();
  EXPECT_EQ(0, other.wait());
  // The other process has ended, yet its 6 GiB still count.
  EXPECT_EQ(6 * kGiB, table.getAllocatedSpace("D:\\"));
}

TEST_F(StorageAllocationTest, TheCounterStrategyTakesTheLeastTrafficOfWritableConnectedLocations) {
  vault_test::loadLibrariesFrom(vault_test::standin_dir());
  // The lister is replaced before init(), which makes the instances from the paths it returns, so
  // this test needs no stored areas.
  PerformanceInstanceCounterStorageLocations::setStorageLocationLister([] {
    return PerformanceInstanceCounterStorageLocations::StorageGroupPaths{
        {"D:\\Pool\\", "E:\\Pool\\", "F:\\Pool\\"}};
  });
  PerformanceInstanceCounterStorageLocations& instances = PerformanceInstanceCounterStorageLocations::instance();
  instances.init();
  PerformanceCountersManager& counters = PerformanceCountersManager::instance();
  const unsigned d = instances.getGroupInstance("D:\\Pool\\")->getId();
  const unsigned e = instances.getGroupInstance("E:\\Pool\\")->getId();
  const unsigned f = instances.getGroupInstance("F:\\Pool\\")->getId();
  // The sums are D 300 + 200 = 500, E 150 + 50 = 200 and F 10. F has the least traffic but is
  // offered as read-only below, so choosing by traffic alone would give the wrong answer.
  counters.incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(40), d, 300);
  counters.incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(36), d, 200);
  counters.incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(36), e, 150);
  counters.incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(40), e, 50);
  counters.incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(40), f, 10);

  NoShares shares;
  UNCStorageLocation unc;
  unc.path = "\\\\srv\\share\\Pool\\";
  unc.usesDefaultCredentials = false;
  // The two locations that must be passed over come first, so taking the first candidate would
  // fail too.
  const std::vector<StorageLocationWrapper> candidates = {location("F:\\Pool\\", true), StorageLocationWrapper(unc),
                                                          location("D:\\Pool\\"), location("E:\\Pool\\")};
  struct Case {
    int mask;
    const char* chosen;
  } cases[] = {{3, "E:\\Pool\\"}, {1, "E:\\Pool\\"}, {2, "E:\\Pool\\"}};
  // E wins under each mask: it is lower than D in both counters, 50 against 300 and 150 against
  // 200, and so also in their sum.
  for (const Case& c : cases) {
    PerformanceCountersStorageLocationSelector selector(c.mask);
    selector.init(candidates);
    EXPECT_EQ(c.chosen, selector
                            .selectStorageLocation(1, 1, shares, DataObjects::OnlineStorageGroup,
                                                   StoragePolicyDataObject::NoFileType, nullptr)
                            .GetPath())
        << c.mask;
  }
  // Only mask 3 adds both counters, so each full sum is logged once over the three runs; the other
  // masks read a single counter, such as 300 or 200 for D.
  EXPECT_EQ(1u, countLogged("Read Counter 500 from the PerformanceCounters for path D:\\Pool\\"));
  EXPECT_EQ(1u, countLogged("Read Counter 200 from the PerformanceCounters for path E:\\Pool\\"));
  // Only read-only and unreachable candidates: nothing, reported.
  PerformanceCountersStorageLocationSelector selector(3);
  // D was a valid candidate above and is now read-only as well, which leaves nothing to choose
  // from.
  selector.init({location("F:\\Pool\\", true), StorageLocationWrapper(unc), location("D:\\Pool\\", true)});
  EXPECT_THROW(selector.selectStorageLocation(1, 1, shares, DataObjects::OnlineStorageGroup,
                                              StoragePolicyDataObject::NoFileType, nullptr),
               VaultOutOfStorageException);
}

}  // namespace
}  // namespace StorageGroupsLocations
