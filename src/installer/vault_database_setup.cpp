// Creating the vault database "Vault" and bringing it to the current schema.
// The database lives in a tablespace in the data folder the installer names,
// the engine's counterpart of the data and log files of a Windows install.

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/guid_gen.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/database_servers.h"
#include "installer/db_config_dynamic.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/installer_utilities.h"
#include "installer/loggable.h"
#include "installer/miscelanneous_utilities.h"
#include "installer/sql_client.h"
#include "installer/sql_scripts.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"

namespace Corvell {

namespace {

const char kVault[] = "Vault";
const char kDatabaseOwner[] = "sa";
const char kVersionSetting[] = "ViRadoruVersion";  // the value GetVaultVersion reads

[[noreturn]] void fail(const std::string& text) { throw unexpected_error(text, GetLastError()); }

// The names the registry records for each engine type; null for an unknown one.
const char* engineName(int engineType) {
  switch (engineType) {
    case 0:
      return "SQLSERVER";
    case 1:
      return "MSDE";
    case 2:
    case 3:
    case 4:
      return "SQLEXPRESS";
    default:
      return nullptr;
  }
}

void recordEngineName(const char* name) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kVaultConfigKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | Wow64Mode::currentMode, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    fail("Could not record the database engine type [1]");
  }
  const LONG written = RegSetValueExA(key, "DatabaseEngineType", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                                      static_cast<DWORD>(std::string(name).size() + 1));
  RegCloseKey(key);
  if (written != ERROR_SUCCESS) fail("Could not record the database engine type [2]");
}

// libpq's quoting of a name or a literal for statements that take no parameters.
std::string quoted(PGconn* connection, const std::string& text, bool identifier) {
  char* escaped = identifier ? PQescapeIdentifier(connection, text.c_str(), text.size())
                             : PQescapeLiteral(connection, text.c_str(), text.size());
  if (!escaped) fail(std::string("Could not quote '") + text + "': " + PQerrorMessage(connection));
  std::string result(escaped);
  PQfreemem(escaped);
  return result;
}

// Makes the tablespace folder for the cluster's account, which alone may use
// it, and answers the location to give the engine: the engine refuses one
// holding a single quote, so such a folder is reached through a link beside
// the engine's data directory.
std::string makeTablespaceFolder(Sql::Connection& master, const std::string& folder) {
  Sql::Command query(master, "SELECT current_setting('data_directory')");
  const std::string dataDirectory = query.executeScalar().value_or("");
  struct stat owner;
  if (::stat(dataDirectory.c_str(), &owner) != 0) fail("Cannot find the owner of the database engine's data");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("Cannot create the database folder '" + folder + "'");
  if (::chown(folder.c_str(), owner.st_uid, owner.st_gid) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    fail("Cannot hand the database folder '" + folder + "' to the database engine");
  }
  if (folder.find('\'') == std::string::npos) return folder;
  const std::string link = dataDirectory.substr(0, dataDirectory.find_last_of('/')) + "/Vault.tablespace";
  if (link.find('\'') != std::string::npos) fail("The database engine cannot use the folder '" + folder + "'");
  ::unlink(link.c_str());
  if (::symlink(folder.c_str(), link.c_str()) != 0) fail("Cannot link the database folder '" + folder + "'");
  return link;
}

}  // namespace

bool DBConfigurator::isVaultDatabaseEmpty(const std::string& instance) {
  logger().printLog("Check if vault database is empty");
  connectionString = baseConnectionString(instance);
  Sql::Connection master(getConnectionStringWithCatalogName(connectionString, "master"));
  master.open();
  Sql::Command exists(master, "SELECT 1 FROM pg_database WHERE datname = $1");
  exists.addParameter(std::string(kVault));
  if (!exists.executeScalar()) return true;
  // A database without the customer table (a setup stopped early) holds nothing either.
  Sql::Connection vault(getConnectionStringWithCatalogName(connectionString, kVault));
  vault.open();
  Sql::Command table(vault, "SELECT to_regclass('customer') IS NOT NULL");
  if (table.executeScalar().value_or("f") != "t") return true;
  Sql::Command customer(vault, "SELECT CustomerID FROM customer LIMIT 1");
  return !customer.executeScalar();
}

void DBConfigurator::createVaultDatabase(const std::string& dataFolder) {
  std::string folder = dataFolder;
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  const std::string base = connectionString;
  if (!isVaultDatabaseEmpty(DBConfigDynamic().serverName)) {
    throw std::runtime_error("Vault database exists and it is not empty");
  }
  connectionString = base;
  std::string location;
  if (!platform::to_posix_path(folder + kVault, location)) fail("Invalid database folder '" + dataFolder + "'");

  Sql::Connection master(getConnectionStringWithCatalogName(connectionString, "master"));
  master.open();
  const std::string name = quoted(master.native(), kVault, true);
  const std::string owner = quoted(master.native(), kDatabaseOwner, true);
  bool done = executeQuery("DROP DATABASE IF EXISTS " + name, "master") &&
              executeQuery("DROP TABLESPACE IF EXISTS " + name, "master");
  if (done) {
    const std::string where = quoted(master.native(), makeTablespaceFolder(master, location), false);
    done = executeQuery("CREATE TABLESPACE " + name + " LOCATION " + where, "master") &&
           executeQuery("CREATE DATABASE " + name + " OWNER " + owner + " TABLESPACE " + name, "master");
  }
  if (!done) fail("Failed to create vault database");
}

int DBConfigurator::createVaultRecord() {
  logger().printLog("Creating vault record");
  const DBConfigDynamic config;
  Sql::Connection connection(getConnectionStringWithCatalogName(connectionString, kVault));
  logger().printMessage("Using connection string :'%s'", connection.connectionString().c_str());
  const std::string guid = GUIDGen::getGUID();
  try {
    connection.open();
    Sql::Command insert(connection,
                        "INSERT INTO vault (VaultId, HostName, Domain, NetworkAddress, Description, GUID) "
                        "VALUES ($1, $2, $3, $4, $5, $6)");
    const std::string host = MiscelanneousUtilities::getNodename();
    insert.addParameter(std::to_string(std::atoi(config.vaultId.c_str())));
    insert.addParameter(host);
    insert.addParameter(MiscelanneousUtilities::getDomain());
    insert.addParameter(std::string());
    insert.addParameter("Vault on " + host);
    insert.addParameter(guid);
    if (insert.executeNonQuery() != 1) fail("Failed to insert vault record.");
  } catch (const Sql::Error& error) {
    fail(error.what());
  }
  logger().printMessage("Vault record guid:'%s' created.", guid.c_str());
  return std::atoi(config.vaultId.c_str());
}

int DBConfigurator::getSchemaVersion() {
  getConnection(DBConfigDynamic());
  Sql::Connection connection(getConnectionStringWithCatalogName(connectionString, kVault));
  logger().printMessage("Using connection string :'%s'", connection.connectionString().c_str());
  connection.open();
  Sql::Command query(connection, "SELECT Revision FROM RevisionHistory ORDER BY DateModified DESC LIMIT 1");
  const std::optional<std::string> revision = query.executeScalar();
  if (!revision) throw std::runtime_error("The vault database holds no schema revision");
  const int version = std::atoi(revision->c_str());
  logger().printMessage("Vault schema version:'%d'.", version);
  return version;
}

void DBConfigurator::validateStorageLocations() {
  logger().printLog("validateStorageLocations ->");
  try {
    Sql::Connection connection(getConnectionStringWithCatalogName(connectionString, kVault));
    connection.open();
    Sql::Command query(connection, "SELECT Path FROM StorageLocations");
    Sql::Reader rows = query.executeReader();
    while (rows.read()) {
      if (rows.isNull(0)) fail("Unexpected nullptr storage location.");
      const std::string path = rows.getString(0);
      if (path.find("\\.\\") != std::string::npos || path.find("\\..\\") != std::string::npos) {
        fail("Invalid relative path as storage location: " + path);
      }
    }
  } catch (const Sql::Error& error) {
    logger().printLog("validateStorageLocations : error");
    fail(error.what());
  }
  logger().printLog("validateStorageLocations <-");
}

int DBConfigurator::DBSetupImpl(int engineType, const std::string& dataFolder) {
  g_DLLErrors.clear();
  const DBConfigDynamic config;
  getConnection(config);
  const char* name = engineName(engineType);
  if (!name) fail("Unknown engine type");
  if (engineType != 1) MiscelanneousUtilities::SetFolderPermissions(dataFolder, config.serverName);
  createVaultDatabase(dataFolder);
  if (!executeSQLfromResource(CreateVaultDatabaseScript, kVault) || !executeSQLfromResource(StoredProceduresScript, kVault)) {
    fail("Failed to create vault database schema");
  }
  if (createVaultRecord() == 0) fail("Failed to create vault record");
  recordEngineName(name);
  return 0;
}

int DBConfigurator::DBUpgradeImpl(int fromEngineType, int toEngineType, const std::string& dataFolder,
                                  const std::string& password) {
  g_DLLErrors.clear();
  const DBConfigDynamic config;
  const bool fromExpress = fromEngineType >= 2 && fromEngineType <= 4;
  const bool toExpress = toEngineType >= 2 && toEngineType <= 4;
  if ((fromEngineType == 0 && toEngineType >= 1 && toEngineType <= 4) || (fromEngineType == 1 && toEngineType == 0) ||
      (fromExpress && (toEngineType == 0 || toEngineType == 1)) || fromEngineType < 0 || fromEngineType > 4) {
    fail("Unsupported upgrade type");
  }
  if (!(fromEngineType == toEngineType && fromEngineType <= 1) && !toExpress) fail("Unsupported upgrade scenario");
  if (fromEngineType == 1 && toExpress) {
    if (IsDatabaseServerExisting(kVaultInstance) != 1) fail("Instance 'VUVADE_DE' is not installed");
    InternalInstallInstance(toEngineType, 1, dataFolder, password);
    purgeInstallationMedia(toEngineType);
  }
  getConnection(config);
  validateStorageLocations();
  if (!executeSQLfromResource(UpgradeScript, kVault) || !executeSQLfromResource(StoredProceduresScript, kVault)) {
    fail("Failed to execute upgrade script.");
  }
  recordEngineName(engineName(toEngineType));
  return 0;
}

}  // namespace Corvell

using namespace Corvell;

extern "C" {

int DBSetup(int engineType, const char* dataFolder) {
  return runDatabaseExport("DBSetup", [&] {
    DBConfigurator db;
    return db.DBSetupImpl(engineType, dataFolder ? dataFolder : "");
  });
}

int DBUpgrade(int fromEngineType, int toEngineType, const char* dataFolder, const char* password) {
  return runDatabaseExport("DBUpgrade", [&] {
    int version = 0;
    const int result = GetVaultVersion(&version);
    if (result != 0) {
      throw unexpected_error(std::string("Could not get vault version from HKEY_LOCAL_MACHINE\\") + kVaultConfigKey +
                                 " \"" + kVersionSetting + "\"",
                             static_cast<std::uint32_t>(result));
    }
    if (version < 621) throw unexpected_error("Upgrading is not supported for versions less than 6.21", GetLastError());
    DBConfigurator db;
    return db.DBUpgradeImpl(fromEngineType, toEngineType, dataFolder ? dataFolder : "", password ? password : "");
  });
}

int GetSchemaVersion(int* version) {
  logger().printLog("GetSchemaVersion() ->");
  int result = 0;
  try {
    DBConfigurator db;
    const int revision = db.getSchemaVersion();
    if (version) *version = revision;
  } catch (const std::exception& error) {
    logger().printMessage("Failed to get schema version: %s", error.what());
    result = -1;
  } catch (...) {
    logger().printLog("Failed to get schema version: unknown failure");
    result = -1;
  }
  logger().printLog("GetSchemaVersion()<-");
  return result;
}

int IsVaultDatabaseEmpty(bool& empty) {
  empty = false;
  return runDatabaseExport("IsVaultDatabaseEmpty", [&] {
    DBConfigurator db;
    empty = db.isVaultDatabaseEmpty(".\\VUVADE_DE");
    return 0;
  });
}

}  // extern "C"
