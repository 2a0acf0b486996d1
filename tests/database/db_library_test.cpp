// The vault database library loaded by name from the configuration, and
// the vault database reached through the stand-in library over PostgreSQL.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/global_setting_helper_adapter.h"
#include "database/database_configuration.h"
#include "database/db_interface_manager.h"
#include "database/db_module_provider.h"
#include "database/pool_data_object.h"
#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/library_loader.h"
#include "storage_io/read_file_cache_setting.h"
#include "tests/support/computer_name.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/vault_test_environment.h"

namespace DatabaseInterfaces {
namespace {

// One configuration shared by the fixtures and the source function below. It is returned by
// reference, so a test can change a field in place.
DatabaseConfiguration& configured() {
  static DatabaseConfiguration configuration;
  return configuration;
}

// Hands out a copy, so the caller gets the values as they stand at the moment of the call and
// cannot alter the shared object.
DatabaseConfiguration configuredSource() { return configured(); }

class DatabaseLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault's libraries come from the stand-in directory.
    sys_setconfignum("UseLocalLibraries", 2);
    sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
    // Starts from a fresh object because the static outlives the test: a library name or host set
    // by an earlier test would otherwise carry over.
    configured() = DatabaseConfiguration();
    configured().library = "Mestrid.dll";
    // A function is registered, not a value, so a library name assigned later in a test is seen by
    // later requests without registering again.
    setDatabaseConfigurationSource(&configuredSource);
  }
  void TearDown() override {
    // Drops the cached libraries so that the next test starts with an empty cache; the load and
    // init counts checked below depend on that.
    CDBModuleProvider::FlushDLLCache();
    setDatabaseConfigurationSource(nullptr);
  }
};

// How often the stand-in's initLibrary ran, asked of the loaded library itself.
int initCalls() {
  // Loading the library again reaches the module already in the process, so the counter read is
  // the one the provider's loads have changed. The extra reference is given back below.
  HMODULE module = platform::load_library(vault_test::standin_dir(), "Mestrid.dll");
  EXPECT_NE(nullptr, module);
  auto calls = reinterpret_cast<int (*)()>(platform::get_proc_address(module, "mestridInitCalls"));
  // -1 stands for a missing export and matches none of the expected counts, so the caller's check
  // fails instead of a null pointer being called.
  const int result = calls ? calls() : -1;
  platform::free_library(module);
  return result;
}

TEST_F(DatabaseLibraryTest, LoadsConfiguredLibraryOnceByNameAndBindsItsExports) {
  // A null name means the configured library, here "Mestrid.dll"; asking for that name outright
  // must give the same entry.
  DatabaseLibrary* configuredLibrary = CDBModuleProvider::loadDbLibrary(nullptr);
  EXPECT_EQ(configuredLibrary, CDBModuleProvider::loadDbLibrary("Mestrid.dll"));
  EXPECT_EQ(1, initCalls());
  // Another spelling is another entry (and the library initialises again).
  EXPECT_NE(configuredLibrary, CDBModuleProvider::loadDbLibrary("mestrid.DLL"));
  // The count goes from 1 to 2 on the same counter: the second spelling has a cache entry of its
  // own but reaches the same module.
  EXPECT_EQ(2, initCalls());

  // The instance getters and create functions hand over ownership, hence the unique_ptr around
  // each result here.
  std::unique_ptr<VaultInfoFactory> factory(getVaultInfoFactoryInstance(true));
  ASSERT_NE(nullptr, factory);
  std::unique_ptr<AdministratorInterface> administrator(factory->createAdministratorInterface());
  EXPECT_NE(nullptr, administrator);
  std::unique_ptr<IBackupFactory> backup(getBackupFactoryInstance());
  EXPECT_NE(nullptr, backup);
  std::unique_ptr<IDBDiagnosticsFactory> diagnostics(getDBDiagnosticsFactoryInstance());
  EXPECT_NE(nullptr, diagnostics);
  // This factory gets its library and connection values as arguments instead of from the
  // configuration; making it succeeds although the host given is "/nowhere".
  std::unique_ptr<VaultInfoFactory> own(getDatabaseFactoryInstance("Mestrid.dll", "/nowhere", "1", "db", "u", ""));
  EXPECT_NE(nullptr, own);
  // Once per manager, not per request.
  DbInterfaceManager manager;
  // Equal pointers from two calls show that the manager keeps the interface it made.
  EXPECT_EQ(manager.replicationInterface(), manager.replicationInterface());
  EXPECT_EQ(manager.billingCodeInterface(), manager.billingCodeInterface());

  // Made through the library, the interfaces outlive the factory (no
  // database here: the call is refused, not crashed).
  factory.reset();
  EXPECT_THROW(administrator->addPool(DataObjects::PoolDataObject()), std::runtime_error);
}

TEST_F(DatabaseLibraryTest, MissingLibraryOrExportFailsAndIsTriedAgain) {
  try {
    CDBModuleProvider::loadDbLibrary("Absent.dll");
    // Reached when nothing was thrown; without it a load that wrongly succeeded would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const VaultUtilities::Error& error) {
    EXPECT_TRUE(error.matches(1, 4099));
    EXPECT_STREQ("Could not load pool DLL: 'Absent.dll', err=126", error.what());
  }
  // This library loads but lacks the getBackupFactory export. The failure comes up while the
  // manager is asked for an interface, not while it is constructed.
  configured().library = "DbProbeNoBackup.dll";
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing cached: each request loads again
    try {
      // A new manager in each round, so the second failure cannot come from state kept in the
      // first manager.
      DbInterfaceManager().administratorInterface();
      ADD_FAILURE();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("Failed to find db interface getBackupFactory. (127)", error.what());
    }
  }
  // A library without initLibrary loads; this one makes no factory.
  configured().library = "DbProbeNoInit.dll";
  // The load succeeds, so the error expected below belongs to the factory step and not to loading.
  EXPECT_NE(nullptr, CDBModuleProvider::loadDbLibrary(nullptr));
  try {
    DbInterfaceManager().applicationInterface();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("DB Interface manager could not create interface factory", error.what());
  }
}

// The check runs at process exit, so each library is tried in a forked child whose exit code tells
// the result. The child asks for exit code 0; with "Absent.dll" no factory can be made and the
// exit check turns that into 1.
TEST_F(DatabaseLibraryTest, UnloadCheckAtExitEndsWithOneWhenNoFactory) {
  for (const char* library : {"Mestrid.dll", "Absent.dll"}) {
    configured().library = library;
    vault_test::ForkedChild child([](vault_test::ForkedChild&) {
      TestSharedDllUnloadDbLibrary();
      TestSharedDllUnloadDbLibrary();  // registered once
      // std::exit runs the registered exit handlers, which is what is being tested; the return
      // after it merely satisfies the lambda's result type.
      std::exit(0);
      return 0;
    });
    EXPECT_EQ(std::string(library) == "Absent.dll" ? 1 : 0, child.wait()) << library;
  }
}

// The stand-in over this process's throwaway cluster.
class VaultDatabaseTest : public DatabaseLibraryTest {
 protected:
  // The base SetUp has to run first because it replaces the whole configuration; host and database
  // names set before it would be lost. Without a server this returns early and sql stays null, so
  // the tests here open with VAULT_REQUIRE_POSTGRES before they touch it.
  void SetUp() override {
    DatabaseLibraryTest::SetUp();
    if (!vault_test::PostgresCluster::missingServer().empty()) return;
    vault_test::PostgresCluster& cluster = vault_test::PostgresCluster::shared();
    // The cluster is reached through its directory instead of a network host name, and the
    // instance name carries the port number.
    configured().hostName = cluster.directory();
    configured().instanceName = "5432";
    configured().userName = "vault";
    configured().databaseName = vault_test::PostgresCluster::kVaultDatabase;
    // A direct connection beside the library's own. It lets tests prepare rows and check what the
    // library wrote without asking the library.
    sql.reset(new vault_test::PgConnection(cluster.conninfo()));
  }
  std::unique_ptr<vault_test::PgConnection> sql;
};

// Reads a setting straight from its table. "(none)" marks a missing row, which keeps it apart from
// a row holding an empty value.
std::string parameter(vault_test::PgConnection& sql, const std::string& name) {
  vault_test::PgResult rows = sql.exec("SELECT ParamValue FROM GlobalParameters WHERE ParamName = $1", {name});
  return rows.rows() ? rows.value() : "(none)";
}

TEST_F(VaultDatabaseTest, GlobalSettingsThroughTheDatabaseAdapterReachPostgres) {
  VAULT_REQUIRE_POSTGRES();
  std::uint32_t port = 0;
  // The default of 0 differs from the expected 2547, so a lookup that missed the database would
  // show.
  CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("ListenCommandPort", port, 0u);
  EXPECT_EQ(2547u, port);  // installed with the database

  // The number is stored as text: 45 becomes the string "45", which the next read fetches into a
  // string variable.
  CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->updateGlobalSetting("RetentionDays", std::uint32_t{45});
  EXPECT_EQ("45", parameter(*sql, "RetentionDays"));
  std::string text;
  // The return value names where the setting was found; the empty default would give a different
  // text and source.
  EXPECT_EQ(ConfigSourceDatabase,
            CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("retentiondays", text, std::string()));
  EXPECT_EQ("45", text);  // names compare without regard to case

  // A name is data, whatever it holds.
  const std::string hostile = "a';DROP TABLE task;--";
  // Both the name and the value contain a quote, so either would break the statement if it were
  // pasted into the SQL instead of bound.
  CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->updateGlobalSetting(hostile, "x'y");
  EXPECT_EQ("x'y", parameter(*sql, hostile));
  // The query throws if the table is gone, so this shows that the name was not run as SQL.
  EXPECT_NO_THROW(sql->exec("SELECT count(*) FROM task"));

  CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->deleteGlobalSetting("RetentionDays");
  EXPECT_EQ("(none)", parameter(*sql, "RetentionDays"));
  std::int32_t days = 0;
  // With the row deleted the caller's default of 30 comes back, not the 45 stored before.
  CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("RetentionDays", days, 30);
  EXPECT_EQ(30, days);
}

// Sets just the fields these tests care about. The storage policy keeps its default, which reads
// back as "DATA", and the formatting policy of 2 is checked after the save.
DataObjects::StorageLocationDataObject location(std::uint32_t type, const std::string& path) {
  DataObjects::StorageLocationDataObject record;
  record.type = type;
  record.path = path;
  record.pathFormattingPolicy = 2;
  return record;
}

TEST_F(VaultDatabaseTest, VaultIdStorageAreasTasksAndCacheSettingsThroughTheLibrary) {
  VAULT_REQUIRE_POSTGRES();
  DbInterfaceManager manager;
  AdministratorInterface& admin = manager;

  // The vault id: by the computer's name, else the only vault.
  const std::string insertVault =
      "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
      "VALUES ($1, $2, 'corp', '10.0.0.1', 'vault', gen_random_uuid())";
  // Vault 7 carries this computer's name, so the first lookup succeeds by name.
  sql->exec(insertVault, {std::string("7"), vault_test::computer_name()});
  EXPECT_EQ(7u, getVaultID(manager.applicationInterface()));
  // Now no row has this computer's name, yet 7 is still found because it is the single vault.
  sql->exec("UPDATE vault SET HostName = 'ELSEWHERE'");
  EXPECT_EQ(7u, getVaultID(manager.applicationInterface()));
  // With two vaults and no name match the choice would be ambiguous, and the answer is 0.
  sql->exec(insertVault, {std::string("9"), std::string("THIRD")});
  EXPECT_EQ(0u, getVaultID(manager.applicationInterface()));
  DataObjects::VaultDataObject vault;
  ASSERT_TRUE(admin.getVaultByVaultID(9, vault));
  EXPECT_EQ("THIRD", vault.hostName);

  // An online area saved, read back, and saved again with changes.
  DataObjects::StorageGroupDataObject group;
  group.vaultId = 7;
  group.name = "Online";
  group.poolFileSizeLimit = 1024;
  group.minPoolUsage = 60;
  DataObjects::StorageLocationDataObject share = location(DataObjects::UncStorageLocation, "\\\\srv\\pool\\");
  share.usesDefaultCredentials = false;
  share.domain = "corp";
  share.user = "backup";
  share.password = "0123ABCD";
  StorageGroupSaveMap area;
  // The map leads from a group to its locations. The list order matters to the checks below: the
  // plain path is read back first and the share second.
  area[group] = {location(DataObjects::PlainStorageLocation, "C:\\Pool\\"), share};
  // The group type is given by this argument; the record itself was never assigned one, yet reads
  // back as online.
  admin.saveStorageGroups(DataObjects::OnlineStorageGroup, area);

  std::vector<DataObjects::StorageGroupDataObject> groups;
  admin.getStorageGroupsByType(DataObjects::OnlineStorageGroup, groups);
  ASSERT_EQ(1u, groups.size());
  EXPECT_EQ("Online", groups[0].name);
  EXPECT_EQ(DataObjects::OnlineStorageGroup, groups[0].type);
  EXPECT_EQ(1024u, groups[0].poolFileSizeLimit);
  EXPECT_EQ(60u, groups[0].minPoolUsage);
  std::vector<DataObjects::StorageLocationDataObject> locations;
  // The id must come from the group read back, since the local record was not given one.
  admin.getStorageLocationsByStorageGroup(groups[0].id, locations);
  ASSERT_EQ(2u, locations.size());
  EXPECT_EQ("C:\\Pool\\", locations[0].path);
  EXPECT_EQ("DATA", locations[0].storagePolicy);
  EXPECT_EQ(DataObjects::UncStorageLocation, locations[1].type);
  EXPECT_FALSE(locations[1].usesDefaultCredentials);
  EXPECT_EQ("backup", locations[1].user);
  EXPECT_EQ("0123ABCD", locations[1].password);
  EXPECT_EQ(2u, locations[1].pathFormattingPolicy);

  // Kept rows keep their ids; a location that the area no longer holds goes.
  share.readOnly = true;
  // Neither the local group nor the share holds a database id, so the save has to recognise the
  // existing rows by their other fields. The plain location is left out of the list and is
  // therefore removed.
  area[group] = {share};
  admin.saveStorageGroups(DataObjects::OnlineStorageGroup, area);
  std::vector<DataObjects::StorageLocationDataObject> saved;
  admin.getStorageLocationsByStorageGroup(groups[0].id, saved);
  ASSERT_EQ(1u, saved.size());
  // The same id as before shows that the share's row was updated, not deleted and inserted again.
  EXPECT_EQ(locations[1].id, saved[0].id);
  EXPECT_TRUE(saved[0].readOnly);
  // An unknown policy refuses the whole save.
  share.storagePolicy = "Nonesuch";
  // The list also holds a valid new location, so a save that stopped halfway could leave it
  // behind; the count below must still be 1.
  area[group] = {share, location(DataObjects::PlainStorageLocation, "D:\\New\\")};
  EXPECT_THROW(admin.saveStorageGroups(DataObjects::OnlineStorageGroup, area), std::runtime_error);
  admin.getStorageLocationsByStorageGroup(groups[0].id, saved);
  EXPECT_EQ(1u, saved.size());

  DataObjects::StoragePolicyDataObject policy;
  // Asked for in lower case, although the name read back above is "DATA": policy names match
  // without regard to case.
  ASSERT_TRUE(admin.getStoragePolicy("data", policy));
  EXPECT_EQ(95u, policy.relativeUsageSize);
  EXPECT_FALSE(policy.restrictFileTypes);
  FileTypeTable fileTypes;
  admin.getFileTypes(static_cast<PoolVersion>(50), fileTypes);
  EXPECT_EQ(DataObjects::StoragePolicyDataObject::DataFileType, fileTypes["PF"]);
  EXPECT_EQ(DataObjects::StoragePolicyDataObject::LogFileType, fileTypes["log"]);

  // A task's status written and read back.
  sql->runScript(
      "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
      "ContactPerson, Note) VALUES ('Customer', 'cust', '', '', '', '', '', '', '', '', '', '');"
      "INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B1' FROM customer;"
      "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
      "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Main', '', '', '', '', '', '', '', '', '', "
      "'', BillingID FROM billingmap;"
      "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
      "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, 'PC1', 'PC1', 'corp', '', 'Linux', '6', '8', "
      "gen_random_uuid() FROM customerlocation;"
      "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) SELECT 7, CustomerComputerID, 'Daily', "
      "gen_random_uuid() FROM customercomputer;");
  // The script fills each level by selecting from its parent table, which yields one row per level
  // because the tables start empty. A query without a condition therefore finds the one task.
  const std::uint32_t taskId = static_cast<std::uint32_t>(std::stoul(sql->exec("SELECT TaskID FROM task").value()));
  DataObjects::TaskDataObject task;
  ASSERT_TRUE(admin.selectTaskByID(taskId, task));
  EXPECT_EQ("Daily", task.name);
  // The insert named no status, so this is the column's default as the library reads it.
  EXPECT_EQ(DataObjects::TaskDataObject::Enabled, task.status);
  task.status = DataObjects::TaskDataObject::Suspect;
  task.operatingMode = DataObjects::TaskDataObject::PausedReplication;
  EXPECT_TRUE(admin.updateTask(task));
  // Read through the direct connection: the suspect status is stored as 2.
  EXPECT_EQ("2", sql->exec("SELECT Status FROM task WHERE TaskID = $1", {std::to_string(taskId)}).value());
  // The synch files location has its own update call, and the mode written by updateTask must
  // survive it.
  EXPECT_TRUE(admin.updateTaskSynchFilesLocation(task, "\\\\srv\\pool\\"));
  DataObjects::TaskDataObject reread;
  ASSERT_TRUE(admin.selectTaskByID(taskId, reread));
  EXPECT_EQ(DataObjects::TaskDataObject::PausedReplication, reread.operatingMode);
  EXPECT_EQ("\\\\srv\\pool\\", reread.synchLocation);
  // No task has this id, so the update changes no row and answers false instead of inserting one.
  task.id = taskId + 100;
  EXPECT_FALSE(admin.updateTask(task));

  // The read-file-cache rows, in bytes.
  std::vector<ReadFileCacheSetting> cacheSettings;
  manager.applicationInterface()->getFileCacheConfiguration(cacheSettings);
  ASSERT_EQ(2u, cacheSettings.size());
  EXPECT_EQ("pf", cacheSettings[0].fileType);
  // 256 * 1024 is 262144 bytes, and the write size of 1024 * 1024 is 1048576.
  EXPECT_EQ(256u * 1024, cacheSettings[0].readCacheSize);
  EXPECT_EQ(1024u * 1024, cacheSettings[0].writeCacheSize);
  EXPECT_EQ(91, cacheSettings[1].minMemoryLoad);
  EXPECT_EQ(100, cacheSettings[1].maxMemoryLoad);
}

}  // namespace
}  // namespace DatabaseInterfaces
