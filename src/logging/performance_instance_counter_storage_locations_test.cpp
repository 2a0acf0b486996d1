#include "logging/performance_instance_counter_storage_locations.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings.h"
#include "tests/standins/tibbolt_counters_file.h"
#include "tests/support/counter_library.h"

namespace {

using Locations = PerformanceInstanceCounterStorageLocations;
using tibbolt_standin::CountersView;

// How often the lister installed by listing() has run. A plain int is enough even with several
// threads, since call_once lets one run at a time and orders it before the others return.
int listings = 0;

class StorageLocationCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the test body first uses the manager or the locations, which depend on the
    // loaded library.
    vault_test::loadLibrariesFrom(vault_test::standin_dir());
    listings = 0;
  }
  // Ends the state of the singletons; the last test calls it half way to get a second, fresh init.
  void TearDown() override { vault_test::destroyCounters(); }
  static void listing(const Locations::StorageGroupPaths& groups) {
    // The groups are captured by value because the lister outlives this call and runs later,
    // inside init.
    Locations::setStorageLocationLister([groups] {
      ++listings;
      return groups;
    });
  }
  CountersView view;
};

TEST_F(StorageLocationCountersTest, EachLocationGetsAnInstanceAndPathsFindTheirLocation) {
  // The paths differ in the ways that matter: mixed letter case, a trailing separator, and a
  // location nested in another one but listed in a different group.
  listing({{"C:\\Vault\\Loc1", "\\\\Filer\\Share\\Loc2\\"}, {"C:\\Vault\\Loc1\\Nested"}});
  Locations& locations = Locations::instance();
  EXPECT_EQ(locations.getGroupInstance("C:\\Vault\\Loc1"), nullptr);  // before init
  // The flag is static, so this also shows that an earlier test left it down.
  EXPECT_FALSE(Locations::pc_inited_);

  // Several threads start it; the database is asked once.
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) starters.emplace_back([&locations] { locations.init(); });
  for (std::thread& t : starters) t.join();
  // A call after the work is done must not list again either.
  locations.init();
  EXPECT_EQ(listings, 1);
  EXPECT_TRUE(Locations::pc_inited_);

  // The library holds one instance per location, named by its lower-case path.
  for (const char* name : {"default", "c:\\vault\\loc1", "\\\\filer\\share\\loc2\\", "c:\\vault\\loc1\\nested"})
    EXPECT_GE(view.find(Tibbolt::StorageLocationGroup, name), 0) << name;

  const auto loc1 = locations.getGroupInstance("C:\\Vault\\Loc1");
  const auto fallback = locations.getGroupInstance("D:\\elsewhere\\file.dat");
  ASSERT_NE(loc1, nullptr);
  ASSERT_NE(fallback, nullptr);
  // The index that find gives for a name is compared with the instance's id, so the lookup is tied
  // to the library's own entry and not just to some non-null pointer.
  EXPECT_EQ(fallback->getId(), static_cast<unsigned>(view.find(Tibbolt::StorageLocationGroup, "default")));
  EXPECT_EQ(loc1->getId(), static_cast<unsigned>(view.find(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1")));

  // location is the name as the library holds it, which is why the Loc2 row expects a trailing
  // separator although its path has none.
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"c:\\VAULT\\loc1", "c:\\vault\\loc1"},                      // other letter case
      {"C:\\Vault\\Loc1\\", "c:\\vault\\loc1"},                    // trailing separator
      {"C:\\Vault\\Loc1\\task\\00000001.dat", "c:\\vault\\loc1"},  // inside the location
      {"C:\\Vault\\Loc1\\Nested\\x", "c:\\vault\\loc1\\nested"},   // the deepest location wins
      {"\\\\filer\\share\\LOC2", "\\\\filer\\share\\loc2\\"},
      {"C:\\Vault\\Loc10\\x", "default"},  // only at a separator
      {"C:\\Vault", "default"},
      {"", "default"},
  };
  for (const Case& c : cases) {
    const auto found = locations.getGroupInstance(c.path);
    // Stops the test before the pointer is used when a lookup gives null.
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->getId(), static_cast<unsigned>(view.find(Tibbolt::StorageLocationGroup, c.location))) << c.path;
  }
}

// The retired name is in the library but not in the new listing, so deleteOrphanInstances should
// remove it, and leave the listed location, "default" and the other group's instance.
TEST_F(StorageLocationCountersTest, OrphanInstancesGoButLiveOnesStay) {
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  // A location of an earlier configuration, left open by a process that ended.
  manager.getInstanceId(Tibbolt::StorageLocationGroup, "c:\\vault\\retired");
  // Another group's instance is not a storage location.
  PerformanceCounterGroupInstance buffers(Tibbolt::BoundedBufferGroup, "BoundedBuffer_1");
  listing({{"C:\\Vault\\Loc1"}});
  Locations::instance().init();

  EXPECT_EQ(view.find(Tibbolt::StorageLocationGroup, "c:\\vault\\retired"), -1);
  EXPECT_GE(view.find(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1"), 0);
  EXPECT_GE(view.find(Tibbolt::StorageLocationGroup, "default"), 0);
  EXPECT_GE(view.find(Tibbolt::BoundedBufferGroup, "BoundedBuffer_1"), 0);
  // One cleanup call covers the whole group; it is not made per location.
  EXPECT_EQ(view.file().orphanCalls.load(), 1u);
}

TEST_F(StorageLocationCountersTest, WithoutStorageGroupsNothingIsMadeAndNothingDeleted) {
  // Another process still counts under this location.
  PerformanceCounterGroupInstance live(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1");
  // No groups at all, as opposed to a group without paths, which would still make "default".
  listing({});
  Locations::instance().init();

  // The cleanup is not called at all, which is what protects the other process's instance.
  EXPECT_EQ(view.file().orphanCalls.load(), 0u);
  EXPECT_GE(view.find(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1"), 0);
  EXPECT_EQ(view.find(Tibbolt::StorageLocationGroup, "default"), -1);
  // The library does hold this name, but lookups use only instances that init made, and here there
  // is not even a default to fall back on.
  EXPECT_EQ(Locations::instance().getGroupInstance("c:\\vault\\loc1"), nullptr);
  EXPECT_FALSE(Locations::pc_inited_);
}

// The lister's exception passes through call_once, which leaves the init open, so the second init
// below can succeed with a working lister on the same singleton.
TEST_F(StorageLocationCountersTest, DatabaseErrorsReachTheCallerAndALaterInitTriesAgain) {
  Locations::setStorageLocationLister(
      []() -> Locations::StorageGroupPaths { throw std::runtime_error("database unreachable"); });
  EXPECT_THROW(
      {
        try {
          Locations::instance().init();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "database unreachable");
          // Thrown again so that EXPECT_THROW still sees it after the message has been checked.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(Locations::pc_inited_);
  listing({{"C:\\Vault\\Loc1"}});
  Locations::instance().init();
  EXPECT_TRUE(Locations::pc_inited_);
}

TEST_F(StorageLocationCountersTest, OffWithoutTheLibraryOrWithCountingDisabled) {
  listing({{"C:\\Vault\\Loc1"}});
  // The library is loaded but counting is off: init still lists the locations and makes the
  // instances, yet pc_inited_ stays false.
  sys_setconfignum("EnablePerformanceCounters", 0);
  Locations::instance().init();
  EXPECT_FALSE(Locations::pc_inited_);
  // The instance object exists but has no entry in the library, which this id shows.
  EXPECT_EQ(Locations::instance().getGroupInstance("C:\\Vault\\Loc1")->getId(), 0xFFFFFFFFu);
  TearDown();

  // From here on no library is found, so init returns before it looks at the lister and a lookup
  // has no default instance to give.
  vault_test::loadLibrariesFrom(vault_test::noLibraries());
  // Counting is switched on again, so only the missing library can keep the flag down.
  sys_setconfignum("EnablePerformanceCounters", 1);
  listing({{"C:\\Vault\\Loc1"}});
  Locations::instance().init();
  EXPECT_EQ(listings, 1);  // the first run only: the database is not asked without the library
  EXPECT_FALSE(Locations::pc_inited_);
  EXPECT_EQ(Locations::instance().getGroupInstance("C:\\Vault\\Loc1"), nullptr);
}

}  // namespace
