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
#include "tests/support/memory_global_settings.h"

namespace {

using DataObjects::StoragePolicyDataObject;

// Policies by name and the lookups made, shared by every interface.
struct Database {
  static std::map<std::string, StoragePolicyDataObject>& policies() {
    static std::map<std::string, StoragePolicyDataObject> stored;
    return stored;
  }
  static std::vector<std::string>& lookups() {
    static std::vector<std::string> made;
    return made;
  }
  static bool& down() {
    static bool value = false;
    return value;
  }
};

class PolicyAdministrator : public vault_test::MemoryGlobalSettings {
 public:
  PolicyAdministrator() : MemoryGlobalSettings(settings()) {}
  static std::map<std::string, std::string>& settings() {
    static std::map<std::string, std::string> values;
    return values;
  }
  bool getStoragePolicy(const std::string& name, StoragePolicyDataObject& policy) override {
    Database::lookups().push_back(name);
    if (Database::down()) throw std::runtime_error("database down");
    auto found = Database::policies().find(name);
    if (found == Database::policies().end()) return false;
    policy = found->second;
    return true;
  }
  void getFileTypes(PoolVersion version, DatabaseInterfaces::FileTypeTable& table) override {
    Database::lookups().push_back("types " + std::to_string(static_cast<int>(version)));
    table["IDX"] = StoragePolicyDataObject::IndexFileType;
    table["dat"] = StoragePolicyDataObject::DataFileType;
  }
};

class PolicyFactory : public DatabaseInterfaces::VaultInfoFactory {
 public:
  DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override { return nullptr; }
  DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override {
    return new PolicyAdministrator;
  }
  DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
  DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return nullptr; }
};

class StoragePolicyCacheTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    DatabaseInterfaces::setFactoryCreator([]() -> DatabaseInterfaces::VaultInfoFactory* { return new PolicyFactory; });
    StoragePolicyDataObject gold;
    gold.id = 7;
    gold.name = "Gold";
    gold.minFreeSpace = 100;
    Database::policies()["Gold"] = gold;
  }
  void TearDown() override {
    DatabaseInterfaces::setFactoryCreator(nullptr);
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
  EXPECT_EQ((std::vector<std::string>{"Gold", "GOLD"}), Database::lookups());

  DatabaseInterfaces::FileTypeTable types;
  types["old"] = StoragePolicyDataObject::LogFileType;
  cache.getFileTypes(static_cast<PoolVersion>(50), types);
  cache.getFileTypes(static_cast<PoolVersion>(50), types);
  EXPECT_EQ(2u, types.size());
  EXPECT_EQ(StoragePolicyDataObject::IndexFileType, types["idx"]);
  EXPECT_EQ(3u, Database::lookups().size());

  // The ticks start at 1000; the maps were last emptied at creation (0).
  advanceTicks(299000);
  cache.getPolicy("Gold", policy);
  EXPECT_EQ(3u, Database::lookups().size());
  advanceTicks(1);
  cache.getPolicy("Gold", policy);
  cache.getFileTypes(static_cast<PoolVersion>(50), types);
  EXPECT_EQ(5u, Database::lookups().size());
}

TEST_F(StoragePolicyCacheTest, ADatabaseErrorTravelsAndStoresNothing) {
  Database::down() = true;
  StoragePolicyDataObject policy;
  EXPECT_THROW(StoragePolicyCache::instance().getPolicy("Gold", policy), std::runtime_error);
  Database::down() = false;
  StoragePolicyCache::instance().getPolicy("Gold", policy);
  EXPECT_EQ(7u, policy.id);

  DatabaseInterfaces::setFactoryCreator([]() -> DatabaseInterfaces::VaultInfoFactory* { return nullptr; });
  try {
    StoragePolicyCache::instance().getPolicy("Silver", policy);
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ("Failed to retreive StoragePolicy from cache.", error.what());
  }
}

TEST_F(StoragePolicyCacheTest, ZeroMinutesEmptiesTheCacheWheneverTheTickMoves) {
  sys_setconfignum("LocationPolicyRefreshMin", 0);
  StoragePolicyCache& cache = StoragePolicyCache::instance();
  StoragePolicyDataObject policy;
  cache.getPolicy("Gold", policy);
  cache.getPolicy("Gold", policy);
  EXPECT_EQ(1u, Database::lookups().size());
  advanceTicks(1);
  cache.getPolicy("Gold", policy);
  EXPECT_EQ(2u, Database::lookups().size());
}

}  // namespace
