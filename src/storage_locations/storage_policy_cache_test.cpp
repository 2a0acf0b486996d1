// The policy cache: one database lookup per name and pool version until the
// refresh interval has passed, counted through a database of the test's own.

#include "storage_locations/storage_policy_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/storage_policy_database.h"

namespace {

using DataObjects::StoragePolicyDataObject;

using Database = vault_test::StoragePolicyDatabase;

class StoragePolicyCacheTest : public vault_test::LogFileTest {
 protected:
  // The base fixture is set up first and torn down last, so the test database exists only inside
  // its lifetime.
  void SetUp() override {
    LogFileTest::SetUp();
    Database::install();
    StoragePolicyDataObject& gold = Database::add("Gold");
    // Nonzero values, so that a stored "Gold" can be told from the default policy with id 0.
    gold.id = 7;
    gold.minFreeSpace = 100;
  }
  void TearDown() override {
    Database::remove();
    LogFileTest::TearDown();
  }
};

TEST_F(StoragePolicyCacheTest, OneLookupPerNameUntilTheIntervalHasPassed) {
  StoragePolicyCache& cache = StoragePolicyCache::instance();
  ASSERT_EQ(300000u, cache.getRefreshInterval());
  StoragePolicyDataObject policy;
  cache.getPolicy("Gold", policy);
  EXPECT_EQ(7u, policy.id);
  EXPECT_EQ(100u, policy.minFreeSpace);
  cache.getPolicy("Gold", policy);
  // Case counts: another entry. An unknown name is kept as the default policy.
  cache.getPolicy("GOLD", policy);
  EXPECT_EQ(0u, policy.id);
  cache.getPolicy("GOLD", policy);
  EXPECT_EQ(0u, policy.id);
  // Four requests, two lookups: the repeated "Gold" and the repeated "GOLD" came from the map.
  EXPECT_EQ((std::vector<std::string>{"Gold", "GOLD"}), Database::lookups());

  DatabaseInterfaces::FileTypeTable types;
  // An entry put in beforehand shows that the table is replaced as a whole: the size below is 3,
  // without "old".
  types["old"] = StoragePolicyDataObject::LogFileType;
  cache.getFileTypes(static_cast<PoolVersion>(50), types);
  cache.getFileTypes(static_cast<PoolVersion>(50), types);
  EXPECT_EQ(3u, types.size());
  EXPECT_EQ(StoragePolicyDataObject::IndexFileType, types["DAT"]);
  // The list counts table reads too: two names and one table.
  EXPECT_EQ(3u, Database::lookups().size());

  // The ticks start at 1000; the maps were last emptied at creation (0).
  advanceTicks(299000);
  // Tick 1000 + 299000 = 300000 is not greater than 0 + 300000, so the entry is still served from
  // the map.
  cache.getPolicy("Gold", policy);
  EXPECT_EQ(3u, Database::lookups().size());
  advanceTicks(1);
  cache.getPolicy("Gold", policy);
  cache.getFileTypes(static_cast<PoolVersion>(50), types);
  // At tick 300001 both maps are emptied together, so the policy and the table are each read once
  // more: 3 + 2 = 5.
  EXPECT_EQ(5u, Database::lookups().size());
}

TEST_F(StoragePolicyCacheTest, ADatabaseErrorTravelsAndStoresNothing) {
  Database::down() = true;
  StoragePolicyDataObject policy;
  EXPECT_THROW(StoragePolicyCache::instance().getPolicy("Gold", policy), std::runtime_error);
  Database::down() = false;
  // Had the failed call left an entry, this one would return it instead of id 7.
  StoragePolicyCache::instance().getPolicy("Gold", policy);
  EXPECT_EQ(7u, policy.id);

  // Without a factory there is no interface to ask. A name not requested before is needed here,
  // since "Gold" is now answered from the map.
  DatabaseInterfaces::setFactoryCreator([]() -> DatabaseInterfaces::VaultInfoFactory* { return nullptr; });
  try {
    StoragePolicyCache::instance().getPolicy("Silver", policy);
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ("Failed to retreive StoragePolicy from cache.", error.what());
  }
}

TEST_F(StoragePolicyCacheTest, ZeroMinutesEmptiesTheCacheWheneverTheTickMoves) {
  // Set before the first use of the cache, because the constructor reads the interval just once.
  sys_setconfignum("LocationPolicyRefreshMin", 0);
  StoragePolicyCache& cache = StoragePolicyCache::instance();
  StoragePolicyDataObject policy;
  cache.getPolicy("Gold", policy);
  cache.getPolicy("Gold", policy);
  // The first call at tick 1000 empties the maps and sets lastRefresh to 1000; the second finds
  // 1000 > 1000 + 0 false and uses the stored entry.
  EXPECT_EQ(1u, Database::lookups().size());
  advanceTicks(1);
  cache.getPolicy("Gold", policy);
  EXPECT_EQ(2u, Database::lookups().size());
}

}  // namespace
