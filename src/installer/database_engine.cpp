// The vault's database engine: the instance "VUVADE_DE" is a PostgreSQL 15
// cluster "vuvade_de" made with Debian's postgresql-common and run as the
// service "MSSQL$VUVADE_DE". Its edition is the one the installer asked
// for, recorded in the `serverproperty` function of its "postgres"
// database, where the detection queries read it.
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_removal.h"
#include "installer/database_servers.h"
#include "installer/db_config_dynamic.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/held_configuration.h"
#include "installer/install_journal.h"
#include "installer/install_undo.h"
#include "installer/loggable.h"
#include "installer/process_runner.h"
#include "installer/sql_client.h"
#include "installer/unexpected_error.h"
#include "platform/account_ids.h"
#include "platform/atomic_file.h"
#include "platform/command_line.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/owned_file.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_file_operation.h"
#include "platform/system_info.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace Corvell {

const char* const kEngineServiceName = "MSSQL$VUVADE_DE";
const char* const kClusterVersion = "15";
const char* const kClusterName = "vuvade_de";

namespace engine {

const char kClusterOwner[] = "postgres";
const char kConfigKey[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

[[noreturn]] void fail(const std::string& text, DWORD code) { throw unexpected_error(text, code); }

[[noreturn]] void failFromErrno(const std::string& text, int error, platform::ErrnoContext context) {
  fail(text, platform::win_error_from_errno(error, context));
}

[[noreturn]] void failService(const std::string& text, int error) {
  const std::string reason = platform::service_manager_reason(static_cast<DWORD>(error));
  fail(reason.empty() ? text : text + ": " + reason, static_cast<DWORD>(error));
}

bool asMade(const struct stat& seen) {
  return seen.st_uid == ::geteuid() && (seen.st_mode & 0777) == 0700 && (seen.st_mode & S_ISVTX) == 0;
}

std::string clusterConfigDirectory() {
  const char* root = std::getenv("PG_CLUSTER_CONF_ROOT");
  return std::string(root && *root ? root : "/etc/postgresql") + "/" + kClusterVersion + "/" + kClusterName;
}

std::string pingTarget(const DatabaseInstanceRecord& record) {
  return "host='" + record.socketDirectory + "' port=" + std::to_string(record.port) +
         " dbname=postgres connect_timeout=5";
}

void writeRegistryValue(const std::string& keyPath, const char* name, DWORD type, const std::string& data,
                        const std::string& failure) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status =
        RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) fail(failure, static_cast<DWORD>(status));
}

void writeInstanceList(const std::vector<std::string>& names) {
  std::string data;
  for (const std::string& name : names) data += name + '\0';
  data += '\0';
  writeRegistryValue(kSqlServerKey, "InstalledInstances", REG_MULTI_SZ, data,
                     "Could not record the installed database instances");
}

const char kInstanceFiles[] = "database-instance";

std::string journalPath() {
  return journalCall([] { return InstallJournal::folder(); }) + "/" + kInstanceFiles + ".journal";
}

InstanceLock::InstanceLock() {
  const std::string folder = journalCall([] { return InstallJournal::folder(); });
  const std::string name = std::string(kInstanceFiles) + ".lock";
  const std::string path = folder + "/" + name;
  // In the folder reached by descriptors, as the journals beside it.
  std::string why;
  const platform::UniqueFd reached(platform::open_walked_folder(folder, 0, false, why));
  fd_ = reached.get() < 0 ? -1 : platform::open_in_folder(reached.get(), name.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd_ < 0) {
    const int error = errno;
    failFromErrno("Could not open '" + path + "'" + (reached.get() < 0 ? ": " + why : ""), error);
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd_);
    if (error == EWOULDBLOCK) {
      fail(std::string("Another installation or removal of the database instance '") + kVaultInstance + "' is running",
           ERROR_BUSY);
    }
    failFromErrno("Could not lock '" + path + "'", error);
  }
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace engine

namespace {

using namespace engine;

constexpr std::uint32_t kInvalidArgument = 0x80070057u;
constexpr std::uint32_t kPort = 5432;
constexpr int kReadyWaitSeconds = 60;
constexpr std::size_t kSocketPathMax = 107;  // an AF_UNIX address less its zero

// Edition and product version recorded for each engine type (1 to 4).
struct Edition {
  const char* edition;
  const char* version;
};
const Edition kEditions[] = {
    {"Developer Edition", "8.00.0.0"},  // 0: never installed here
    {"Desktop Engine", "8.00.0.0"},      {"Express Edition", "10.0.0.0"},
    {"Express Edition", "9.00.4035.00"}, {"Express Edition", "10.50.0.0"},
};

std::string programDirectory() {
  const char* value = std::getenv("VAULT_PG_BIN");
  return value && *value ? value : "/usr/lib/postgresql/15/bin";
}

std::string computerName() {
  char computer[MAX_PATH + 1];
  DWORD size = sizeof computer;
  return GetComputerNameA(computer, &size) ? std::string(computer, size) : std::string("localhost");
}

using Account = platform::AccountIds;

// The account the cluster runs as.
Account clusterOwner() {
  Account owner;
  if (!platform::account_ids(kClusterOwner, owner)) {
    fail("The account 'postgres' of the database engine does not exist", NERR_UserNotFound);
  }
  return owner;
}

// Whether the account can reach `folder` (search every folder on the way),
// asked of the kernel by a child that takes the account's identity, so that
// groups and ACLs count as they will for the server.
bool accountReaches(const Account& account, const std::string& folder) {
  const pid_t child = ::fork();
  if (child < 0) failFromErrno("Could not check the database folder '" + folder + "'", errno);
  if (child == 0) {
    const bool reached = ::setgroups(account.groups.size(), account.groups.data()) == 0 &&
                         ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0 &&
                         ::access(folder.c_str(), X_OK) == 0;
    ::_exit(reached ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The names the cluster's folders and its log file take in the installer's
// folder.
const char kDataName[] = "data";
const char kSocketsName[] = "run";
const char kLogName[] = "vuvade_de.log";

// The folders and the log file of the cluster in the installer's folder.
struct ClusterFolders {
  std::string base;  // the installer's folder as a POSIX path
  std::string data, sockets, log;
  // The way to `base`, walked by descriptors: the folders past `reached`
  // are the ones the install makes; once made, `at` holds `base`.
  HeldWay way;
  // What the install made in `base`, held open once made.
  platform::UniqueFd madeData, madeSockets, madeLog;
};

std::string posixPath(const std::string& folder) {
  std::string posix = folder;
  if (folder.empty() || folder[0] != '/') {
    bool exists = false;
    if (!platform::to_posix_path(folder, posix, exists) || posix.empty() || posix[0] != '/') {
      fail("Invalid database folder '" + folder + "'", ERROR_BAD_PATHNAME);
    }
  }
  std::string single;
  for (const char c : posix) {
    if (c != '/' || single.empty() || single.back() != '/') single += c;
  }
  while (single.size() > 1 && single.back() == '/') single.pop_back();
  // The journal names what the install makes one way only.
  if (!InstallJournal::canName(single == "/" ? "/data" : single)) {
    fail("Invalid database folder '" + folder + "'", ERROR_BAD_PATHNAME);
  }
  return single;
}

// A way to a folder of the install's that is not safe (see walkSafely)
// refuses the install.
void refuseUnsafe(const std::string& what, const std::string& why) {
  if (!why.empty()) fail(what + " cannot be reached safely: " + why, ERROR_INVALID_DATA);
}

// The cluster's configuration folder reached for the install (see
// reachConfiguration).
void reachSafely(const std::string& config, HeldConfiguration& held, const Account* makeFor = nullptr) {
  reachConfiguration(config, held, makeFor);
  refuseUnsafe("The database cluster's configuration folder '" + config + "'", held.why);
}

// The installer's folder reached for the install, as far as it is there.
// Its refusal says what the walk asks of the way, and the way out.
void reachSafely(ClusterFolders& folders) {
  walkSafely(folders.base, folders.way);
  if (folders.way.why.empty()) return;
  refuseUnsafe("The database folder '" + folders.base + "'",
               folders.way.why + "; every folder on the way to it must be root's or the account '" + kClusterOwner +
                   "''s, none a link, and none of root's open to writes of its group or of others unless it has the "
                   "sticky bit: give the folder's real path, reached through such folders only");
}

// Checks, before anything changes, that the cluster's folders can be made
// in `folder`: a folder that exists is used as it stands, never given to
// the cluster or changed, and reached by descriptors (see walkSafely), since
// the cluster's account may own a folder on the way; it must hold none of
// the names the cluster takes, and the cluster's account must reach it.
void checkFolders(const std::string& folder, const Account& owner, ClusterFolders& folders) {
  folders.base = posixPath(folder);
  const std::string inside = folders.base == "/" ? "" : folders.base;
  folders.data = inside + "/" + kDataName;
  folders.sockets = inside + "/" + kSocketsName;
  folders.log = inside + "/" + kLogName;
  // The server listens on "<run>/.s.PGSQL.5432".
  if (folders.sockets.size() + 20 > kSocketPathMax) {
    fail("The database folder '" + folders.base + "' is too long for the engine's socket", ERROR_FILENAME_EXCED_RANGE);
  }
  reachSafely(folders);
  const HeldWay& way = folders.way;
  std::string existing;
  for (std::size_t n = 0; n < way.reached; ++n) existing += "/" + way.names[n];
  if (existing.empty()) existing = "/";
  if (way.reached == way.names.size()) {
    for (const char* name : {kDataName, kSocketsName, kLogName}) {
      const std::string path = inside + "/" + name;
      struct stat seen;
      if (::fstatat(way.at.get(), name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        fail("The database folder '" + folders.base + "' already holds '" + path + "'", ERROR_ALREADY_EXISTS);
      }
      if (errno != ENOENT) failFromErrno("Could not check '" + path + "'", errno);
    }
  }
  if (!accountReaches(owner, existing)) {
    fail("The account 'postgres' of the database engine cannot reach the folder '" + existing + "'",
         ERROR_ACCESS_DENIED);
  }
  // The install makes the configuration folder itself: one already there
  // (its account's, or left by another install) is not taken over.
  const std::string config = clusterConfigDirectory();
  HeldConfiguration held;
  reachSafely(config, held);
  if (held.folder.get() >= 0) {
    fail("A database cluster " + std::string(kClusterVersion) + "/" + kClusterName + " already exists ('" + config +
             "')",
         ERROR_ALREADY_EXISTS);
  }
}

// Sets the mode (and the owner, when given) of what the install itself
// just made, through its descriptor.
void settle(int fd, const std::string& path, mode_t mode, const Account* owner) {
  if ((owner && ::fchown(fd, owner->uid, owner->gid) != 0) || ::fchmod(fd, mode) != 0) {
    failFromErrno("Could not give '" + path + "' to the database engine", errno);
  }
}

// Makes the folder `name` in the one open at `at` (`path` names it),
// recorded before and once made, and answers it held open; a failed install
// removes it again, with what the cluster put in it for a tree (a server
// killed with the install leaves its socket and lock behind), else only
// when it is empty. Where `at` is the cluster account's, that account may
// have put its own in its place already: that one is neither recorded nor
// changed.
int makeIn(int at, const std::string& name, const std::string& path, mode_t mode, const Account* owner,
           InstallStep::Kind kind, InstallUndo& undo) {
  undo.add(kind, path);
  if (::mkdirat(at, name.c_str(), 0700) != 0) {
    const int error = errno;
    undo.dropLast();
    failFromErrno("Could not create the folder '" + path + "'", error, platform::ErrnoContext::Directory);
  }
  platform::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat seen;
  if (fd.get() < 0 || ::fstat(fd.get(), &seen) != 0) failFromErrno("Could not open the folder '" + path + "'", errno);
  if (!asMade(seen)) {
    undo.dropLast();
    fail("The folder '" + path + "' was replaced as it was made", ERROR_INVALID_DATA);
  }
  undo.made(fd.get(), path);
  settle(fd.get(), path, mode, owner);
  return fd.release();
}

// Makes the cluster's folders and its log file, by descriptors on the way
// walked to the installer's folder: what is missing of it (root's, open to
// all), then the data and socket folders and the log (the cluster's: its
// tools run as its account). The log's group is "adm" where there is one,
// as Debian's tools leave a log.
void makeFolders(ClusterFolders& folders, const Account& owner, InstallUndo& undo) {
  HeldWay& way = folders.way;
  std::string path;
  for (std::size_t n = 0; n < way.names.size(); ++n) {
    path += "/" + way.names[n];
    if (n < way.reached) continue;
    way.above.reset(way.at.release());
    way.at.reset(makeIn(way.above.get(), way.names[n], path, 0755, nullptr, InstallStep::Kind::Folder, undo));
  }
  way.reached = way.names.size();
  folders.madeData.reset(makeIn(way.at.get(), kDataName, folders.data, 0700, &owner, InstallStep::Kind::Tree, undo));
  folders.madeSockets.reset(
      makeIn(way.at.get(), kSocketsName, folders.sockets, 0755, &owner, InstallStep::Kind::Tree, undo));
  undo.add(InstallStep::Kind::File, folders.log);
  folders.madeLog.reset(::openat(way.at.get(), kLogName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (folders.madeLog.get() < 0) {
    const int error = errno;
    undo.dropLast();
    failFromErrno("Could not create '" + folders.log + "'", error);
  }
  undo.made(folders.madeLog.get(), folders.log);
  const group* readers = ::getgrnam("adm");
  Account log = owner;
  if (readers) log.gid = readers->gr_gid;
  settle(folders.madeLog.get(), folders.log, 0640, &log);
}

// The cluster's tools worked by path, as its account: the paths to the
// installer's folder and to what the install made in it must still lead to
// what it made, or the cluster is not where the install records it.
void checkMadeFolders(const ClusterFolders& folders) {
  HeldWay now;
  walkSafely(folders.base, now);
  std::string why = now.why;
  if (why.empty() && (now.reached < now.names.size() || !sameFolder(now.at.get(), folders.way.at.get()))) {
    why = "'" + folders.base + "' is not the folder the installation made its folders in";
  }
  const struct {
    const char* name;
    const std::string& path;
    int fd;
  } made[] = {
      {kDataName, folders.data, folders.madeData.get()},
      {kSocketsName, folders.sockets, folders.madeSockets.get()},
      {kLogName, folders.log, folders.madeLog.get()},
  };
  for (const auto& each : made) {
    if (!why.empty()) break;
    struct stat found, own;
    if (::fstatat(now.at.get(), each.name, &found, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(each.fd, &own) != 0 ||
        found.st_dev != own.st_dev || found.st_ino != own.st_ino) {
      why = "'" + each.path + "' is not the one the installation made";
    }
  }
  if (!why.empty()) fail("The database cluster cannot be used: " + why, ERROR_INVALID_DATA);
}

// Makes the cluster's configuration folder, by descriptors from "/": what
// is missing on the way (see walkSafely), then the folder itself, recorded
// before it is made, with its identity once it is, and given to the
// cluster's account, whose tools fill it. Answers it held open.
int makeConfiguration(const Account& owner, InstallUndo& undo) {
  const std::string config = clusterConfigDirectory();
  HeldConfiguration held;
  reachSafely(config, held, &owner);
  if (held.folder.get() >= 0 || held.parent.get() < 0) {
    fail("The database cluster's configuration folder '" + config + "' cannot be made: " +
             (held.folder.get() >= 0 ? "it is already there" : "the folders above it are not there"),
         ERROR_ALREADY_EXISTS);
  }
  return makeIn(held.parent.get(), held.name, config, 0755, &owner, InstallStep::Kind::Configuration, undo);
}

// Peer logins for the administrative role, from the installing account;
// passwords (SCRAM) for every other role, over the socket only: the
// cluster's tools cannot write an empty "listen_addresses" (they drop the
// setting, and the server then listens on localhost, where another
// cluster's port may be taken), so the last line of its settings does.
void writeAccessRules(const Account& owner, int configuration) {
  const std::string directory = clusterConfigDirectory();
  const passwd* installer = ::getpwuid(::geteuid());
  const std::string account = installer ? installer->pw_name : "root";
  const std::string ident =
      "vault " + account + " " + kClusterOwner + "\nvault " + kClusterOwner + " " + kClusterOwner + "\n";
  const std::string hba = std::string("local all ") + kClusterOwner + " peer map=vault\nlocal all all scram-sha-256\n";
  const std::string settingsFile = directory + "/postgresql.conf";
  // Its folder is the cluster account's: no link, no FIFO, a bounded size.
  std::optional<std::string> settings;
  try {
    settings = platform::read_regular_file_at(configuration, "postgresql.conf", kLargestSettings);
  } catch (const std::runtime_error& error) {
    fail("Could not read '" + settingsFile + "': " + error.what(), ERROR_INVALID_DATA);
  }
  if (!settings) fail("Could not read '" + settingsFile + "'", ERROR_FILE_NOT_FOUND);
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
  } files[] = {{"pg_ident.conf", ident, 0640},
               {"pg_hba.conf", hba, 0640},
               {"postgresql.conf", *settings + "\nlisten_addresses = ''\n", 0644}};
  for (const auto& file : files) {
    if (!platform::replace_file_at(configuration, file.name, file.text, file.mode, owner.uid, owner.gid)) {
      failFromErrno("Could not write '" + directory + "/" + file.name + "'", errno);
    }
  }
}

// Waits until the instance takes connections.
void awaitServer(const DatabaseInstanceRecord& record) {
  const std::string conninfo = pingTarget(record);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadyWaitSeconds);
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail("The database instance 'VUVADE_DE' did not start", ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    // A wait for the server's own start, not a retry rule: a real one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void startEngineService(const DatabaseInstanceRecord& record) {
  if (int error = StartupService(kEngineServiceName)) {
    failService("Could not start the service " + std::string(kEngineServiceName), error);
  }
  awaitServer(record);
}

DatabaseInstanceRecord engineRecord() {
  std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) fail("Instance VUVADE_DE is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
  return *record;
}

void setDword(const std::string& keyPath, const char* name, DWORD value) {
  const std::string data = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                            static_cast<char>(value >> 24)};
  writeRegistryValue(keyPath, name, REG_DWORD, data,
                     "Could not record '" + std::string(name) + "' of the database instance");
}

void setString(const std::string& keyPath, const char* name, const std::string& value) {
  writeRegistryValue(keyPath, name, REG_SZ, value + '\0',
                     "Could not record '" + std::string(name) + "' of the database instance");
}

std::string instanceKey(const char* sub) { return std::string(kSqlServerKey) + "\\" + kVaultInstance + "\\" + sub; }

// What the installer's queries read of the instance: edition, product version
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

const char kMasterIntegrated[] =
    "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;Pooling=false;";

// The hashing failure as libpq tells it (it fails for want of memory).
[[noreturn]] void failHash(Sql::Connection& connection) {
  std::string reason = PQerrorMessage(connection.native());
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  fail("Could not hash the administrator password" + (reason.empty() ? std::string() : ": " + reason),
       ERROR_NOT_ENOUGH_MEMORY);
}

// Every check comes before the first change; each change is taken back by
// `undo` when a later step fails.
void createCluster(int engineType, const std::string& folder, const std::string& password, InstallUndo& undo) {
  if (password.empty())
    throw unexpected_error("A password for the database administrator is required", kInvalidArgument);
  const Account owner = clusterOwner();
  ClusterFolders folders;
  checkFolders(folder, owner, folders);
  makeFolders(folders, owner, undo);
  const std::vector<std::string> create = {"/usr/bin/pg_createcluster",
                                           kClusterVersion,
                                           kClusterName,
                                           "-u",
                                           kClusterOwner,
                                           "-d",
                                           folders.data,
                                           "-s",
                                           folders.sockets,
                                           "-p",
                                           std::to_string(kPort),
                                           "-l",
                                           folders.log,
                                           "--start-conf=manual",
                                           "-o",
                                           "listen_addresses=",
                                           "--",
                                           "-A",
                                           "peer"};
  const std::string config = clusterConfigDirectory();
  const platform::UniqueFd configuration(makeConfiguration(owner, undo));
  undo.add(InstallStep::Kind::Cluster);
  // As the cluster's account: the tools work by path in the account's
  // folders (data, configuration, and Debian's configuration root), where
  // root would follow whatever links that account puts there. They find
  // the configuration root where the installer does.
  const std::string line = platform::join_command_line(create);
  if (const int code = ProcessRunner::RunProcessAs(kClusterOwner, line, line, {"PG_CLUSTER_CONF_ROOT"})) {
    char text[64];
    std::snprintf(text, sizeof text, "Database installer returned error code %d", code);
    throw unexpected_error(text, static_cast<std::uint32_t>(code));
  }
  // The tools filled the folder at its path: that must still be the one
  // the install made, which is then written through its descriptor.
  HeldConfiguration filled;
  reachConfiguration(config, filled);
  if (!filled.why.empty() || filled.folder.get() < 0 || !sameFolder(filled.folder.get(), configuration.get())) {
    fail("The database cluster cannot be used: its configuration folder '" + config + "' " +
             (!filled.why.empty()          ? "cannot be reached safely: " + filled.why
              : filled.folder.get() < 0 ? std::string("is not there")
                                          : std::string("is not the one the installation made")),
         ERROR_INVALID_DATA);
  }
  checkMadeFolders(folders);
  writeAccessRules(owner, configuration.get());

  const std::vector<std::string> listed = installedInstances();
  undo.add(InstallStep::Kind::Registry);
  DatabaseInstanceRecord record;
  record.socketDirectory = folders.sockets;
  record.port = kPort;
  record.administrativeRole = kClusterOwner;
  recordDatabaseInstance(kVaultInstance, record);
  const std::string service =
      std::string("\"/usr/bin/pg_ctlcluster\" --foreground ") + kClusterVersion + " " + kClusterName + " start";
  undo.add(InstallStep::Kind::Service);
  if (int error =
          InstallService(kEngineServiceName, "SQL Server (VUVADE_DE)", service.c_str(), kClusterOwner, "", 1, "\0")) {
    failService("Could not install the service " + std::string(kEngineServiceName), error);
  }
  startEngineService(record);

  Sql::Connection connection(kMasterIntegrated);
  openMaster(connection);
  logger().printMessage("Database engine: %s",
                        Sql::Command(connection, "SELECT version()").executeScalar().value_or("").c_str());
  const std::string hashed = Sql::passwordLiteral(connection, password);
  if (hashed.empty()) failHash(connection);
  Sql::Command(connection, "CREATE ROLE sa LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD " + hashed)
      .executeNonQuery();
  recordServerProperties(connection, engineType, true);
  connection.close();

  std::vector<std::string> names = listed;
  names.push_back(kVaultInstance);
  writeInstanceList(names);
  setString(std::string(kSqlServerKey) + "\\Instance Names\\SQL", kVaultInstance, kVaultInstance);
  setString(instanceKey("Setup"), "SQLGroup", "S-1-22-2-" + std::to_string(owner.gid));
  // Windows logins only until the login-mode step; Express installs mixed.
  setDword(instanceKey("MSSQLServer"), "LoginMode", engineType == 1 ? 1 : 2);
}

void checkEngineSetup(int engineType, int mode) {
  if (engineType == 0)
    fail("SQL Server database engine type is not supplied with this installation", ERROR_NOT_SUPPORTED);
  if (engineType < 1 || engineType > 4) fail("Unknown database engine type to install", ERROR_INVALID_PARAMETER);
  if (mode != 0 && mode != 1) fail("Invalid upgrade mode", ERROR_INVALID_PARAMETER);
  if (mode == 1 && engineType == 1) fail("MSDE engine upgrade is not supported", ERROR_NOT_SUPPORTED);
}

}  // namespace

void DBConfigurator::InternalInstallInstance(int engineType, int mode, const std::string& folder,
                                             const std::string& password) {
  checkEngineSetup(engineType, mode);
  if (mode == 0) {
    const InstanceLock lock;
    const std::string journal = journalPath();
    finishInterruptedWork(journal);
    InstallUndo undo(journal);
    createCluster(engineType, folder, password, undo);
    undo.keep();
    return;
  }
  // Debian has one PostgreSQL: an upgrade changes the recorded edition.
  Sql::Connection connection(kMasterIntegrated);
  openMaster(connection);
  recordServerProperties(connection, engineType, false);
}

void DBConfigurator::InstallDatabaseInstanceImpl(int engineType, const std::string& folder,
                                                 const std::string& password) {
  // An install cut short before is taken back first, a removal finished:
  // either may have left the instance listed, and its cluster would block
  // this one.
  const InstanceLock lock;
  const std::string journal = journalPath();
  finishInterruptedWork(journal);
  logger().printLog("DBConfigurator::IsInstanceInstalled ->");
  char name[] = "VUVADE_DE";
  const int installed = dispatchSqlDatabaseCall(-12, name, sizeof name);
  logger().printLog("DBConfigurator::IsInstanceInstalled <-");
  if (installed == 1) fail("Instance 'VUVADE_DE' is already installed", ERROR_SERVICE_EXISTS);
  // The engine setup in install mode; a failure anywhere in the install
  // takes back what it made, so that the install can be run again.
  checkEngineSetup(engineType, 0);
  InstallUndo undo(journal);
  createCluster(engineType, folder, password, undo);
  if (engineType != 1) {
    setString(kConfigKey, "DatabaseEngineType", "SQLEXPRESS");
    undo.keep();
    return;
  }
  // The login-mode step: mixed authentication, the service restarted.
  const std::string key = instanceKey("MSSQLServer");
  HKEY handle = nullptr;
  if (const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle)) {
    fail("Failed to change MSDE login mode (1)", static_cast<DWORD>(status));
  }
  DWORD mode = 0, size = sizeof mode, type = 0;
  const bool read =
      RegQueryValueExA(handle, "LoginMode", nullptr, &type, reinterpret_cast<BYTE*>(&mode), &size) == ERROR_SUCCESS &&
      type == REG_DWORD;
  RegCloseKey(handle);
  if (!read || mode != 2) {
    if (const int error = StopService(kEngineServiceName)) failService("Failed to stop MSDE service", error);
    setDword(key, "LoginMode", 2);
  }
  StartupService(kEngineServiceName);
  awaitServer(engineRecord());
  setString(kConfigKey, "DatabaseEngineType", "MSDE");
  undo.keep();
}

void DBConfigurator::UpgradeDBEngine(int engineType) {
  InternalInstallInstance(engineType, 1, "", "");
  // Compatibility levels have no counterpart in this engine.
}

void DBConfigurator::Decompress(const std::string& /*folder*/) {
  logger().printLog("DBConfigurator::Decompress ->");
  for (const std::string& program :
       {std::string("/usr/bin/pg_createcluster"), std::string("/usr/bin/pg_ctlcluster"), programDirectory() + "/pg_ctl",
        programDirectory() + "/initdb", programDirectory() + "/postgres"}) {
    if (::access(program.c_str(), X_OK) != 0) failFromErrno("Failed to decompress resource", errno);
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
    const std::string current =
        Sql::Command(connection, "SELECT serverproperty('servername')").executeScalar().value_or("");
    logger().printMessage("Current computer name: %s, New computer name: %s", current.c_str(),
                          config.serverName.c_str());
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

std::string vaultMasterConnection() {
  return "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;";
}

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

std::string engineProgramDirectory() { return programDirectory(); }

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
    // A server that gave no answer fails as a tool at its time limit does.
    const auto* sql = dynamic_cast<const Sql::Error*>(&error);
    if (sql && sql->timedOut()) return ERROR_TIMEOUT;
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
  return engineExport(entry, "InstallDatabaseInstance <-", "Failed to install the database instance 'VUVADE_DE': %s",
                      [&] {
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
