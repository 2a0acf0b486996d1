// Creating the vault database "Vault" and bringing it to the current schema.
// The database lives in a tablespace in the data folder the installer names,
// the engine's counterpart of the data and log files of a Windows install.

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/guid_gen.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_restore.h"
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
#include "installer/vault_database_setup.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace Corvell {

namespace {

const char kVault[] = "Vault";
const char kDatabaseOwner[] = "sa";
const char kVersionSetting[] = "ViRadoruVersion";  // the value GetVaultVersion reads

// Each failure carries its own cause: a system call's (the last error it
// just left), a refusal's own code, or, for a failure of the database engine
// that no system call explains, none (E_UNEXPECTED) in place of whatever
// error an earlier call happened to leave.
constexpr DWORD kNoSystemCause = 0;
[[noreturn]] void fail(const std::string& text, DWORD code) { throw unexpected_error(text, code); }
[[noreturn]] void failFromLastError(const std::string& text) { fail(text, GetLastError()); }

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
  const LONG opened = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kVaultConfigKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_WRITE | Wow64Mode::currentMode, nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) {
    // The registry answers its failure, it does not set it.
    fail("Could not record the database engine type [1]", static_cast<DWORD>(opened));
  }
  const LONG written = RegSetValueExA(key, "DatabaseEngineType", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                                      static_cast<DWORD>(std::string(name).size() + 1));
  RegCloseKey(key);
  if (written != ERROR_SUCCESS) {
    fail("Could not record the database engine type [2]", static_cast<DWORD>(written));
  }
}

// libpq's quoting of a name or a literal for statements that take no parameters.
std::string quoted(PGconn* connection, const std::string& text, bool identifier) {
  char* escaped = identifier ? PQescapeIdentifier(connection, text.c_str(), text.size())
                             : PQescapeLiteral(connection, text.c_str(), text.size());
  if (!escaped) fail(std::string("Could not quote '") + text + "': " + PQerrorMessage(connection), kNoSystemCause);
  std::string result(escaped);
  PQfreemem(escaped);
  return result;
}

// The engine's data directory and its owner, the engine's account.
struct Engine {
  std::string dataDirectory;
  uid_t user = 0;
  gid_t group = 0;
};

Engine engineOf(Sql::Connection& master) {
  Engine engine;
  Sql::Command query(master, "SELECT current_setting('data_directory')");
  engine.dataDirectory = query.executeScalar().value_or("");
  struct stat owner;
  if (::stat(engine.dataDirectory.c_str(), &owner) != 0) {
    platform::set_last_error_for_path(errno, engine.dataDirectory, platform::ErrnoContext::Directory);
    failFromLastError("Cannot find the owner of the database engine's data");
  }
  engine.user = owner.st_uid;
  engine.group = owner.st_gid;
  return engine;
}

// The tablespace folder "Vault" of a data folder, reached one name at a time
// from the drive root without following a link: the engine's account is
// handed only a folder made here, and a link below the root would hand over
// (or open to the engine) whatever it points at. All is checked before the
// setup changes anything.
class TablespaceFolder {
 public:
  // Refuses a link on the way, and a "Vault" there already that is no
  // folder or not the engine's: one there is used as it stands (as an
  // earlier setup left it), never taken over.
  TablespaceFolder(const std::string& dataFolder, const Engine& engine) {
    std::string windows = dataFolder;
    if (windows.empty() || windows.back() != '\\') windows += '\\';
    windows += kVault;
    platform::WindowsPath parsed;
    std::string root;
    if (!platform::parse_windows_path(windows, parsed) || !platform::to_posix_path(windows, location_)) {
      fail("Invalid database folder '" + dataFolder + "'", ERROR_BAD_PATHNAME);
    }
    parsed.components.clear();
    if (!platform::to_posix_path(parsed.to_windows(), root) || location_.compare(0, root.size() + 1, root + "/") != 0) {
      fail("Invalid database folder '" + dataFolder + "'", ERROR_BAD_PATHNAME);
    }
    parent_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_.get() < 0) failFrom(errno, "Cannot create the database folder '" + location_ + "'");
    std::size_t at = root.size() + 1;
    for (std::size_t slash = location_.find('/', at); slash != std::string::npos; slash = location_.find('/', at)) {
      const std::string name = location_.substr(at, slash - at);
      const int next = ::openat(parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        // A link gives ENOTDIR here (O_DIRECTORY is tested first): tell it apart.
        const int error = errno;
        struct stat facts;
        const bool link =
            ::fstatat(parent_.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(facts.st_mode);
        refuse(link ? ELOOP : error, location_.substr(0, slash));
      }
      parent_.reset(next);
      at = slash + 1;
    }
    struct stat facts;
    if (::fstatat(parent_.get(), kVault, &facts, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(facts.st_mode)) refuse(ELOOP, location_);
      if (!S_ISDIR(facts.st_mode)) refuse(ENOTDIR, location_);
      if (facts.st_uid != engine.user) {
        fail("The database folder '" + location_ + "' belongs to another account", ERROR_ACCESS_DENIED);
      }
      exists_ = true;
    } else if (errno != ENOENT) {
      refuse(errno, location_);
    }
  }
  const std::string& location() const { return location_; }

  // Makes the folder for the engine's account, which alone may use it.
  void make(const Engine& engine) {
    if (exists_) return;
    if (::mkdirat(parent_.get(), kVault, 0700) != 0) {
      failFrom(errno, "Cannot create the database folder '" + location_ + "'");
    }
    const platform::UniqueFd made(::openat(parent_.get(), kVault, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0 || ::fchown(made.get(), engine.user, engine.group) != 0 || ::fchmod(made.get(), 0700) != 0) {
      const int error = errno;
      ::unlinkat(parent_.get(), kVault, AT_REMOVEDIR);  // one left as root's would refuse the next setup
      failFrom(error, "Cannot hand the database folder '" + location_ + "' to the database engine");
    }
    exists_ = true;
  }

 private:
  [[noreturn]] void failFrom(int error, const std::string& text) const {
    platform::set_last_error_for_path(error, location_, platform::ErrnoContext::Directory);
    failFromLastError(text);
  }
  [[noreturn]] void refuse(int error, const std::string& path) const {
    if (error == ELOOP) failFrom(error, "Cannot use the database folder '" + location_ + "': '" + path + "' is a link");
    failFrom(error, "Cannot create the database folder '" + location_ + "'");
  }

  std::string location_;
  platform::UniqueFd parent_;  // the folder that holds "Vault"
  bool exists_ = false;
};

// The location to give the engine: it refuses one holding a single quote,
// so such a folder is reached through a link of ours beside the engine's
// data directory.
std::string tablespaceLocation(const Engine& engine, const std::string& folder) {
  if (folder.find('\'') == std::string::npos) return folder;
  const std::string link = engine.dataDirectory.substr(0, engine.dataDirectory.find_last_of('/')) + "/Vault.tablespace";
  if (link.find('\'') != std::string::npos) {
    fail("The database engine cannot use the folder '" + folder + "'", ERROR_INVALID_NAME);
  }
  ::unlink(link.c_str());
  if (::symlink(folder.c_str(), link.c_str()) != 0) {
    platform::set_last_error_for_path(errno, link);
    failFromLastError("Cannot link the database folder '" + folder + "'");
  }
  return link;
}

}  // namespace

// The owner's sessions, which the installer opens in the vault database,
// turn the engine's statement logging off as a superuser's session does. A
// right to SET the settings, which an earlier setup granted, would let the
// owner turn them off for the whole database (ALTER DATABASE ... SET), and is
// taken back. The owner's sessions log that they may not turn their logging
// off where another role's schema stands in the way.
void letOwnerQuietItsSessions(Sql::Connection& master, const std::string& serverName, const std::string& database,
                              const std::string& owner) {
  std::string names;
  for (const std::string& name : Sql::quietLogSettings()) names += (names.empty() ? "" : ", ") + name;
  const std::string grantee = quoted(master.native(), owner, true);
  Sql::Command(master, "REVOKE SET ON PARAMETER " + names + " FROM " + grantee).executeNonQuery();
  const std::optional<DatabaseInstanceRecord> instance = findDatabaseInstance(instanceOfDataSource(serverName));
  if (!instance) fail("The database instance '" + serverName + "' is not recorded", ERROR_NOT_FOUND);
  // The administrative role's own session in the database, every name in it qualified.
  Sql::Connection vault("Data Source=" + Sql::connectionStringValue(serverName) +
                        ";Initial Catalog=" + Sql::connectionStringValue(database) +
                        ";User ID=" + Sql::connectionStringValue(instance->administrativeRole) + ";Pooling=false;");
  vault.open();
  const std::string schema = Sql::quietLogSchema();
  Sql::Command(vault, "CREATE SCHEMA IF NOT EXISTS " + schema).executeNonQuery();
  Sql::Command made(vault,
                    "SELECT pg_catalog.pg_get_userbyid(nspowner) FROM pg_catalog.pg_namespace "
                    "WHERE nspname OPERATOR(pg_catalog.=) $1 AND nspowner OPERATOR(pg_catalog.=) "
                    "(SELECT oid FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) current_user)");
  made.addParameter(schema);
  if (!made.executeScalar()) {
    logger().printLog("The schema " + schema + " of the database '" + database +
                      "' was made by another role: left as it stands");
    return;
  }
  for (const std::string& statement : Sql::quietLogDefinition(grantee)) {
    Sql::Command(vault, statement).executeNonQuery();
  }
}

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
  const std::string base = connectionString;
  if (!isVaultDatabaseEmpty(DBConfigDynamic().serverName)) {
    throw std::runtime_error("Vault database exists and it is not empty");
  }
  connectionString = base;
  Sql::Connection master(getConnectionStringWithCatalogName(connectionString, "master"));
  master.open();
  const Engine engine = engineOf(master);
  TablespaceFolder folder(dataFolder, engine);
  const std::string name = quoted(master.native(), kVault, true);
  const std::string owner = quoted(master.native(), kDatabaseOwner, true);
  bool done = executeQuery("DROP DATABASE IF EXISTS " + name, "master") &&
              executeQuery("DROP TABLESPACE IF EXISTS " + name, "master");
  if (done) {
    folder.make(engine);
    const std::string where = quoted(master.native(), tablespaceLocation(engine, folder.location()), false);
    done = executeQuery("CREATE TABLESPACE " + name + " LOCATION " + where, "master") &&
           executeQuery("CREATE DATABASE " + name + " OWNER " + owner + " TABLESPACE " + name, "master");
  }
  if (!done) fail("Failed to create vault database", kNoSystemCause);
  letOwnerQuietItsSessions(master, DBConfigDynamic().serverName, kVault, kDatabaseOwner);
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
    if (insert.executeNonQuery() != 1) fail("Failed to insert vault record.", kNoSystemCause);
  } catch (const Sql::Error& error) {
    fail(error.what(), kNoSystemCause);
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
      if (rows.isNull(0)) fail("Unexpected nullptr storage location.", ERROR_INVALID_DATA);
      const std::string path = rows.getString(0);
      if (path.find("\\.\\") != std::string::npos || path.find("\\..\\") != std::string::npos) {
        fail("Invalid relative path as storage location: " + path, ERROR_INVALID_DATA);
      }
    }
  } catch (const Sql::Error& error) {
    logger().printLog("validateStorageLocations : error");
    fail(error.what(), kNoSystemCause);
  }
  logger().printLog("validateStorageLocations <-");
}

int DBConfigurator::DBSetupImpl(int engineType, const std::string& dataFolder) {
  g_DLLErrors.clear();
  const DBConfigDynamic config;
  getConnection(config);
  const char* name = engineName(engineType);
  if (!name) fail("Unknown engine type", ERROR_INVALID_PARAMETER);
  {
    // The folder is checked before the grant, which would follow a link.
    Sql::Connection master(getConnectionStringWithCatalogName(connectionString, "master"));
    master.open();
    // What a restore cut short left shut takes connections again first.
    giveBackStoppedConnections(master);
    const TablespaceFolder checked(dataFolder, engineOf(master));
  }
  if (engineType != 1) MiscelanneousUtilities::SetFolderPermissions(dataFolder, config.serverName);
  createVaultDatabase(dataFolder);
  if (!executeSQLfromResource(CreateVaultDatabaseScript, kVault) || !executeSQLfromResource(StoredProceduresScript, kVault)) {
    fail("Failed to create vault database schema", kNoSystemCause);
  }
  if (createVaultRecord() == 0) fail("Failed to create vault record", kNoSystemCause);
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
    fail("Unsupported upgrade type", ERROR_NOT_SUPPORTED);
  }
  if (!(fromEngineType == toEngineType && fromEngineType <= 1) && !toExpress) fail("Unsupported upgrade scenario", ERROR_NOT_SUPPORTED);
  if (fromEngineType == 1 && toExpress) {
    if (IsDatabaseServerExisting(kVaultInstance) != 1) {
      fail("Instance 'VUVADE_DE' is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
    }
    InternalInstallInstance(toEngineType, 1, dataFolder, password);
    purgeInstallationMedia(toEngineType);
  }
  getConnection(config);
  {
    // A vault database made before its owner was given this, or by a build that granted more.
    Sql::Connection master(getConnectionStringWithCatalogName(connectionString, "master"));
    master.open();
    // What a restore cut short left shut takes connections again first.
    giveBackStoppedConnections(master);
    letOwnerQuietItsSessions(master, config.serverName, kVault, kDatabaseOwner);
  }
  validateStorageLocations();
  if (!executeSQLfromResource(UpgradeScript, kVault) || !executeSQLfromResource(StoredProceduresScript, kVault)) {
    fail("Failed to execute upgrade script.", kNoSystemCause);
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
    if (version < 621) {
      throw unexpected_error("Upgrading is not supported for versions less than 6.21", ERROR_NOT_SUPPORTED);
    }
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
