#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/installer_utilities.h"
#include "installer/miscelanneous_utilities.h"
#include "installer/unexpected_error.h"
#include "installer/sql_scripts.h"
#include "platform/registry.h"
#include "tests/support/corvell_testing.h"

namespace {

using corvell_testing::errorTexts;

void setVaultVersion(const std::string& version) {
  ASSERT_EQ(_WriteRegVal(Corvell::kVaultConfigKey, "ViRadoruVersion", REG_SZ,
                         reinterpret_cast<const unsigned char*>(version.c_str()),
                         static_cast<std::uint32_t>(version.size() + 1)),
            1);
}

std::string engineRecord() {
  std::uint32_t type = 0;
  unsigned char* data = nullptr;
  const int size = _ReadRegVal(Corvell::kVaultConfigKey, "DatabaseEngineType", &type, data);
  std::string text = size > 0 && data ? reinterpret_cast<const char*>(data) : "";
  delete[] data;
  return text;
}

// "C:\Data's" on the test drive, reachable by the cluster's account.
std::string dataFolder() {
  const std::string posix = vault_test::root() + "/drives/c/Data's";
  vault_test::make_dirs(posix);
  for (std::string path = posix; path.size() > 1; path = path.substr(0, path.rfind('/'))) {
    ::chmod(path.c_str(), corvell_testing::modeOf(path) | 0711);
    if (path == "/tmp" || path.rfind('/') == 0) break;
  }
  return "C:\\Data's";
}

TEST(VaultDatabaseSetup, RefusalsBeforeTheDatabaseIsTouched) {
  corvell_testing::useInstallationLog("setup.log");
  corvell_testing::writeVaultDatabaseConfig(".\\NOWHERE");  // any connection would fail
  EXPECT_NE(DBSetup(5, "C:\\Data"), 0);
  EXPECT_NE(errorTexts().find("Unknown engine type"), std::string::npos);

  // No version recorded: the failure names the setting it read.
  EXPECT_NE(DBUpgrade(1, 1, "C:\\Data", ""), 0);
  EXPECT_NE(errorTexts().find("Could not get vault version from "
                              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config \"ViRadoruVersion\""),
            std::string::npos)
      << errorTexts();

  setVaultVersion("6.20.0101");
  EXPECT_NE(DBUpgrade(1, 1, "C:\\Data", ""), 0);
  EXPECT_NE(errorTexts().find("Upgrading is not supported for versions less than 6.21"), std::string::npos);
  EXPECT_EQ(errorTexts().find("NOWHERE"), std::string::npos);

  setVaultVersion("7.01.0000");
  struct Pair {
    int from, to;
    const char* text;
  } pairs[] = {{0, 2, "Unsupported upgrade type"}, {0, 1, "Unsupported upgrade type"},
               {2, 1, "Unsupported upgrade type"}, {1, 0, "Unsupported upgrade type"},
               {3, 0, "Unsupported upgrade type"}, {5, 5, "Unsupported upgrade type"},
               {-1, 2, "Unsupported upgrade type"}, {0, 5, "Unsupported upgrade scenario"},
               {1, 6, "Unsupported upgrade scenario"}, {2, 5, "Unsupported upgrade scenario"}};
  for (const Pair& pair : pairs) {
    EXPECT_NE(DBUpgrade(pair.from, pair.to, "C:\\Data", ""), 0);
    EXPECT_EQ(errorTexts().rfind(pair.text, 0), 0u) << pair.from << "->" << pair.to << ": " << errorTexts();
  }
  EXPECT_NE(DBUpgrade(1, 2, "C:\\Data", ""), 0);
  EXPECT_EQ(errorTexts().rfind("Instance 'VUVADE_DE' is not installed", 0), 0u) << errorTexts();
  int version = 5;
  EXPECT_EQ(GetSchemaVersion(&version), -1);
  EXPECT_EQ(version, 5);
  EXPECT_NE(corvell_testing::installationLog("setup.log").find("Failed to get schema version: "), std::string::npos);
  EXPECT_EQ(engineRecord(), "");
  EXPECT_EQ(corvell_testing::modeOf(vault_test::root() + "/drives/c/Data"), 0u);
}

TEST(VaultDatabaseSetup, CreatesChecksAndUpgradesOnARealServer) {
  VAULT_REQUIRE_POSTGRES();
  auto& cluster = vault_test::PostgresCluster::shared();
  corvell_testing::useInstallationLog("setup.log");
  corvell_testing::useClusterInstance();
  {
    auto admin = cluster.connect("postgres");
    admin.runScript("CREATE ROLE sa LOGIN");
    // A "Vault" without tables, as a setup stopped early leaves it.
    admin.exec("DROP DATABASE \"Vault\"");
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
    EXPECT_EQ(std::filesystem::canonical(database.value(0, 1)), std::filesystem::canonical(tablespace));
    EXPECT_EQ(vault.exec("SELECT VaultID || ',' || Description || ',' || (GUID IS NOT NULL) FROM vault").text(),
              "7,Vault on " + Corvell::MiscelanneousUtilities::getNodename() + ",true");
  }
  EXPECT_EQ(engineRecord(), "MSDE");
  int version = 0;
  EXPECT_EQ(GetSchemaVersion(&version), 0);
  EXPECT_EQ(version, Corvell::VaultSchemaRevision);
  EXPECT_EQ(IsVaultDatabaseEmpty(empty), 0);
  EXPECT_TRUE(empty);
  // An empty vault database is made anew.
  cluster.connect().runScript("DELETE FROM vault");
  ASSERT_EQ(DBSetup(1, folder.c_str()), 0) << errorTexts();
  EXPECT_EQ(cluster.connect().exec("SELECT count(*) FROM vault").value(), "1");

  // Upgrading runs the upgrade and the procedures again and records the engine.
  setVaultVersion("7.01.0000");
  EXPECT_EQ(DBUpgrade(1, 1, folder.c_str(), ""), 0) << errorTexts();
  EXPECT_EQ(GetSchemaVersion(&version), 0);
  EXPECT_EQ(version, Corvell::VaultSchemaRevision);

  // A relative storage path stops the upgrade before any script runs.
  cluster.connect().runScript(
      "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) VALUES (7, 'O', 'SG01', 512, "
      "75); INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy) "
      "SELECT g.StorageGroupID, (SELECT min(StoragePolicyID) FROM storagePolicy), 'S', 'D:\\a\\..\\b\\', 0, 4 "
      "FROM storagegroups g;");
  corvell_testing::useInstallationLog("upgrade.log");
  EXPECT_NE(DBUpgrade(2, 3, folder.c_str(), ""), 0);
  EXPECT_NE(errorTexts().find("Invalid relative path as storage location: D:\\a\\..\\b\\"), std::string::npos)
      << errorTexts();
  EXPECT_EQ(corvell_testing::installationLog("upgrade.log").find("SQL SUCCESS"), std::string::npos);
  EXPECT_EQ(engineRecord(), "MSDE");

  // A customer makes the database one that setup must not drop.
  cluster.connect().runScript(
      "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
      "ContactPerson, Note) VALUES ('Acme', 'acme', '', '', '', '', '', '', '', '', '', '')");
  EXPECT_EQ(IsVaultDatabaseEmpty(empty), 0);
  EXPECT_FALSE(empty);
  EXPECT_EQ(DBSetup(1, folder.c_str()), -1);
  EXPECT_EQ(errorTexts(), "Vault database exists and it is not empty|");
  EXPECT_EQ(cluster.connect().exec("SELECT count(*) FROM customer").value(), "1");
}

}  // namespace
