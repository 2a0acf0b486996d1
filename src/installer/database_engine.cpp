// The vault's database engine: the instance "VUVADE_DE" is a PostgreSQL 15
// cluster "vuvade_de" made with Debian's postgresql-common and run as the
// service "MSSQL$VUVADE_DE". Its edition is the one the installer asked
// for, recorded in the `serverproperty` function of its "postgres"
// database, where the detection queries read it.
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/db_config_dynamic.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/loggable.h"
#include "installer/process_runner.h"
#include "installer/sql_client.h"
#include "installer/unexpected_error.h"
#include "platform/atomic_file.h"
#include "platform/command_line.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/shell_file_operation.h"
#include "platform/system_info.h"

namespace Corvell {

const char* const kEngineServiceName = "MSSQL$VUVADE_DE";
const char* const kClusterVersion = "15";
const char* const kClusterName = "vuvade_de";

namespace {

constexpr std::uint32_t kInvalidArgument = 0x80070057u;
constexpr std::uint32_t kPort = 5432;
const char kClusterOwner[] = "postgres";
const char kConfigKey[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";
constexpr int kReadyWaitSeconds = 60;

[[noreturn]] void fail(const std::string& text) { throw unexpected_error(text, GetLastError()); }

// Edition and product version recorded for each engine type (1 to 4).
struct Edition {
  const char* edition;
  const char* version;
};
const Edition kEditions[] = {
    {"Developer Edition", "8.00.0.0"},  // 0: never installed here
    {"Desktop Engine", "8.00.0.0"},
    {"Express Edition", "10.0.0.0"},
    {"Express Edition", "9.00.4035.00"},
    {"Express Edition", "10.50.0.0"},
};

std::string programDirectory() {
  const char* value = std::getenv("VAULT_PG_BIN");
  return value && *value ? value : "/usr/lib/postgresql/15/bin";
}

// Where postgresql-common keeps the cluster's configuration.
std::string clusterConfigDirectory() {
  const char* root = std::getenv("PG_CLUSTER_CONF_ROOT");
  return std::string(root && *root ? root : "/etc/postgresql") + "/" + kClusterVersion + "/" + kClusterName;
}

std::string computerName() {
  char computer[MAX_PATH + 1];
  DWORD size = sizeof computer;
  return GetComputerNameA(computer, &size) ? std::string(computer, size) : std::string("localhost");
}

const passwd& clusterOwner() {
  const passwd* owner = ::getpwnam(kClusterOwner);
  if (!owner) fail("The account 'postgres' of the database engine does not exist");
  return *owner;
}

// A folder of the installer (Windows or POSIX path) as a POSIX path, made.
std::string posixFolder(const std::string& folder) {
  std::string posix = folder;
  if (folder.empty() || folder[0] != '/') {
    bool exists = false;
    if (!platform::to_posix_path(folder, posix, exists)) fail("Invalid database folder '" + folder + "'");
  }
  std::string partial;
  for (std::size_t at = 1; at <= posix.size(); ++at) {
    if (at == posix.size() || posix[at] == '/') ::mkdir(posix.substr(0, at).c_str(), 0755);
  }
  return posix;
}

void ownedByCluster(const std::string& path, mode_t mode) {
  const passwd& owner = clusterOwner();
  if (::chown(path.c_str(), owner.pw_uid, owner.pw_gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
    platform::set_last_error_from_errno(errno);
    fail("Could not give '" + path + "' to the database engine");
  }
}

// Peer logins for the administrative role, from the installing account;
// passwords (SCRAM) for every other role. Replaced whole, never edited.
void writeAccessRules() {
  const std::string directory = clusterConfigDirectory();
  const passwd* installer = ::getpwuid(::geteuid());
  const std::string account = installer ? installer->pw_name : "root";
  const std::string ident = "vault " + account + " " + kClusterOwner + "\nvault " + kClusterOwner + " " + kClusterOwner + "\n";
  const std::string hba = std::string("local all ") + kClusterOwner + " peer map=vault\nlocal all all scram-sha-256\n";
  for (const auto& file : {std::make_pair(directory + "/pg_ident.conf", ident), std::make_pair(directory + "/pg_hba.conf", hba)}) {
    if (!platform::replace_file(file.first, file.second, 0640)) {
      platform::set_last_error_from_errno(errno);
      fail("Could not write '" + file.first + "'");
    }
    ownedByCluster(file.first, 0640);
  }
}

// Waits until the instance takes connections.
void awaitServer(const DatabaseInstanceRecord& record) {
  const std::string conninfo = "host='" + record.socketDirectory + "' port=" + std::to_string(record.port) +
                               " dbname=postgres connect_timeout=5";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadyWaitSeconds);
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    if (std::chrono::steady_clock::now() > deadline) fail("The database instance 'VUVADE_DE' did not start");
    // A wait for the server's own start, not a retry rule: a real one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void startEngineService(const DatabaseInstanceRecord& record) {
  if (int error = StartupService(kEngineServiceName)) {
    SetLastError(static_cast<DWORD>(error));
    fail("Could not start the service " + std::string(kEngineServiceName));
  }
  awaitServer(record);
}

DatabaseInstanceRecord engineRecord() {
  std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) fail("Instance VUVADE_DE is not installed");
  return *record;
}

void setDword(const std::string& keyPath, const char* name, DWORD value) {
  if (_WriteRegVal(keyPath.c_str(), name, REG_DWORD, reinterpret_cast<const unsigned char*>(&value), sizeof value) != 1) {
    fail("Could not record '" + std::string(name) + "' of the database instance");
  }
}

void setString(const std::string& keyPath, const char* name, const std::string& value) {
  if (_WriteRegVal(keyPath.c_str(), name, REG_SZ, reinterpret_cast<const unsigned char*>(value.c_str()),
                   static_cast<std::uint32_t>(value.size() + 1)) != 1) {
    fail("Could not record '" + std::string(name) + "' of the database instance");
  }
}

void writeInstanceList(const std::vector<std::string>& names) {
  std::string data;
  for (const std::string& name : names) data += name + '\0';
  data += '\0';
  if (_WriteRegVal(kSqlServerKey, "InstalledInstances", REG_MULTI_SZ,
                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::uint32_t>(data.size())) != 1) {
    fail("Could not record the installed database instances");
  }
}

std::string instanceKey(const char* sub) { return std::string(kSqlServerKey) + "\\" + kVaultInstance + "\\" + sub; }

// What the Part's queries read of the instance: edition, product version
// and server name, in the "postgres" database.
void recordServerProperties(Sql::Connection& connection, int engineType, bool create) {
  if (create) {
    Sql::Command(connection,
                 "CREATE TABLE IF NOT EXISTS vault_server_properties (name text PRIMARY KEY, value text NOT NULL)")
        .executeNonQuery();
    Sql::Command(connection,
                 "CREATE OR REPLACE FUNCTION serverproperty(property text) RETURNS text LANGUAGE sql STABLE AS "
                 "$$ SELECT value FROM vault_server_properties WHERE lower(name) = lower(property) $$")
        .executeNonQuery();
  }
  const std::pair<const char*, std::string> rows[] = {
      {"edition", kEditions[engineType].edition},
      {"productversion", kEditions[engineType].version},
      {"servername", computerName() + "\\" + kVaultInstance},
  };
  for (const auto& row : rows) {
    if (!create && std::strcmp(row.first, "servername") == 0) continue;
    Sql::Command command(connection,
                         "INSERT INTO vault_server_properties (name, value) VALUES ($1, $2) "
                         "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value");
    command.addParameter(std::string(row.first));
    command.addParameter(row.second);
    command.executeNonQuery();
  }
}

Sql::Connection& openMaster(Sql::Connection& connection) {
  connection.open();
  return connection;
}

const char kMasterIntegrated[] = "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;Pooling=false;";

void createCluster(int engineType, const std::string& folder, const std::string& password) {
  if (password.empty()) throw unexpected_error("A password for the database administrator is required", kInvalidArgument);
  const std::string base = posixFolder(folder);
  const std::string data = base + "/data";
  const std::string sockets = base + "/run";
  ::mkdir(sockets.c_str(), 0755);
  ownedByCluster(base, 0755);
  ownedByCluster(sockets, 0755);
  if (sockets.size() + 20 > 107) fail("The database folder '" + base + "' is too long for the engine's socket");
  const std::vector<std::string> create = {"/usr/bin/pg_createcluster", kClusterVersion, kClusterName, "-u", kClusterOwner,
                                           "-d", data, "-s", sockets, "-p", std::to_string(kPort),
                                           "-l", base + "/vuvade_de.log", "--start-conf=manual",
                                           "-o", "listen_addresses=", "--", "-A", "peer"};
  const std::string line = platform::join_command_line(create);
  if (const int code = ProcessRunner::RunProcess(line, line)) {
    char text[64];
    std::snprintf(text, sizeof text, "Database installer returned error code %d", code);
    throw unexpected_error(text, static_cast<std::uint32_t>(code));
  }
  writeAccessRules();

  DatabaseInstanceRecord record;
  record.socketDirectory = sockets;
  record.port = kPort;
  record.administrativeRole = kClusterOwner;
  recordDatabaseInstance(kVaultInstance, record);
  const std::string service = std::string("\"/usr/bin/pg_ctlcluster\" --foreground ") + kClusterVersion + " " + kClusterName + " start";
  if (int error = InstallService(kEngineServiceName, "SQL Server (VUVADE_DE)", service.c_str(), kClusterOwner, "", 1, "\0")) {
    SetLastError(static_cast<DWORD>(error));
    fail("Could not install the service " + std::string(kEngineServiceName));
  }
  startEngineService(record);

  Sql::Connection connection(kMasterIntegrated);
  openMaster(connection);
  logger().printMessage("Database engine: %s",
                        Sql::Command(connection, "SELECT version()").executeScalar().value_or("").c_str());
  char* hashed = PQencryptPasswordConn(connection.native(), password.c_str(), "sa", "scram-sha-256");
  if (!hashed) fail("Could not hash the administrator password");
  std::string statement = "CREATE ROLE sa LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD ";
  char* literal = PQescapeLiteral(connection.native(), hashed, std::strlen(hashed));
  PQfreemem(hashed);
  if (!literal) fail("Could not hash the administrator password");
  statement += literal;
  PQfreemem(literal);
  Sql::Command(connection, statement).executeNonQuery();
  recordServerProperties(connection, engineType, true);
  connection.close();

  std::vector<std::string> names = installedInstances();
  names.push_back(kVaultInstance);
  writeInstanceList(names);
  setString(std::string(kSqlServerKey) + "\\Instance Names\\SQL", kVaultInstance, kVaultInstance);
  setString(instanceKey("Setup"), "SQLGroup", "S-1-22-2-" + std::to_string(clusterOwner().pw_gid));
  // Windows logins only until the login-mode step; Express installs mixed.
  setDword(instanceKey("MSSQLServer"), "LoginMode", engineType == 1 ? 1 : 2);
}

}  // namespace

void DBConfigurator::InternalInstallInstance(int engineType, int mode, const std::string& folder,
                                             const std::string& password) {
  if (engineType == 0) fail("SQL Server database engine type is not supplied with this installation");
  if (engineType < 1 || engineType > 4) fail("Unknown database engine type to install");
  if (mode != 0 && mode != 1) fail("Invalid upgrade mode");
  if (mode == 1 && engineType == 1) fail("MSDE engine upgrade is not supported");
  if (mode == 0) {
    createCluster(engineType, folder, password);
    return;
  }
  // Debian has one PostgreSQL: an upgrade changes the recorded edition.
  Sql::Connection connection(kMasterIntegrated);
  openMaster(connection);
  recordServerProperties(connection, engineType, false);
}

void DBConfigurator::InstallDatabaseInstanceImpl(int engineType, const std::string& folder,
                                                 const std::string& password) {
  logger().printLog("DBConfigurator::IsInstanceInstalled ->");
  char name[] = "VUVADE_DE";
  const int installed = dispatchSqlDatabaseCall(-12, name, sizeof name);
  logger().printLog("DBConfigurator::IsInstanceInstalled <-");
  if (installed == 1) fail("Instance 'VUVADE_DE' is already installed");
  InternalInstallInstance(engineType, 0, folder, password);
  if (engineType != 1) {
    setString(kConfigKey, "DatabaseEngineType", "SQLEXPRESS");
    return;
  }
  // The login-mode step: mixed authentication, the service restarted.
  const std::string key = instanceKey("MSSQLServer");
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) {
    fail("Failed to change MSDE login mode (1)");
  }
  DWORD mode = 0, size = sizeof mode, type = 0;
  const bool read = RegQueryValueExA(handle, "LoginMode", nullptr, &type, reinterpret_cast<BYTE*>(&mode), &size) ==
                    ERROR_SUCCESS && type == REG_DWORD;
  RegCloseKey(handle);
  if (!read || mode != 2) {
    if (StopService(kEngineServiceName) != 0) fail("Failed to stop MSDE service");
    setDword(key, "LoginMode", 2);
  }
  StartupService(kEngineServiceName);
  awaitServer(engineRecord());
  setString(kConfigKey, "DatabaseEngineType", "MSDE");
}

void DBConfigurator::UninstallDatabaseInstanceImpl() {
  char name[] = "VUVADE_DE";
  if (dispatchSqlDatabaseCall(-12, name, sizeof name) != 1) {
    fail(std::string("Instance ") + kVaultInstance + " is not installed");
  }
  const int type = TellDatabaseTypeWithConnection();
  if (type == 0) fail(std::string("Instance ") + kVaultInstance + " cannot be uninstalled.");
  if (type < 1 || type > 4) fail(std::string("Instance ") + kVaultInstance + " engine type is not supported");
  if (int error = RemoveService(kEngineServiceName)) {
    SetLastError(static_cast<DWORD>(error));
    fail("Could not remove the service " + std::string(kEngineServiceName));
  }
  const std::vector<std::string> drop = {"/usr/bin/pg_dropcluster", "--stop", kClusterVersion, kClusterName};
  const std::string line = platform::join_command_line(drop);
  ProcessRunner::RunProcess(line, line);  // its exit code is not checked

  std::vector<std::string> names;
  for (const std::string& each : installedInstances()) {
    if (::strcasecmp(each.c_str(), kVaultInstance) != 0) names.push_back(each);
  }
  writeInstanceList(names);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kSqlServerKey) + "\\Instance Names\\SQL").c_str(), 0,
                    KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, kVaultInstance);
    RegCloseKey(key);
  }
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSqlServerKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteTreeA(key, kVaultInstance);
    RegCloseKey(key);
  }
  forgetDatabaseInstance(kVaultInstance);
  purgeInstallationMedia(type);
}

void DBConfigurator::UpgradeDBEngine(int engineType) {
  InternalInstallInstance(engineType, 1, "", "");
  // Compatibility levels have no counterpart in this engine.
}

void DBConfigurator::Decompress(const std::string& /*folder*/) {
  logger().printLog("DBConfigurator::Decompress ->");
  for (const std::string& program : {std::string("/usr/bin/pg_createcluster"), std::string("/usr/bin/pg_ctlcluster"),
                                     std::string("/usr/bin/pg_dropcluster"), programDirectory() + "/initdb",
                                     programDirectory() + "/postgres"}) {
    if (::access(program.c_str(), X_OK) != 0) {
      platform::set_last_error_from_errno(errno);
      fail("Failed to decompress resource");
    }
  }
  logger().printLog("DBConfigurator::Decompress <-");
}

void DBConfigurator::CleanUpSQLExpress() {
  logger().printLog("No SQL Express tools are left behind by this database engine");
}

bool DBConfigurator::ResetServerName() {
  DBConfigDynamic config;
  try {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master");
    openMaster(connection);
    const std::string current = Sql::Command(connection, "SELECT serverproperty('servername')").executeScalar().value_or("");
    logger().printMessage("Current computer name: %s, New computer name: %s", current.c_str(), config.serverName.c_str());
    if (::strcasecmp(current.c_str(), config.serverName.c_str()) == 0) return false;
    logger().printLog("Reseting computer name in SQL Server...");
    Sql::Command command(connection, "UPDATE vault_server_properties SET value = $1 WHERE name = 'servername'");
    command.addParameter(config.serverName);
    command.executeNonQuery();
    return true;
  } catch (const Sql::Error& error) {
    throw std::runtime_error("Index #0, Error: " + std::string(error.what()) + "\n");
  }
}

bool DBConfigurator::NeedsSPUpgrade() {
  logger().printLog("DBConfigurator::NeedsSPUpgrade ->");
  try {
    Sql::Connection connection(vaultMasterConnection());
    openMaster(connection);
    const std::string version =
        Sql::Command(connection, "SELECT serverproperty('productversion')").executeScalar().value_or("");
    const bool below = version < std::string("9.00.4035.00");
    logger().printMessage("DBConfigurator::NeedsSPUpgrade(%s %d) <-", version.c_str(), below ? 1 : 0);
    return below;
  } catch (const std::exception& error) {
    logger().printMessage("%s", error.what());
  }
  logger().printLog("DBConfigurator::NeedsSPUpgrade <-");
  return false;
}

bool DBConfigurator::GetSQLEngineEdition(std::string& edition) {
  logger().printLog("DBConfigurator::GetSQLEngineEdition ->");
  try {
    Sql::Connection connection(vaultMasterConnection());
    openMaster(connection);
    std::optional<std::string> value =
        Sql::Command(connection, "SELECT CAST(serverproperty('edition') AS varchar(64))").executeScalar();
    if (value) {
      edition = *value;
      logger().printMessage("DBConfigurator::GetSQLEngineEdition(%s) <-", edition.c_str());
      return true;
    }
  } catch (const std::exception& error) {
    logger().printMessage("%s", error.what());
  }
  logger().printLog("DBConfigurator::GetSQLEngineEdition <-");
  return false;
}

std::string vaultMasterConnection() { return "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;"; }

void purgeInstallationMedia(int engineType) {
  char temporary[MAX_PATH + 1];
  if (GetTempPathA(sizeof temporary, temporary) == 0) return;
  const std::vector<std::string> leftovers =
      engineType == 1 ? std::vector<std::string>{"MSDE", "msde.zip"} : std::vector<std::string>{"SQLExpress"};
  for (const std::string& name : leftovers) {
    std::string from = std::string(temporary) + name;
    from += '\0';  // a list of one name
    SHFILEOPSTRUCTA operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
    SHFileOperationA(&operation);  // what is not there needs no removing
  }
}

}  // namespace Corvell

using Corvell::DBConfigurator;

namespace {

// The engine exports' own frame: "Failed to ... 'VUVADE_DE': %s" logged
// and listed; the code of an unexpected_error, -1 for another failure.
int engineExport(const char* entry, const char* exit, const char* failure, const std::function<void()>& body) {
  Corvell::g_DLLErrors.clear();
  try {
    Corvell::logger().printLog(entry);
    body();
    Corvell::logger().printLog(exit);
    return 0;
  } catch (const Corvell::unexpected_error& error) {
    try {
      Corvell::logger().printMessage(failure, error.text().c_str());
    } catch (...) {
    }
    Corvell::g_DLLErrors.append(error.text());
    return static_cast<int>(error.code());
  } catch (const std::exception& error) {
    try {
      Corvell::logger().printMessage(failure, error.what());
    } catch (...) {
    }
    Corvell::g_DLLErrors.append(error.what());
  } catch (...) {
    Corvell::g_DLLErrors.append("Unknown exception in the database engine installation.");
  }
  return -1;
}

}  // namespace

extern "C" {

int InstallDatabaseInstance(int engineType, const char* folder, const char* password) {
  const std::string where = folder ? folder : "";
  char entry[1024];
  std::snprintf(entry, sizeof entry, "InstallDatabaseInstance(%d, '%s') ->", engineType, where.c_str());
  return engineExport(entry, "InstallDatabaseInstance <-", "Failed to install the database instance 'VUVADE_DE': %s", [&] {
    DBConfigurator db;
    db.InstallDatabaseInstanceImpl(engineType, where, password ? password : "");
  });
}

int UninstallDatabaseInstance() {
  return engineExport("UninstallDatabaseInstance ->", "UninstallDatabaseInstance <-",
                      "Failed to uninstall the database instance 'VUVADE_DE': %s", [] {
                        DBConfigurator db;
                        db.UninstallDatabaseInstanceImpl();
                      });
}

int UpgradeDataBaseEngine(int engineType) {
  return Corvell::runDatabaseExport("UpgradeDataBaseEngine", [&] {
    DBConfigurator db;
    db.UpgradeDBEngine(engineType);
    return 0;
  });
}

int ExtractSQLInstaller(const char* folder) {
  return Corvell::runDatabaseExport("ExtractSQLInstaller", [&] {
    DBConfigurator db;
    db.Decompress(folder ? folder : "");
    return 0;
  });
}

int GetDBEngineVersion(int* major, int* minor) {
  return Corvell::runDatabaseExport("GetDBEngineVersion", [&] {
    DBConfigurator db;
    unsigned high = 0, low = 0;
    std::string version;
    db.getDatabaseVersion(high, low, &version);
    std::size_t dots = 0;
    for (char c : version) dots += c == '.';
    if (major && minor && dots >= 2) {
      *major = static_cast<int>(high);
      *minor = static_cast<int>(low);
    }
    return 0;
  });
}

int GetSQLEdition(char* buffer, int size) {
  Corvell::g_DLLErrors.clear();
  try {
    DBConfigurator db;
    std::string edition;
    if (!buffer || size <= 0 || !db.GetSQLEngineEdition(edition)) return 0;
    if (edition.size() + 1 > static_cast<std::size_t>(size)) return 0;
    std::memcpy(buffer, edition.c_str(), edition.size() + 1);
    return 1;
  } catch (...) {
  }
  return 0;
}

int SQL2005NeedsSPUpgrade() {
  Corvell::g_DLLErrors.clear();
  try {
    DBConfigurator db;
    return db.NeedsSPUpgrade() ? 1 : 0;
  } catch (...) {
  }
  return 0;
}

int CleanUpLeftSQLTools() {
  return Corvell::runDatabaseExport("CleanUpLeftSQLTools", [] {
    DBConfigurator db;
    db.CleanUpSQLExpress();
    return 0;
  });
}

int ResetMssqlComputerName(bool& changed) {
  return Corvell::runDatabaseExport("ResetMssqlComputerName", [&] {
    DBConfigurator db;
    changed = db.ResetServerName();
    return 0;
  });
}

int IsMDAC28Installed() {
  Corvell::g_DLLErrors.clear();
  // The client library's version in place of the data-access components':
  // 150005 is 15.0, compared as 1500 with 280.
  const int version = PQlibVersion();
  const int shortVersion = version / 10000 * 100 + (version % 10000) / 100;
  return shortVersion >= 280 ? 1 : 0;
}

}  // extern "C"
