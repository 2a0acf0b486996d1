/*
 * Runs loading, saving and the policy lookup against an administrator that keeps its records in
 * memory. Groups are built directly from a group record and this administrator, which serves the
 * locations the test has put in it. Saves go through the overload that takes an interface, so the
 * payload lands in `saved`, where a test can inspect it or see that a refused save added nothing.
 * The policy test needs no administrator, because the lookup works on groups in memory.
 */
#include "storage_locations/storage_locations.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "storage_locations/location_records.h"
#include "tests/support/memory_global_settings.h"

namespace StorageGroupsLocations {
namespace {

// Records in memory: the locations of every group id, this vault's id, and
// the payloads handed to saveStorageGroups.
class RecordAdministrator : public vault_test::MemoryGlobalSettings {
 public:
  RecordAdministrator() : MemoryGlobalSettings(settings) {}
  // Gives the same vault for any host name. A test sets `vaultId` to 0 to make this vault's id
  // count as unknown.
  bool getVaultByHostName(const std::string&, DataObjects::VaultDataObject& vault) override {
    vault.id = vaultId;
    return true;
  }
  // The group id is ignored, so each group built from a record gets the whole list.
  void getStorageLocationsByStorageGroup(std::uint32_t,
                                         std::vector<DataObjects::StorageLocationDataObject>& found) override {
    found = locations;
  }
  // Stores a copy of each payload, so the size of `saved` is the number of saves that got through.
  void saveStorageGroups(std::int32_t type, const DatabaseInterfaces::StorageGroupSaveMap& groups) override {
    savedType = type;
    saved.push_back(groups);
  }

  std::map<std::string, std::string> settings;
  std::uint32_t vaultId = 7;
  std::vector<DataObjects::StorageLocationDataObject> locations;
  // -1 is none of the area kinds 0, 1 and 2, so it cannot pass for a save.
  std::int32_t savedType = -1;
  std::vector<DatabaseInterfaces::StorageGroupSaveMap> saved;
};

// The id is derived from the kind, so a plain record has 40 and a REST record 44. Account and
// rsmValue are filled in for each kind, whether or not that kind of location uses them.
DataObjects::StorageLocationDataObject record(std::uint32_t type, const std::string& path) {
  DataObjects::StorageLocationDataObject location;
  location.id = 40 + type;
  location.type = type;
  location.path = path;
  location.pathFormattingPolicy = 2;
  location.usesDefaultCredentials = false;
  location.domain = "CORP";
  location.user = "backup";
  location.password = "0A1B";
  location.rsmValue = 3;
  return location;
}

TEST(StorageLocationsTest, RecordsOfEachKindBecomeLocationsAndAnUnknownKindFailsTheGroup) {
  RecordAdministrator administrator;
  administrator.locations = {record(0, "D:\\Vault\\"), record(1, "\\\\srv\\vault"), record(2, "rsm:1"),
                             record(4, "cloud:bucket")};
  // The group's settings differ from a new pool group's defaults, 75 and 512, so the checks below
  // show that they came from the record.
  DataObjects::StorageGroupDataObject group;
  group.name = "Online";
  group.minPoolUsage = 60;
  group.poolFileSizeLimit = 1024;
  const PoolStorageGroup pool(group, administrator);
  EXPECT_EQ("Online", pool.name);
  EXPECT_EQ(60u, pool.minPoolUsage);
  EXPECT_EQ(1024u, pool.poolFileSizeLimit);
  EXPECT_EQ(1u, pool.thirdSetting);
  ASSERT_EQ(4u, pool.locations.size());
  EXPECT_EQ(DataObjects::PlainStorageLocation, pool.locations[0].getType());
  EXPECT_EQ(40u, pool.locations[0].getLocationId());
  EXPECT_EQ(2u, pool.locations[0].pathFormattingPolicy());
  // The conversion operator gives a reference to the wrapper's own member, so it is valid as long
  // as `pool`.
  const UNCStorageLocation& share = pool.locations[1];
  EXPECT_EQ("CORP\\backup", share.credentials.combineDomainAndUser());
  EXPECT_FALSE(share.usesDefaultCredentials);
  EXPECT_EQ(3u, static_cast<const RsmStorageLocation&>(pool.locations[2]).rsmValue);
  EXPECT_EQ("0A1B", static_cast<const RestStorageLocation&>(pool.locations[3]).credentials.password);

  // Kind 3 lies between the known kinds 2 and 4. The four good records before it do not help: one
  // bad record makes the whole constructor throw.
  administrator.locations.push_back(record(3, "W:\\Odd"));
  try {
    StorageGroup archive(group, administrator);
    // Reached only if the constructor did not throw, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not load storage location 'W:\\Odd', it has unknown type", error.what());
  }
}

TEST(StorageLocationsTest, SavesHandOverRecordsWithoutIdsOrDefaultCredentials) {
  // The settings must be in place before the groups are built, since the default account is put
  // into the share while it loads.
  sys_setconfigstr("DefaultUncUser", "CORP\\backup");
  sys_setconfigstr("DefaultUncPassword", "00FF");
  RecordAdministrator administrator;
  DataObjects::StorageLocationDataObject defaults = record(1, "\\\\srv\\vault");
  defaults.usesDefaultCredentials = true;
  administrator.locations = {defaults, record(2, "rsm:1")};
  DataObjects::StorageGroupDataObject loaded;
  loaded.name = "Online";
  // The second group is built from a name alone and has no locations, so it also shows that a
  // group without any is saved.
  std::vector<PoolStorageGroup> groups = {PoolStorageGroup(loaded, administrator), PoolStorageGroup("online")};
  const UNCStorageLocation& share = groups[0].locations[0];
  EXPECT_EQ("backup", share.credentials.user);  // the defaults replaced the record's
  // This is the telling check: the user is backup in the record and in the settings, but the
  // password changes from 0A1B to 00FF.
  EXPECT_EQ("00FF", share.credentials.password);

  StorageLocations::saveOnlineArea(groups, &administrator);
  ASSERT_EQ(1u, administrator.saved.size());
  EXPECT_EQ(DataObjects::OnlineStorageGroup, administrator.savedType);
  const DatabaseInterfaces::StorageGroupSaveMap& payload = administrator.saved[0];
  ASSERT_EQ(2u, payload.size());  // names that differ in case are both kept
  // Counts on Online being ordered before online in the map.
  const auto& first = *payload.begin();
  EXPECT_EQ("Online", first.first.name);
  EXPECT_EQ(7u, first.first.vaultId);
  EXPECT_EQ(0u, first.first.id);
  EXPECT_EQ(DataObjects::OnlineStorageGroup, first.first.type);
  ASSERT_EQ(2u, first.second.size());
  // The record was loaded with id 41, so the 0 shows that location ids are not written back.
  EXPECT_EQ(0u, first.second[0].id);
  EXPECT_TRUE(first.second[0].usesDefaultCredentials);
  EXPECT_EQ("", first.second[0].user);  // the default account stays in the settings
  EXPECT_EQ("", first.second[0].domain);
  EXPECT_EQ("", first.second[0].password);
  EXPECT_EQ(3u, first.second[1].rsmValue);

  // Each row breaks one rule: a repeated name, an unknown vault id, and a location without a kind.
  // The rest of the row is valid, so the text shows which rule refused it.
  struct Refusal {
    std::vector<PoolStorageGroup> groups;
    std::uint32_t vaultId;
    const char* text;
  } refusals[] = {
      {{PoolStorageGroup("Online"), PoolStorageGroup("Online")},
       7,
       "Can not save storage group 'Online': another group of the area has the same name"},
      {{PoolStorageGroup("Online")}, 0, "Can not save the storage area: the id of this vault is not known"},
      {{groups[0]}, 7, "Can not save location of unknown type, path is 'N:\\None'"},
  };
  // The row holds its own copy of the group, so `groups` is unaffected. The path is set after the
  // wrapper is in the vector, because copying an empty wrapper would drop it.
  refusals[2].groups[0].locations.push_back(StorageLocationWrapper());
  refusals[2].groups[0].locations.back().path("N:\\None");
  for (Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.text);
    administrator.vaultId = refusal.vaultId;
    try {
      StorageLocations::saveOnlineArea(refusal.groups, &administrator);
      ADD_FAILURE();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(refusal.text, error.what());
    }
    // The one payload is from the successful save above.
    EXPECT_EQ(1u, administrator.saved.size());  // nothing handed over
  }
}

TEST(StorageLocationsTest, PathFormattingPolicyOfALocationWithOrWithoutItsBackslash) {
  StorageLocation stored;
  stored.path = "D:\\Vault\\";
  stored.pathFormattingPolicy = 2;
  UNCStorageLocation share;
  share.path = "\\\\srv\\share";
  share.pathFormattingPolicy = 3;
  std::vector<StorageGroup> groups(2);
  groups[0].locations = {StorageLocationWrapper(stored)};
  groups[1].locations = {StorageLocationWrapper(share)};
  std::vector<PoolStorageGroup> pools(1);
  pools[0].locations = groups[0].locations;
  struct Case {
    const char* path;
    unsigned policy;
  } cases[] = {{"D:\\Vault", 2}, {"d:\\vault\\", 2}, {"\\\\SRV\\Share\\", 3}, {"\\\\srv\\share", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.policy, StorageLocations::getPathFormattingPolicy(groups, c.path, false));
  }
  // Covers the version of the template built for pool groups.
  EXPECT_EQ(2u, StorageLocations::getPathFormattingPolicy(pools, "D:\\VAULT", false));
  EXPECT_EQ(0u, StorageLocations::getPathFormattingPolicy(groups, "E:\\Other\\", true));
  try {
    StorageLocations::getPathFormattingPolicy(groups, "E:\\Other\\", false);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    // The path was asked for with a final backslash, and the message shows it without, as the
    // lookup removed it for its second try.
    EXPECT_STREQ("Unable to find the path formatting policy for the location: E:\\Other", error.what());
  }
}

}  // namespace
}  // namespace StorageGroupsLocations
