#include "installer/database_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/dll_error.h"
#include "installer/sql_client.h"
#include "platform/file_system.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/unit_file.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/run_program.h"
#include "tests/support/service_manager_double.h"
#include "tests/support/skipped_sleeps.h"

namespace {

std::string errors() {
  std::string all;
  for (const std::string& text : Corvell::g_DLLErrors.texts()) all += text + "|";
  return all;
}

std::string registryString(const std::string& key, const char* name) {
  std::uint32_t type = 0;
  unsigned char* data = nullptr;
  const int size = _ReadRegVal(key.c_str(), name, &type, data);
  std::string text = size > 0 && data ? reinterpret_cast<const char*>(data) : "";
  delete[] data;
  return text;
}

bool saLogsIn(const std::string& password) {
  try {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;User ID=sa;Password=" + Sql::connectionStringValue(password) +
                               ";Initial Catalog=master;Pooling=false;");
    connection.open();
    return true;
  } catch (const Sql::Error&) {
    return false;
  }
}

// Installs, uses and removes the instance with Debian's own tools, in
// temporary folders (the cluster configuration under PG_CLUSTER_CONF_ROOT),
// with the service run by the test double. One cluster for the whole test.
class DatabaseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine installation needs root";
    for (const char* tool : {"/usr/bin/pg_createcluster", "/usr/bin/pg_ctlcluster", "/usr/bin/pg_dropcluster"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    char conf[] = "/tmp/vault-pgconf-XXXXXX";
    char data[] = "/tmp/vault-pgdata-XXXXXX";
    ASSERT_NE(::mkdtemp(conf), nullptr);
    ASSERT_NE(::mkdtemp(data), nullptr);
    ::chmod(conf, 0755);
    conf_ = conf;
    folder_ = data;
    ::setenv("PG_CLUSTER_CONF_ROOT", conf, 1);
    units_ = vault_test::root() + "/units";
    vault_test::make_dirs(units_);
    sys_setconfigstr("ServiceUnitDirectory", units_.c_str());
    double_ = std::make_shared<vault_test::ServiceManagerDouble>();
    platform::set_service_manager(double_);
    corvell_testing::useInstallationLog("engine.log");
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
  }
  void TearDown() override {
    if (conf_.empty()) return;
    if (::access((conf_ + "/15/vuvade_de").c_str(), F_OK) == 0) {
      vault_test::runProgram({"/usr/bin/pg_dropcluster", "--stop", "15", "vuvade_de"});
    }
    platform::set_service_manager(nullptr);
    double_.reset();
    vault_test::runProgram({"/bin/rm", "-rf", "--", conf_.c_str(), folder_.c_str()});
    ::unsetenv("PG_CLUSTER_CONF_ROOT");
  }

  std::string conf_, folder_, units_;
  std::shared_ptr<vault_test::ServiceManagerDouble> double_;
  vault_test::SkippedSleeps sleeps_;
};

TEST_F(DatabaseEngine, InstallUseUpgradeAndRemove) {
  // Refused before anything runs.
  EXPECT_NE(InstallDatabaseInstance(0, folder_.c_str(), "Sa-Pass-1"), 0);
  EXPECT_NE(errors().find("SQL Server database engine type is not supplied with this installation"), std::string::npos);
  EXPECT_NE(InstallDatabaseInstance(5, folder_.c_str(), "Sa-Pass-1"), 0);
  EXPECT_NE(errors().find("Unknown database engine type to install"), std::string::npos);
  EXPECT_EQ(static_cast<std::uint32_t>(InstallDatabaseInstance(1, folder_.c_str(), "")), 0x80070057u);
  EXPECT_EQ(corvell_testing::installationLog("engine.log").find("Running the process"), std::string::npos);
  EXPECT_EQ(ExtractSQLInstaller("C:\\Media"), 0);

  // MSDE: created, started, recorded, then restarted for mixed logins.
  ASSERT_EQ(InstallDatabaseInstance(1, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  EXPECT_EQ(IsVUVADE_DEInstalled(), 1);
  EXPECT_EQ(IsDatabaseServerExisting("VUVADE_DE"), 1);
  EXPECT_EQ(GetCurrentDatabaseServerType(), 1);
  const std::string instanceKey = std::string(Corvell::kSqlServerKey) + "\\VUVADE_DE";
  EXPECT_EQ(registryString(std::string(Corvell::kSqlServerKey) + "\\Instance Names\\SQL", "VUVADE_DE"), "VUVADE_DE");
  EXPECT_EQ(registryString(instanceKey + "\\Setup", "SQLGroup").rfind("S-1-22-2-", 0), 0u);
  EXPECT_EQ(registryString("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config", "DatabaseEngineType"), "MSDE");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (instanceKey + "\\MSSQLServer").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD mode = 0, size = sizeof mode;
  EXPECT_EQ(RegQueryValueExA(key, "LoginMode", nullptr, nullptr, reinterpret_cast<BYTE*>(&mode), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(double_->startAttempts("MSSQL$VUVADE_DE"), 2);  // started, then restarted by the login-mode step
  std::string unit;
  ASSERT_TRUE(platform::find_service_unit("MSSQL$VUVADE_DE", unit));
  const platform::UnitFile file = platform::UnitFile::parse(vault_test::file_contents(units_ + "/" + unit));
  EXPECT_EQ(file.get("Service", "User").value_or(""), "postgres");
  EXPECT_EQ(file.get("Service", "ExecStart").value_or(""),
            "\"/usr/bin/pg_ctlcluster\" \"--foreground\" \"15\" \"vuvade_de\" \"start\"");

  // "sa" logs in with its password and may not make roles.
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
  EXPECT_FALSE(saLogsIn("Sa-Pass-2"));
  {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;User ID=sa;Password=Sa-Pass-1;Initial Catalog=master;");
    connection.open();
    Sql::Command command(connection, "CREATE ROLE intruder");
    EXPECT_THROW(command.executeNonQuery(), Sql::Error);
  }

  // A second install runs nothing.
  EXPECT_NE(InstallDatabaseInstance(1, folder_.c_str(), "Sa-Pass-1"), 0);
  EXPECT_NE(errors().find("Instance 'VUVADE_DE' is already installed"), std::string::npos);

  // The vault database, before and after.
  EXPECT_EQ(DoesVUVADE_DEContainVault(), 0);
  EXPECT_EQ(GetInstalledVaultDatabaseInformation(), 1);
  {
    Sql::Connection connection(Corvell::vaultMasterConnection());
    connection.open();
    Sql::Command(connection, "CREATE DATABASE \"Vault\" OWNER sa").executeNonQuery();
  }
  EXPECT_EQ(DoesVUVADE_DEContainVault(), 1);

  // A new password.
  EXPECT_EQ(ChangeSAPassword("Sa-Pass-2"), 0);
  EXPECT_TRUE(saLogsIn("Sa-Pass-2"));
  EXPECT_FALSE(saLogsIn("Sa-Pass-1"));

  // Upgrade 1 -> 2: the recorded edition changes; MSDE is no target.
  EXPECT_EQ(UpgradeDataBaseEngine(2), 0) << errors();
  EXPECT_EQ(GetCurrentDatabaseServerType(), 2);
  EXPECT_NE(UpgradeDataBaseEngine(1), 0);
  EXPECT_NE(errors().find("MSDE engine upgrade is not supported"), std::string::npos);

  // No password in the log or the error list.
  const std::string log = corvell_testing::installationLog("engine.log");
  for (const char* secret : {"Sa-Pass-1", "Sa-Pass-2"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(errors().find(secret), std::string::npos);
  }

  // Removed: stopped, dropped, unrecorded, the media left in the
  // temporary folder purged.
  char temporary[MAX_PATH + 1];
  ASSERT_GT(GetTempPathA(sizeof temporary, temporary), 0u);
  std::string media;
  bool exists = false;
  ASSERT_TRUE(platform::to_posix_path(std::string(temporary) + "SQLExpress", media, exists));
  vault_test::make_dirs(media + "/setup");
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  EXPECT_NE(::access(media.c_str(), F_OK), 0);
  EXPECT_EQ(double_->processOf("MSSQL$VUVADE_DE"), -1);
  EXPECT_FALSE(platform::find_service_unit("MSSQL$VUVADE_DE", unit));
  EXPECT_NE(::access((conf_ + "/15/vuvade_de").c_str(), F_OK), 0);
  EXPECT_EQ(IsVUVADE_DEInstalled(), 0);
  EXPECT_FALSE(Corvell::findDatabaseInstance("VUVADE_DE"));
  EXPECT_NE(UninstallDatabaseInstance(), 0);
  EXPECT_NE(errors().find("Instance VUVADE_DE is not installed"), std::string::npos);
}

}  // namespace
