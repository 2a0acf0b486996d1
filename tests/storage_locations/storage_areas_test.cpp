// The storage areas, their credentials and the pool limits read from and
// written to the vault database through the stand-in library over PostgreSQL.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "logging/batutil.h"
#include "storage_locations/share_credentials.h"
#include "storage_locations/storage_location_counters.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/vault_config.h"
#include "tests/standins/tibbolt_counters_file.h"
#include "tests/support/counter_library.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/vault_database.h"

namespace StorageGroupsLocations {
namespace {

// Round trips of the storage areas: the tests build groups and locations in memory, write them
// with the save calls, then compare what the loads, the credential lookups, the pool limits and
// the path lister give back. The fixture's own connection `sql` stands beside the code under test,
// to read raw rows and to change the vault table. A test that needs stored data must save it
// first, since the lookups and the lister take no groups from the caller.
class StorageAreasTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // A non-empty text is the reason the database can't be used. GTEST_SKIP returns from SetUp, so
    // the log is not opened and the test body does not run, but TearDown still does and must cope
    // with that half-finished state.
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    batutil_LogOpen("C:\\logs", "areas", 0, 0);
  }
  void TearDown() override {
    vault_test::destroyCounters();
    vault_test::leaveVaultDatabase();
    LogFileTest::TearDown();
  }

  // Gives the value as text, so even counts are compared as strings, such as "4".
  std::string column(const std::string& sqlText) { return sql->exec(sqlText).value(); }

  std::unique_ptr<vault_test::PgConnection> sql;
};

StorageLocation plain(const std::string& path) {
  StorageLocation location;
  location.path = path;
  // The round-trip test expects this same 2 back from the reloaded location.
  location.pathFormattingPolicy = 2;
  return location;
}

// An empty account means the default credentials: the flag is set and the password stays empty.
// Any other account is split into its parts and gets one fixed password, which the lookup test
// expects for every share it finds.
UNCStorageLocation share(const std::string& path, const std::string& domainAndUser) {
  UNCStorageLocation location;
  location.path = path;
  location.usesDefaultCredentials = domainAndUser.empty();
  location.credentials.splitDomainAndUser(domainAndUser);
  location.credentials.password = domainAndUser.empty() ? "" : "0A0B0C";
  return location;
}

TEST_F(StorageAreasTest, TheOnlineAreaIsRequiredLoadsInOrderAndGivesThePoolLimits) {
  try {
    StorageLocations::loadRaidArea();
    // Reached only if the load returned, which would mean that a missing online area went
    // unnoticed.
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("There is no Primary Pool Area storage group", error.what());
  }
  EXPECT_THROW(VaultConfig::getMaxPoolFileSize(), std::runtime_error);
  // Unlike the online area, a missing secondary area is no error and loads as an empty list.
  EXPECT_TRUE(StorageLocations::loadSecondaryArea().empty());

  std::vector<PoolStorageGroup> online = {PoolStorageGroup("Online"), PoolStorageGroup("Spare")};
  // Only the first of the two groups gets limits, so the values read back at the end show which
  // group they were taken from.
  online[0].minPoolUsage = 60;
  online[0].poolFileSizeLimit = 2097152;
  online[0].locations = {StorageLocationWrapper(plain("D:\\Pool\\"))};
  StorageLocations::saveOnlineArea(online);
  const std::vector<PoolStorageGroup> loaded = StorageLocations::loadRaidArea();
  ASSERT_EQ(2u, loaded.size());
  EXPECT_EQ("Online", loaded[0].name);
  EXPECT_EQ("Spare", loaded[1].name);
  // Counted before the limits are asked for, so the single warning comes from the save and load
  // above.
  EXPECT_EQ(1u, countLogged("QOLT-W-0002 There should be only one Online Pool Area storage group"));
  // The stored limit comes back multiplied by 1048576: 2097152 * 1048576 = 2199023255552. The
  // usage limit of 60 comes back unscaled.
  EXPECT_EQ(2199023255552, VaultConfig::getMaxPoolFileSize());
  EXPECT_EQ(60u, VaultConfig::getMaxPoolFragmentation());
}

TEST_F(StorageAreasTest, SavedAreasReloadWithTheirIdsAndDefaultCredentialsStayInTheSettings) {
  // These settings are the only source of the account for the share saved below with an empty one.
  sys_setconfigstr("DefaultUncUser", "CORP\\backup");
  sys_setconfigstr("DefaultUncPassword", "00FF00FF");
  RestStorageLocation rest;
  rest.path = "cloud:bucket\\vault";
  rest.credentials.user = "key";
  rest.credentials.password = "ABCDEF";
  std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
  // One location of each kind, in an order the checks below rely on: 0 plain, 1 share with the
  // default account, 2 share with its own account, 3 REST.
  online[0].locations = {StorageLocationWrapper(plain("D:\\Pool\\")),
                         StorageLocationWrapper(share("\\\\srv\\pool", "")),
                         StorageLocationWrapper(share("\\\\srv\\own", "SRV\\writer")), StorageLocationWrapper(rest)};
  StorageLocations::saveOnlineArea(online);
  // The default account is not copied into the row.
  EXPECT_EQ("1||", column("SELECT DefaultUserCredentials || '|' || coalesce(UserName, '') || '|' || "
                          "coalesce(Password, '') FROM storagelocations WHERE Path = '\\\\srv\\pool'"));

  std::vector<PoolStorageGroup> loaded = StorageLocations::loadRaidArea();
  ASSERT_EQ(4u, loaded[0].locations.size());
  // The row held no account, so these values were filled in from the settings on loading, with
  // "CORP\\backup" split into domain and user.
  const UNCStorageLocation& defaults = loaded[0].locations[1];
  EXPECT_EQ("CORP", defaults.credentials.domain);
  EXPECT_EQ("backup", defaults.credentials.user);
  EXPECT_EQ("00FF00FF", defaults.credentials.password);
  const UNCStorageLocation& own = loaded[0].locations[2];
  EXPECT_EQ("SRV\\writer", own.credentials.combineDomainAndUser());
  EXPECT_EQ("ABCDEF", static_cast<const RestStorageLocation&>(loaded[0].locations[3]).credentials.password);
  EXPECT_EQ(2u, loaded[0].locations[0].pathFormattingPolicy());

  std::vector<unsigned> ids;
  // The ids are kept to show that saving a loaded area again changes its rows and does not give
  // the locations new ids, while the changed read-only flag is still stored.
  for (const StorageLocationWrapper& location : loaded[0].locations) ids.push_back(location.getLocationId());
  loaded[0].locations[0].readOnly(true);
  StorageLocations::saveOnlineArea(loaded);
  const std::vector<PoolStorageGroup> again = StorageLocations::loadRaidArea();
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], again[0].locations[i].getLocationId()) << i;
  EXPECT_TRUE(again[0].locations[0].readOnly());

  // Refused saves write nothing.
  std::vector<PoolStorageGroup> twice = {PoolStorageGroup("Online"), PoolStorageGroup("Online")};
  // Two groups of the same name in one area are refused.
  EXPECT_THROW(StorageLocations::saveOnlineArea(twice), std::runtime_error);
  // Without a WHERE clause this renames every vault row, and the insert then adds another. The
  // list saved next is empty, so its refusal can't come from a repeated name.
  sql->exec("UPDATE vault SET HostName = 'ELSEWHERE'");
  sql->exec("INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
            "VALUES (9, 'THIRD', 'corp', '', 'vault', gen_random_uuid())");
  std::vector<PoolStorageGroup> none;
  EXPECT_THROW(StorageLocations::saveOnlineArea(none), std::runtime_error);  // vault id 0
  // Still the four locations of the first save: the second save added none, and the refused ones
  // neither added nor removed any.
  EXPECT_EQ("4", column("SELECT count(*) FROM storagelocations"));
}

TEST_F(StorageAreasTest, CredentialsAreFoundByShareAndByRestPath) {
  std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
  online[0].locations = {StorageLocationWrapper(plain("D:\\Pool\\")),
                         StorageLocationWrapper(share("\\\\srv\\share\\vault", "CORP\\backup"))};
  StorageLocations::saveOnlineArea(online);
  std::vector<PoolStorageGroup> secondary = {PoolStorageGroup("First"), PoolStorageGroup("Second")};
  // Both groups hold a location on the share \\srv\data under different users, so the user found
  // tells which group was taken.
  secondary[0].locations = {StorageLocationWrapper(share("\\\\srv\\data\\a", "first"))};
  secondary[1].locations = {StorageLocationWrapper(share("\\\\srv\\data\\b", "second"))};
  StorageLocations::saveSecondaryArea(secondary);
  RestStorageLocation rest;
  rest.path = "cloud:bucket\\vault";
  rest.credentials.domain = "region";
  rest.credentials.user = "key";
  rest.credentials.password = "ABCDEF";
  std::vector<StorageGroup> archive = {StorageGroup("Cloud"), StorageGroup("Empty")};
  archive[0].locations = {StorageLocationWrapper(rest)};
  StorageLocations::saveArchiveArea(archive);
  const std::vector<StorageGroup> archiveLoaded = StorageLocations::loadArchiveArea();
  ASSERT_EQ(1u, archiveLoaded.size());  // the group without locations is left out
  EXPECT_EQ("Cloud", archiveLoaded[0].name);

  // A share matches by server and share name, whatever the case and the directory. "share2" guards
  // against comparing by prefix, and the archive row shows that credentials stored for the online
  // area are not found through another area.
  struct Case {
    DataObjects::StorageGroupType area;
    const char* path;
    bool found;
    const char* user;
  } cases[] = {
      {DataObjects::OnlineStorageGroup, "\\\\SRV\\Share\\Data", true, "CORP\\backup"},  // same share, other directory
      {DataObjects::OnlineStorageGroup, "\\\\srv\\share", true, "CORP\\backup"},
      {DataObjects::OnlineStorageGroup, "\\\\srv\\share2", false, "(untouched)"},
      {DataObjects::SecondaryStorageGroup, "\\\\srv\\data\\x", true, "first"},  // the first group wins
      {DataObjects::ArchiveStorageGroup, "\\\\srv\\share", false, "(untouched)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The marker text shows that a failed lookup leaves both outputs as they were.
    std::string user = "(untouched)";
    std::string password = "(untouched)";
    EXPECT_EQ(c.found, lookupShareCredentials(c.area, VFileName(c.path), user, password));
    EXPECT_EQ(c.user, user);
    EXPECT_EQ(c.found ? "0A0B0C" : "(untouched)", password);
  }
  std::string domain;
  std::string user;
  std::string password;
  // REST paths match by whole directory names: "vault2" merely begins with the same letters as
  // "vault" and is refused, while "vault\\task1" lies below the stored path and is found, with
  // case ignored.
  EXPECT_FALSE(lookupRestCredentials(DataObjects::ArchiveStorageGroup, VFileName("cloud:bucket\\vault2"), domain,
                                     user, password));
  EXPECT_TRUE(lookupRestCredentials(DataObjects::ArchiveStorageGroup, VFileName("cloud:BUCKET\\vault\\task1"), domain,
                                    user, password));
  EXPECT_EQ("region", domain);
  EXPECT_EQ("key", user);
  EXPECT_EQ("ABCDEF", password);

  // Kind 3 has no area: nothing is read, so even a missing library does no harm.
  vault_test::vaultDatabaseConfiguration().library = "Absent.dll";
  // Without the flush, a library already loaded could still serve a read, and the check would
  // prove nothing.
  DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
  const auto kindThree = static_cast<DataObjects::StorageGroupType>(3);
  EXPECT_FALSE(lookupShareCredentials(kindThree, VFileName("\\\\srv\\share"), user, password));
  EXPECT_FALSE(lookupRestCredentials(kindThree, VFileName("cloud:bucket\\vault"), domain, user, password));
}

TEST_F(StorageAreasTest, CounterInstancesAreMadeForEveryLocationOfEveryGroup) {
  std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
  online[0].locations = {StorageLocationWrapper(plain("D:\\Pool\\")),
                         StorageLocationWrapper(share("\\\\Srv\\Pool", "CORP\\backup"))};
  StorageLocations::saveOnlineArea(online);
  std::vector<StorageGroup> archive(1, StorageGroup("Archive"));
  archive[0].locations = {StorageLocationWrapper(plain("E:\\Archive"))};
  StorageLocations::saveArchiveArea(archive);

  // One inner list per group, online before archive, with the paths spelled as they were saved.
  // The secondary area was never saved and adds no entry.
  const PerformanceInstanceCounterStorageLocations::StorageGroupPaths expected = {
      {"D:\\Pool\\", "\\\\Srv\\Pool"}, {"E:\\Archive"}};
  EXPECT_EQ(expected, listStorageLocationPaths());
  // The lister installed with the library is the one the counters use.
  tibbolt_standin::CountersView view;
  PerformanceInstanceCounterStorageLocations::instance().init();
  // The counters carry the paths in lower case, so "D:\\Pool\\" is looked up as "d:\\pool\\".
  // "default" exists besides the saved locations.
  for (const char* name : {"default", "d:\\pool\\", "\\\\srv\\pool", "e:\\archive"})
    EXPECT_GE(view.find(Tibbolt::StorageLocationGroup, name), 0) << name;
}

}  // namespace
}  // namespace StorageGroupsLocations
