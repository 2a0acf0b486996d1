/*
 * Answers the vault's database queries from containers in memory. Tests fill the static containers
 * and call install(); code that then asks for an administrator interface gets a new object of this
 * class from the factory. All such objects read the same statics, so a test can change answers or
 * inspect the lookups at any time without holding the object. Neither install() nor remove()
 * clears the containers, so a test that needs a fresh state resets them itself.
 */
#pragma once
// A vault database of the test's own for storage policies and extension
// tables and the online area: policies by name, the lookups made, and a switch that makes every
// lookup fail. Installed with StoragePolicyDatabase::install().

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database_interfaces.h"
#include "database/storage_group_data_object.h"
#include "database/storage_location_data_object.h"
#include "database/storage_policy_data_object.h"
#include "tests/support/memory_global_settings.h"

namespace vault_test {

class StoragePolicyDatabase : public MemoryGlobalSettings {
 public:
  StoragePolicyDatabase() : MemoryGlobalSettings(settings()) {}

  // Like the accessors below, returns a function-local static by reference: it is built at first
  // use, and callers change the shared value itself.
  static std::map<std::string, std::string>& settings() {
    static std::map<std::string, std::string> values;
    return values;
  }
  static std::map<std::string, DataObjects::StoragePolicyDataObject>& policies() {
    static std::map<std::string, DataObjects::StoragePolicyDataObject> stored;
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
  // A stored policy with id 1 + the number stored before.
  static DataObjects::StoragePolicyDataObject& add(const std::string& name) {
    // The reference stays valid while further policies are added, since a std::map does not move
    // its elements. The first name gets id 1, the second id 2.
    DataObjects::StoragePolicyDataObject& policy = policies()[name];
    policy.id = static_cast<std::uint32_t>(policies().size());
    policy.name = name;
    return policy;
  }

  // The online area: one group with these plain locations, or no group.
  static std::vector<DataObjects::StorageLocationDataObject>& onlineLocations() {
    static std::vector<DataObjects::StorageLocationDataObject> stored;
    return stored;
  }
  static bool& onlineGroup() {
    static bool value = true;
    return value;
  }
  static void addOnline(const std::string& path, const std::string& policy = "") {
    DataObjects::StorageLocationDataObject location;
    // Matches the id of the single group that getStorageGroupsByType() reports.
    location.storageGroupId = 1;
    location.type = DataObjects::PlainStorageLocation;
    location.path = path;
    location.storagePolicy = policy;
    location.pathFormattingPolicy = 2;
    onlineLocations().push_back(location);
  }

  static void install() { DatabaseInterfaces::setFactoryCreator(&makeFactory); }
  static void remove() { DatabaseInterfaces::setFactoryCreator(nullptr); }

  bool getStoragePolicy(const std::string& name, DataObjects::StoragePolicyDataObject& policy) override {
    // Recorded before the failure switch is checked, so attempts made while the database is down
    // are counted too. An unknown name returns false and leaves the caller's policy as it was.
    lookups().push_back(name);
    if (down()) throw std::runtime_error("database down");
    auto found = policies().find(name);
    if (found == policies().end()) return false;
    policy = found->second;
    return true;
  }
  // The extensions of pool version 50 that the tests use.
  void getFileTypes(PoolVersion version, DatabaseInterfaces::FileTypeTable& table) override {
    // Version 50 is recorded as "types 50", in the same list as the policy names. The version does
    // not change the answer, and entries already in the table under other extensions remain.
    lookups().push_back("types " + std::to_string(static_cast<int>(version)));
    if (down()) throw std::runtime_error("database down");
    table["dat"] = DataObjects::StoragePolicyDataObject::IndexFileType;
    table["pf"] = DataObjects::StoragePolicyDataObject::DataFileType;
    table["log"] = DataObjects::StoragePolicyDataObject::LogFileType;
  }

  void getStorageGroupsByType(std::int32_t type, std::vector<DataObjects::StorageGroupDataObject>& groups) override {
    if (down()) throw std::runtime_error("database down");
    // Another type, or a switched-off online group, adds nothing, which the caller sees as no
    // group rather than as an error.
    if (type != DataObjects::OnlineStorageGroup || !onlineGroup()) return;
    DataObjects::StorageGroupDataObject group;
    group.id = 1;
    group.type = type;
    group.name = "Online";
    groups.push_back(group);
  }
  void getStorageLocationsByStorageGroup(std::uint32_t,
                                         std::vector<DataObjects::StorageLocationDataObject>& locations) override {
    // Replaces what the caller's list held, whichever group id is asked for; there is only one
    // group to ask about.
    locations = onlineLocations();
  }

 private:
  // Only the administrator interface is provided; code that asks for one of the others gets null.
  class Factory : public DatabaseInterfaces::VaultInfoFactory {
   public:
    DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override { return nullptr; }
    DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override {
      return new StoragePolicyDatabase;
    }
    DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
    DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return nullptr; }
  };
  static DatabaseInterfaces::VaultInfoFactory* makeFactory() { return new Factory; }
};

}  // namespace vault_test
