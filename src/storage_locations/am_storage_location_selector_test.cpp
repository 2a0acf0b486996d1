// The policy-switching selector, the usage levels behind it, the selector
// factory and the out-of-storage test, on drives whose free space the test
// fixes and a vault database of the test's own.

#include "storage_locations/am_storage_location_selector.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "foundation/settings.h"
#include "platform/file_system.h"
#include "storage_locations/storage_location_disk_usage.h"
#include "storage_locations/storage_location_selector_factory.h"
#include "storage_locations/storage_location_selectors.h"
#include "storage_locations/storage_locations.h"
#include "tests/support/selector_fixture.h"

namespace StorageGroupsLocations {
namespace {

using Database = vault_test::StoragePolicyDatabase;
using Usage = VaultUtilities::StorageLocationDiskUsage;

using vault_test::kGiB;

StorageLocationWrapper location(const std::string& path) { return vault_test::plainLocation(path); }

// Gives each test two online locations on drives of 100 GiB, a numbered task bound to E and a
// selector that has no locations yet. Tests call init themselves, because one of them checks the
// state before it.
class PolicySelectionTest : public vault_test::SelectorFixture {
 protected:
  void SetUp() override {
    SelectorFixture::SetUp();
    Database::addOnline("D:\\Pool\\");
    Database::addOnline("E:\\Pool\\");
    // Both drives start nearly empty, whatever the real disk holds.
    for (const char* root : {"D:\\", "E:\\"}) ASSERT_TRUE(platform::set_disk_space_override(root, 90 * kGiB, 100 * kGiB));
    task.id = 7;
    // Written in lower case on purpose: the tests that expect "E:\Pool\" then also prove that
    // paths are compared without regard to case.
    task.synchLocation = "e:\\pool\\";
    selector.reset(new AMStorageLocationSelector);
  }
  // Percent used of 100 GiB; the samples of the allocation table go stale.
  static void used(const std::string& root, std::uint64_t percent) {
    // The override takes free space, not used space: 85 percent becomes 15 GiB free of 100.
    ASSERT_TRUE(platform::set_disk_space_override(root, (100 - percent) * kGiB, 100 * kGiB));
    sys_sleep(400);
  }
  std::string select(StorageLocationSelector& selector, const std::string& name,
                     DataObjects::TaskDataObject* forTask,
                     DataObjects::StorageGroupType type = DataObjects::OnlineStorageGroup) {
    return selector.selectStorageLocation(1, 1, policy, type, name, forTask).GetPath();
  }
  // Returns the message of the exception so that a test can compare it. When the call succeeds the
  // fixed text makes the comparison fail visibly; an exception not derived from std::exception
  // passes through.
  static std::string raised(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "nothing raised";
  }

  vault_test::RefusingShares policy;
  DataObjects::TaskDataObject task;
  std::unique_ptr<AMStorageLocationSelector> selector;  // made once the database is there
  // The order matters, since the task-bound policies try the locations from first to last.
  const std::vector<StorageLocationWrapper> both = {location("D:\\Pool\\"), location("E:\\Pool\\")};
};

TEST_F(PolicySelectionTest, UsagePercentAndLevels) {
  // 10 GiB free of 40 leaves 30 used, and 30 / 40 is the 75% expected below.
  ASSERT_TRUE(platform::set_disk_space_override("D:\\", 10 * kGiB, 40 * kGiB));
  std::uint64_t usedBytes = 0, available = 0;
  EXPECT_EQ(75u, Usage::getUsagePercentage(std::string("D:\\Pool\\"), "", &usedBytes, &available));
  EXPECT_EQ(30 * kGiB, usedBytes);
  EXPECT_EQ(10 * kGiB, available);
  EXPECT_EQ(1u, countLogged("Location 'D:\\Pool\\' :   usage = 75%"));
  used("D:\\", 100);
  EXPECT_EQ(100u, Usage::getUsagePercentage(VFileName("D:\\Pool\\"), "", nullptr, nullptr));

  // Both limits belong to the higher level: with 80 and 98, a usage of 79 is Normal, 80 is already
  // Warning and 98 is already Stop.
  EXPECT_EQ(Usage::Normal, Usage::getUsageLevel(80, 98, 79));
  EXPECT_EQ(Usage::Warning, Usage::getUsageLevel(80, 98, 80));
  EXPECT_EQ(Usage::Stop, Usage::getUsageLevel(80, 98, 98));
  sys_setconfignum("EnableStorageMonitor", 0);
  // With the monitor off even a full drive counts as Normal.
  EXPECT_EQ(Usage::Normal, Usage::getUsageLevel(80, 98, 100));
}

TEST_F(PolicySelectionTest, TheFillLevelChoosesThePolicy) {
  selector->init(both);
  used("D:\\", 50);
  used("E:\\", 60);
  // E is the fuller drive (60% against 50%) and is still chosen, which shows that the task's
  // location decides here and not free space.
  EXPECT_EQ("E:\\Pool\\", select(*selector, "x.dat", &task));
  // No task: one location is greedy.
  EXPECT_EQ("D:\\Pool\\", select(*selector, "x.dat", nullptr));
  // Its id is left at the default, which the selector treats like having no task, so the emptier D
  // wins.
  DataObjects::TaskDataObject unnumbered;
  EXPECT_EQ("D:\\Pool\\", select(*selector, "x.dat", &unnumbered));
  DataObjects::TaskDataObject nowhere;
  // A numbered task that names no location matches neither path. It is not given a greedy choice;
  // the search throws.
  nowhere.id = 3;
  EXPECT_EQ("Failed to allocate storage location, no quota available or all the group's locations are full",
            raised([&] { select(*selector, "x.dat", &nowhere); }));

  // 85 passes the warning limit of 80 while D stays at 50. The mean of 67.5 would still be Normal,
  // so one full drive is enough to raise the level, and the file leaves the task's location for D.
  used("E:\\", 85);
  EXPECT_EQ("D:\\Pool\\", select(*selector, "x.dat", &task));
  StorageLocationSelector::STORAGE_MONITOR_MODE mode;
  unsigned warning = 0, stop = 0;
  selector->getStorageMgmtSettings(mode, warning, stop);
  EXPECT_EQ(StorageLocationSelector::MonitorWarning, mode);
  EXPECT_EQ(80u, warning);
  EXPECT_EQ(98u, stop);

  // 99 on both drives is above the stop limit of 98, so new online data is refused.
  used("D:\\", 99);
  used("E:\\", 99);
  EXPECT_EQ("FAILURE: NO available storages.", raised([&] { select(*selector, "x.dat", &task); }));
  selector->getStorageMgmtSettings(mode, warning, stop);
  EXPECT_EQ(StorageLocationSelector::MonitorStop, mode);
  // Secondary storage and temporary files are placed greedily whatever the levels.
  EXPECT_NE("", select(*selector, "x.dat", &task, DataObjects::SecondaryStorageGroup));
  EXPECT_NE("", select(*selector, "x.Tmp", &task));

  sys_setconfignum("EnableStorageMonitor", 0);
  selector->getStorageMgmtSettings(mode, warning, stop);
  EXPECT_EQ(StorageLocationSelector::MonitorNormal, mode);
  // The drives are still at 99%, but the level is Normal again and the task's location is back in
  // use.
  EXPECT_EQ("E:\\Pool\\", select(*selector, "x.dat", &task));
}

TEST_F(PolicySelectionTest, NoLocationsMeanStopAndMalformedSettingsFail) {
  StorageLocationSelector::STORAGE_MONITOR_MODE mode;
  unsigned warning = 0, stop = 0;
  // Asked before init on purpose: with no locations the mode is Stop, and it stays Stop with the
  // monitor switched off, unlike the fill levels above.
  selector->getStorageMgmtSettings(mode, warning, stop);
  EXPECT_EQ(StorageLocationSelector::MonitorStop, mode);
  EXPECT_EQ(StorageLocationSelector::NoSpacePolicy, selector->getLocationSelectorPolicy());
  sys_setconfignum("EnableStorageMonitor", 0);
  selector->getStorageMgmtSettings(mode, warning, stop);
  EXPECT_EQ(StorageLocationSelector::MonitorStop, mode);

  selector->init(both);
  // Two fields where the other settings here have three: the whole setting is refused, although
  // the first field alone would do for the Normal level.
  sys_setconfigstr("StoragePolicySetting", "4,0");
  EXPECT_EQ("Failed to load StoragePolicySetting.", raised([&] { selector->getLocationSelectorPolicy(); }));
  // A field that does not decide is never converted.
  sys_setconfigstr("StoragePolicySetting", "2,x,5");
  EXPECT_EQ(StorageLocationSelector::FirstLocationPolicy, selector->getLocationSelectorPolicy());
  // The leading blank is part of the field that decides, and lexical_cast does not trim, so the
  // conversion throws.
  sys_setconfigstr("StoragePolicySetting", " 2,0,5");
  EXPECT_THROW(selector->getLocationSelectorPolicy(), boost::bad_lexical_cast);
  // A number that names no policy.
  sys_setconfigstr("StoragePolicySetting", "9,0,5");
  EXPECT_EQ("Failed to load StoragePolicySetting.", raised([&] { select(*selector, "x.dat", &task); }));
}

TEST_F(PolicySelectionTest, PoolFilesGoAwayFromTheTasksLocation) {
  // At the Normal level the first field applies, and 6 selects the policy that separates pool
  // files.
  sys_setconfigstr("StoragePolicySetting", "6,0,5");
  task.synchLocation = "D:\\Pool\\";
  selector->init(both);
  EXPECT_EQ("E:\\Pool\\", select(*selector, "a.pf", &task));
  EXPECT_EQ("E:\\Pool\\", select(*selector, "a.PF-MAP", &task));
  EXPECT_EQ("D:\\Pool\\", select(*selector, "a.dat", &task));
  // One location: the greedy strategy decides.
  used("D:\\", 50);
  // The new list must replace the old one. If D were still in it, the pool file would go there,
  // because the task is now on E.
  selector->init({location("E:\\Pool\\")});
  task.synchLocation = "E:\\Pool\\";
  EXPECT_EQ("E:\\Pool\\", select(*selector, "a.pf", &task));
}

TEST_F(PolicySelectionTest, TheFactoryKeepsTheModeOfItsFirstCall) {
  sys_setconfignum("StorageSelectorMode", 4);
  EXPECT_NE(nullptr, dynamic_cast<AMStorageLocationSelector*>(storageLocationSelectorFactory().get()));
  // The changed mode has no effect, since the factory still returns the selector type chosen under
  // mode 4.
  sys_setconfignum("StorageSelectorMode", 1);
  EXPECT_NE(nullptr, dynamic_cast<AMStorageLocationSelector*>(storageLocationSelectorFactory().get()));
  g_applyOptimizeStoragePolicy = true;
  EXPECT_NE(nullptr, dynamic_cast<GreedyStorageLocationSelector*>(storageLocationSelectorFactory().get()));
  // Clearing the flag does not bring the earlier selector back: once switched, the factory stays
  // greedy, and it logs the switch a single time over both calls.
  g_applyOptimizeStoragePolicy = false;
  EXPECT_NE(nullptr, dynamic_cast<GreedyStorageLocationSelector*>(storageLocationSelectorFactory().get()));
  EXPECT_EQ(1u, countLogged("Using optimize mode storage policy."));
}

TEST_F(PolicySelectionTest, OutOfStorageWhenTheOnlineGroupHasNoLocation) {
  used("D:\\", 50);
  used("E:\\", 50);
  EXPECT_FALSE(StorageLocations::isVaultOutOfStorage());
  Database::onlineLocations().clear();
  EXPECT_TRUE(StorageLocations::isVaultOutOfStorage());
  // When the database cannot answer, the result is false and a log entry, so a lost connection is
  // not reported as a full vault.
  Database::down() = true;
  EXPECT_FALSE(StorageLocations::isVaultOutOfStorage());
  EXPECT_EQ(1u, countLogged("Couldn't determine if the vault is out of storage: database down"));
  // The database must be up again first, or its error would hide the one about the missing group.
  Database::down() = false;
  Database::onlineGroup() = false;
  EXPECT_FALSE(StorageLocations::isVaultOutOfStorage());
  EXPECT_EQ(1u, countLogged("Couldn't determine if the vault is out of storage: There is no Primary Pool Area"));
}

}  // namespace
}  // namespace StorageGroupsLocations
