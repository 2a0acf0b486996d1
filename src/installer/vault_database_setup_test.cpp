/*
 * Drives the exported calls DBSetup, DBUpgrade, GetSchemaVersion and IsVaultDatabaseEmpty from
 * outside and judges them by return code, error text, installation log, registry, folders and the
 * PostgreSQL catalog. The first test works without a database server, because its configuration
 * names an instance that cannot be reached. The others run against one shared PostgreSQL cluster,
 * and their steps build on the database, registry values and folders that earlier steps left, so
 * reordering steps changes what they prove. Helpers at the top write the version an upgrade
 * requires, read back the recorded engine and prepare data folders; a fixture adds the records of
 * an installed instance.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_servers.h"
#include "installer/installer_utilities.h"
#include "installer/miscelanneous_utilities.h"
#include "installer/sql_client.h"
#include "installer/sql_scripts.h"
#include "installer/unexpected_error.h"
#include "platform/folder_acl.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "tests/support/corvell_testing.h"

namespace {

using corvell_testing::errorTexts;

// DBUpgrade compares this setting as a number with 621 before it does anything else, so a test of
// a later step has to write a newer version first.
void setVaultVersion(const std::string& version) { corvell_testing::setVaultSetting("ViRadoruVersion", version); }

// Gives an empty string when the value is missing or holds no data, so comparing with "" shows
// that no engine was recorded.
std::string engineRecord() {
  std::uint32_t type = 0;
  unsigned char* data = nullptr;
  // The call hands back an array through data, which is ours to free; where it hands back none,
  // data stays null and the delete[] does nothing.
  const int size = _ReadRegVal(Corvell::kVaultConfigKey, "DatabaseEngineType", &type, data);
  std::string text = size > 0 && data ? reinterpret_cast<const char*>(data) : "";
  delete[] data;
  return text;
}

// A folder on the test drive ("Data's" is "C:\Data's"), made and reachable
// by the cluster's account.
std::string dataFolder(const std::string& name = "Data's") {
  // The single quote in the default name matters: the engine refuses a tablespace location that
  // holds one, so a setup in this folder takes the symbolic link branch of tablespaceLocation.
  corvell_testing::reachableByTheEngine(vault_test::root() + "/drives/c/" + name);
  return "C:\\" + name;
}

// Follows the checks in the order the code makes them: engine type, recorded version, pair of
// engine types, installed instance. Each step satisfies the check that stopped the one before.
TEST(VaultDatabaseSetup, RefusalsBeforeTheDatabaseIsTouched) {
  corvell_testing::useInstallationLog("setup.log");
  corvell_testing::writeVaultDatabaseConfig(".\\NOWHERE");  // any connection would fail
  // Refusals carry codes of their own, never an error an earlier call left.
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(DBSetup(9, "C:\\Data"), static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_NE(errorTexts().find("Unknown engine type (The parameter is incorrect.)"), std::string::npos) << errorTexts();

  // No version recorded: the failure names the setting it read.
  EXPECT_NE(DBUpgrade(1, 1, "C:\\Data", ""), 0);
  EXPECT_NE(errorTexts().find("Could not get vault version from "
                              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config \"ViRadoruVersion\""),
            std::string::npos)
      << errorTexts();

  // Just below the limit of 6.21, so this is refused while the 7.01 written further down gets
  // through.
  setVaultVersion("6.20.0101");
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(DBUpgrade(1, 1, "C:\\Data", ""), static_cast<int>(ERROR_NOT_SUPPORTED));
  EXPECT_NE(errorTexts().find("Upgrading is not supported for versions less than 6.21"), std::string::npos);
  // The version is checked before a DBConfigurator exists. An error naming the instance would mean
  // that a connection was tried first.
  EXPECT_EQ(errorTexts().find("NOWHERE"), std::string::npos);

  setVaultVersion("7.01.0000");
  // Two checks refuse these pairs. The first covers known forbidden moves and a source type
  // outside 0 to 4, so 5 to 5 fails there although both are equal. The second catches what is
  // left: 0 to 5 passes the first, since its target is not between 1 and 4, and then fails because
  // 5 is neither the same type nor one of the Express types 2 to 4.
  struct Pair {
    int from, to;
    const char* text;
  } pairs[] = {{0, 2, "Unsupported upgrade type"}, {0, 1, "Unsupported upgrade type"},
               {2, 1, "Unsupported upgrade type"}, {1, 0, "Unsupported upgrade type"},
               {3, 0, "Unsupported upgrade type"}, {5, 5, "Unsupported upgrade type"},
               {-1, 2, "Unsupported upgrade type"}, {0, 5, "Unsupported upgrade scenario"},
               {1, 6, "Unsupported upgrade scenario"}, {2, 5, "Unsupported upgrade scenario"}};
  for (const Pair& pair : pairs) {
    // Planted again for each pair, because the previous call may have changed the last error.
    SetLastError(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DBUpgrade(pair.from, pair.to, "C:\\Data", ""), static_cast<int>(ERROR_NOT_SUPPORTED));
    // Searching backwards from position 0 matches at the very start or not at all. The text must
    // therefore come first, which also shows that the previous pair's error was cleared.
    EXPECT_EQ(errorTexts().rfind(pair.text, 0), 0u) << pair.from << "->" << pair.to << ": " << errorTexts();
  }
  // From 1 to 2 is a supported pair, so this call gets past both pair checks and stops at the
  // missing instance, before the installation begins.
  EXPECT_EQ(DBUpgrade(1, 2, "C:\\Data", ""), static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(errorTexts().rfind("Instance 'VUVADE_DE' is not installed", 0), 0u) << errorTexts();
  int version = 5;
  EXPECT_EQ(GetSchemaVersion(&version), -1);
  // The caller's variable is written after a successful read, so a failure leaves the 5 in place.
  EXPECT_EQ(version, 5);
  EXPECT_NE(corvell_testing::installationLog("setup.log").find("Failed to get schema version: "), std::string::npos);
  // Recording the engine is the last step of both setup and upgrade; an empty record shows that no
  // call here got that far.
  EXPECT_EQ(engineRecord(), "");
  EXPECT_EQ(corvell_testing::modeOf(vault_test::root() + "/drives/c/Data"), 0u);
}

// One continuous story: setup over a database without tables, a second setup, an upgrade, a
// refused upgrade and a refused setup. Each part needs the state the one before it left.
TEST(VaultDatabaseSetup, CreatesChecksAndUpgradesOnARealServer) {
  VAULT_REQUIRE_POSTGRES();
  auto& cluster = vault_test::PostgresCluster::shared();
  corvell_testing::useInstallationLog("setup.log");
  corvell_testing::useClusterInstance();
  {
    auto admin = cluster.connect("postgres");
    // PostgreSQL reports an error for a role that exists already, so this test needs a cluster
    // without "sa"; the fixture below asks first instead.
    admin.runScript("CREATE ROLE sa LOGIN");
    // A "Vault" without tables, as a setup stopped early leaves it.
    admin.exec("DROP DATABASE \"Vault\"");
    // Sent apart from the DROP, from a session in "postgres": PostgreSQL runs neither statement
    // inside a transaction block, and it will not drop the database a session is connected to.
    admin.exec("CREATE DATABASE \"Vault\"");
  }
  bool empty = false;
  EXPECT_EQ(IsVaultDatabaseEmpty(empty), 0) << errorTexts();
  EXPECT_TRUE(empty);

  const std::string folder = dataFolder();
  ASSERT_EQ(DBSetup(1, folder.c_str()), 0) << errorTexts();
  const std::string tablespace = vault_test::root() + "/drives/c/Data's/Vault";
  EXPECT_EQ(corvell_testing::modeOf(tablespace), 0700u);
  {
    auto vault = cluster.connect();
    const vault_test::PgResult database = vault.exec(
        "SELECT pg_get_userbyid(datdba), pg_tablespace_location(dattablespace) FROM pg_database "
        "WHERE datname = 'Vault'");
    EXPECT_EQ(database.value(0, 0), "sa");
    // The engine knows the folder by the link made for the quote in its name, so the two paths
    // differ as text and match once links are resolved.
    EXPECT_EQ(std::filesystem::canonical(database.value(0, 1)), std::filesystem::canonical(tablespace));
    // The 7 is the configured vault id, which createVaultRecord copies into the row. Concatenation
    // casts the boolean to text, which gives "true" where a plain select would give "t".
    EXPECT_EQ(vault.exec("SELECT VaultID || ',' || Description || ',' || (GUID IS NOT NULL) FROM vault").text(),
              "7,Vault on " + Corvell::MiscelanneousUtilities::getNodename() + ",true");
  }
  EXPECT_EQ(engineRecord(), "MSDE");
  // The owner's sessions, in which the scripts ran, kept their statements
  // out of the engine's log as the administrative role's do; the owner may
  // quiet its own sessions that way, and no other session.
  const std::string refused = "role 'sa' may not turn its statement logging off";
  EXPECT_EQ(corvell_testing::installationLog("setup.log").find(refused), std::string::npos);
  // A role that may not use the owner's way opens its sessions all the same.
  cluster.connect("postgres").exec("CREATE ROLE other143 LOGIN");
  // Run after the setup and again after the upgrade, since both call letOwnerQuietItsSessions and
  // must leave the owner with the same rights.
  const auto ownerQuietsOnlyItself = [&] {
    Sql::Connection other("Data Source=.\\VUVADE_DE;Initial Catalog=Vault;User ID=other143;");
    EXPECT_NO_THROW(other.open());
    vault_test::PgConnection owner(cluster.conninfo() + " user=sa");
    // "sa" owns the database and may normally change its defaults; what stops it here is the lack
    // of a right to SET these parameters.
    for (const char* everySession : {"ALTER DATABASE \"Vault\" SET log_min_messages = panic",
                                     "ALTER ROLE sa SET log_min_error_statement = panic"}) {
      try {
        owner.exec(everySession);
        ADD_FAILURE() << "the owner ran " << everySession;
      } catch (const vault_test::PgError& error) {
        // 42501 is PostgreSQL's code for insufficient privilege. Any other error, such as a
        // misspelt statement, would not prove that the right is missing.
        EXPECT_EQ(error.sqlState(), "42501") << everySession << ": " << error.what();
      }
    }
    EXPECT_EQ(owner.exec("SELECT corvell_session.quiet_log()").value(), "6");
    // Asked on the connection that called the function, because a setting changed for one session
    // does not show in another.
    EXPECT_EQ(owner.exec("SELECT current_setting('log_min_messages')").value(), "fatal");
    EXPECT_EQ(cluster.connect().exec("SELECT corvell_session.quiet_log()").value(), "0");
  };
  ownerQuietsOnlyItself();
  int version = 0;
  EXPECT_EQ(GetSchemaVersion(&version), 0);
  EXPECT_EQ(version, Corvell::VaultSchemaRevision);
  // Still empty although the vault table now has its record: the check looks for a row in customer
  // and nowhere else.
  EXPECT_EQ(IsVaultDatabaseEmpty(empty), 0);
  EXPECT_TRUE(empty);
  // An empty vault database is made anew.
  cluster.connect().runScript("DELETE FROM vault");
  // The folder "Vault" from the first setup is still there and belongs to the engine's account, so
  // this run also covers using an existing folder instead of making one.
  ASSERT_EQ(DBSetup(1, folder.c_str()), 0) << errorTexts();
  EXPECT_EQ(cluster.connect().exec("SELECT count(*) FROM vault").value(), "1");

  // Upgrading runs the upgrade and the procedures again and records the
  // engine; an owner that may not quiet its sessions' logging, or may quiet
  // every session (as earlier builds made them), is given its own first.
  setVaultVersion("7.01.0000");
  cluster.connect().exec("DROP SCHEMA corvell_session CASCADE");
  vault_test::PgConnection master = cluster.connect("postgres");
  master.exec("GRANT SET ON PARAMETER log_min_error_statement, log_min_messages, log_statement TO sa");
  master.exec("GRANT SET ON PARAMETER log_min_duration_statement, log_min_duration_sample TO sa");
  master.exec("GRANT SET ON PARAMETER log_transaction_sample_rate TO sa");
  // The log already holds the lines of both setups; the search below starts at this size and so
  // sees the upgrade's lines alone.
  const std::size_t upgradeFrom = corvell_testing::installationLog("setup.log").size();
  // From 1 to 1 installs no new instance, so neither the folder nor the empty password is used.
  EXPECT_EQ(DBUpgrade(1, 1, folder.c_str(), ""), 0) << errorTexts();
  EXPECT_EQ(corvell_testing::installationLog("setup.log").find(refused, upgradeFrom), std::string::npos);
  ownerQuietsOnlyItself();
  EXPECT_EQ(GetSchemaVersion(&version), 0);
  EXPECT_EQ(version, Corvell::VaultSchemaRevision);

  // A relative storage path stops the upgrade before any script runs.
  cluster.connect().runScript(
      "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) VALUES (7, 'O', 'SG01', 512, "
      "75); INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy) "
      "SELECT g.StorageGroupID, (SELECT min(StoragePolicyID) FROM storagePolicy), 'S', 'D:\\a\\..\\b\\', 0, 4 "
      "FROM storagegroups g;");
  corvell_testing::useInstallationLog("upgrade.log");
  // From 2 to 3 is a supported pair that needs no installation, so the call reaches
  // validateStorageLocations, which finds "\..\" in the path inserted above.
  EXPECT_NE(DBUpgrade(2, 3, folder.c_str(), ""), 0);
  EXPECT_NE(errorTexts().find("Invalid relative path as storage location: D:\\a\\..\\b\\"), std::string::npos)
      << errorTexts();
  EXPECT_EQ(corvell_testing::installationLog("upgrade.log").find("SQL SUCCESS"), std::string::npos);
  // A completed upgrade to type 3 would have recorded "SQLEXPRESS"; the old value shows that it
  // stopped before the last step.
  EXPECT_EQ(engineRecord(), "MSDE");

  // A customer makes the database one that setup must not drop.
  cluster.connect().runScript(
      "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
      "ContactPerson, Note) VALUES ('Acme', 'acme', '', '', '', '', '', '', '', '', '', '')");
  EXPECT_EQ(IsVaultDatabaseEmpty(empty), 0);
  EXPECT_FALSE(empty);
  // This refusal is a plain runtime_error without a code of its own, and the export answers it
  // with -1.
  EXPECT_EQ(DBSetup(1, folder.c_str()), -1);
  EXPECT_EQ(errorTexts(), "Vault database exists and it is not empty|");
  EXPECT_EQ(cluster.connect().exec("SELECT count(*) FROM customer").value(), "1");
}

// The process's cluster recorded as ".\\VUVADE_DE" and listed as installed,
// with the role "sa" the vault database is made for, the group its setup
// records for the engine's account, and the server properties an install
// records, so that every engine type can be set up and upgraded to.
class ClusterSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    corvell_testing::useInstallationLog("setup.log");
    corvell_testing::useClusterInstance();
    auto master = cluster().connect("postgres");
    // Runs before each test of the fixture on the same cluster, so every statement must tolerate
    // what an earlier run made. PostgreSQL has no IF NOT EXISTS for roles, hence the DO block. The
    // function looks its answers up in a table, so recordEdition can change them by replacing
    // rows.
    master.runScript(
        "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sa') THEN CREATE ROLE sa LOGIN; END IF; "
        "END $$;"
        "CREATE TABLE IF NOT EXISTS vault_server_properties (name text PRIMARY KEY, value text NOT NULL);"
        "CREATE OR REPLACE FUNCTION serverproperty(property text) RETURNS text LANGUAGE sql STABLE AS "
        "$$ SELECT value FROM vault_server_properties WHERE lower(name) = lower(property) $$;");
    struct stat engine;
    ASSERT_EQ(::stat(master.exec("SELECT current_setting('data_directory')").value().c_str(), &engine), 0);
    engineUser_ = engine.st_uid;
    const struct group* group = ::getgrgid(engine.st_gid);
    ASSERT_NE(group, nullptr);
    // Copied at once, because getgrgid returns storage that a later call may overwrite.
    engineGroup_ = group->gr_name;
    // The length is given because the string would otherwise end at the first NUL: nine
    // characters, one NUL to end the name and one to end the list make 11.
    const std::string instances("VUVADE_DE\0\0", 11);
    ASSERT_EQ(_WriteRegVal(Corvell::kSqlServerKey, "InstalledInstances", REG_MULTI_SZ,
                           reinterpret_cast<const unsigned char*>(instances.data()),
                           static_cast<std::uint32_t>(instances.size())),
              1);
    writeString(std::string(Corvell::kSqlServerKey) + "\\Instance Names\\SQL", "VUVADE_DE", "VUVADE_DE");
    // The group is recorded as a SID built from its Unix id, so group 999 becomes S-1-22-2-999.
    writeString(std::string(Corvell::kSqlServerKey) + "\\VUVADE_DE\\Setup", "SQLGroup",
                "S-1-22-2-" + std::to_string(engine.st_gid));
  }

  static vault_test::PostgresCluster& cluster() { return vault_test::PostgresCluster::shared(); }
  // The size counts the terminating NUL, as REG_SZ data does. A failed ASSERT_EQ leaves this
  // helper but not the test that called it.
  static void writeString(const std::string& key, const char* name, const std::string& value) {
    ASSERT_EQ(_WriteRegVal(key.c_str(), name, REG_SZ, reinterpret_cast<const unsigned char*>(value.c_str()),
                           static_cast<std::uint32_t>(value.size() + 1)),
              1);
  }
  static void recordEdition(const std::string& edition, const std::string& version) {
    auto master = cluster().connect("postgres");
    master.exec("DELETE FROM vault_server_properties");
    master.exec("INSERT INTO vault_server_properties VALUES ('edition', $1), ('productversion', $2)",
                {edition, version});
  }
  // The vault database's identity: it changes when the database is made anew.
  static std::string vaultDatabase() {
    return cluster().connect("postgres").exec("SELECT oid FROM pg_database WHERE datname = 'Vault'").value();
  }
  // Uses lstat so that a link is judged by its own owner, not its target's. A missing path gives
  // -1, which cannot be mistaken for root's 0.
  static int ownerOf(const std::string& path) {
    struct stat facts;
    return ::lstat(path.c_str(), &facts) == 0 ? static_cast<int>(facts.st_uid) : -1;
  }

  uid_t engineUser_ = 0;
  std::string engineGroup_;  // the name of the engine account's group
};

TEST_F(ClusterSetup, RefusesAFolderItWouldNotMakeBeforeAnythingChanges) {
  // If the tests ran as the engine's account, the folders they make would already belong to it,
  // and the refusal of another account's folder could not occur.
  if (::geteuid() == engineUser_) GTEST_SKIP() << "needs an engine account of its own";
  const std::string drive = vault_test::root() + "/drives/c";
  // A folder of root's that a link could hand over.
  const std::string target = vault_test::root() + "/rootsOwn";
  vault_test::make_dirs(target);
  // Differs from the 0700 that a setup gives its own folder, so a change made through a link would
  // show.
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  mode_t takenMode = 0;
  const auto linkTo = [&](const std::string& link) { ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0); };
  // Where a system call is the cause, the code expected is the Windows counterpart of its errno:
  // ELOOP for a link, ENOTDIR for a file, ENOENT for a missing parent. The refusal of another
  // account's folder names its code directly.
  struct Case {
    const char* name;
    int engineType;
    const char* folder;
    std::function<void()> prepare;
    DWORD code;
    const char* text;
  } cases[] = {
      {"link as Vault", 1, "C:\\LinkData",
       [&] {
         dataFolder("LinkData");
         linkTo(drive + "/LinkData/Vault");
       },
       ERROR_CANT_RESOLVE_FILENAME, "/drives/c/LinkData/Vault' is a link"},
      // The grant of the engine types other than MSDE would follow it too.
      {"link as the data folder", 2, "C:\\Linked\\Data",
       [&] {
         dataFolder("Linked");
         linkTo(drive + "/Linked/Data");
       },
       ERROR_CANT_RESOLVE_FILENAME, "/drives/c/Linked/Data' is a link"},
      {"Vault of another account", 1, "C:\\Taken",
       [&] {
         dataFolder("Taken");
         vault_test::make_dirs(drive + "/Taken/Vault");
         // Noted before the setup, for the comparison after the loop that shows the folder was not
         // taken over.
         takenMode = corvell_testing::modeOf(drive + "/Taken/Vault");
       },
       ERROR_ACCESS_DENIED, "/drives/c/Taken/Vault' belongs to another account"},
      {"Vault that is a file", 1, "C:\\Filed",
       [&] {
         dataFolder("Filed");
         vault_test::write_file(drive + "/Filed/Vault", "x");
       },
       ERROR_DIRECTORY, "Cannot create the database folder '"},
      {"missing parent", 1, "C:\\NoSuch\\Deeper", [] {}, ERROR_PATH_NOT_FOUND, "Cannot create the database folder '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string before = vaultDatabase();
    EXPECT_EQ(DBSetup(c.engineType, c.folder), static_cast<int>(c.code)) << errorTexts();
    EXPECT_NE(errorTexts().find(c.text), std::string::npos) << errorTexts();
    EXPECT_NE(errorTexts().find(platform::win_error_text(c.code)), std::string::npos) << errorTexts();
    EXPECT_EQ(vaultDatabase(), before);  // not dropped
    EXPECT_EQ(ownerOf(target), 0);
    EXPECT_EQ(corvell_testing::modeOf(target), 0750u);
    int access = 0, inherited = 0;
    ASSERT_TRUE(platform::group_acl_entries(target, engineGroup_, access, inherited));
    // A grant that followed the link would leave an access entry and an inherited entry for the
    // engine's group on the target, as the next test expects on a real data folder.
    EXPECT_EQ(access + inherited, 0);
  }
  EXPECT_EQ(ownerOf(drive + "/Taken/Vault"), 0);
  EXPECT_EQ(corvell_testing::modeOf(drive + "/Taken/Vault"), takenMode);
  EXPECT_EQ(cluster().connect("postgres").exec("SELECT count(*) FROM pg_tablespace WHERE spcname = 'Vault'").value(),
            "0");
  EXPECT_EQ(engineRecord(), "");
}

TEST_F(ClusterSetup, EveryEngineTypeSetsUpAndUpgradesFromMsde) {
  const std::string folder = dataFolder("Data");
  const std::string posix = vault_test::root() + "/drives/c/Data";
  struct Setup {
    int engineType;
    const char* recorded;
  } setups[] = {{0, "SQLSERVER"}, {2, "SQLEXPRESS"}, {3, "SQLEXPRESS"}, {4, "SQLEXPRESS"}};
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.engineType);
    const std::string before = vaultDatabase();
    ASSERT_EQ(DBSetup(setup.engineType, folder.c_str()), 0) << errorTexts();
    EXPECT_NE(vaultDatabase(), before);
    EXPECT_EQ(engineRecord(), setup.recorded);
    // The engine's group is granted the data folder; the tablespace folder is the engine's alone.
    int access = 0, inherited = 0;
    ASSERT_TRUE(platform::group_acl_entries(posix, engineGroup_, access, inherited));
    EXPECT_EQ(access, 1);
    EXPECT_EQ(inherited, 1);
    EXPECT_EQ(ownerOf(posix + "/Vault"), static_cast<int>(engineUser_));
    EXPECT_EQ(corvell_testing::modeOf(posix + "/Vault"), 0700u);
    // One record, not one per setup so far, because each pass drops the database and makes it
    // anew. That is allowed as long as there is no customer.
    EXPECT_EQ(cluster().connect().exec("SELECT count(*) FROM vault").value(), "1");
  }

  setVaultVersion("7.01.0000");
  struct Upgrade {
    int engineType;
    const char* version;
  } upgrades[] = {{2, "10.0.1600.22"}, {3, "9.00.5000.00"}, {4, "10.50.1600.1"}};
  for (const Upgrade& upgrade : upgrades) {
    SCOPED_TRACE(upgrade.engineType);
    // Puts the server back to type 1 for each pass, since the upgrade in the pass before left it
    // reporting an Express type.
    recordEdition("Desktop Engine", "8.00.2039");
    ASSERT_EQ(GetCurrentDatabaseServerType(), 1);
    ASSERT_EQ(DBUpgrade(1, upgrade.engineType, folder.c_str(), "Sa-Pass-1"), 0) << errorTexts();
    // Tells the three Express types apart, which the registry record cannot do: types 2, 3 and 4
    // are all recorded as "SQLEXPRESS".
    EXPECT_EQ(GetCurrentDatabaseServerType(), upgrade.engineType);
    EXPECT_EQ(engineRecord(), "SQLEXPRESS");
    int version = 0;
    EXPECT_EQ(GetSchemaVersion(&version), 0);
    EXPECT_EQ(version, Corvell::VaultSchemaRevision);
    // An upgrade keeps the database, so the record made by the last setup is still there and no
    // second one is added.
    EXPECT_EQ(cluster().connect().exec("SELECT count(*) FROM vault").value(), "1");
  }
}

}  // namespace
