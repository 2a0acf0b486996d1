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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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
#include "installer/install_journal.h"
#include "installer/loggable.h"
#include "installer/process_runner.h"
#include "installer/service_handle.h"
#include "installer/sql_client.h"
#include "installer/unexpected_error.h"
#include "platform/atomic_file.h"
#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/owned_file.h"
#include "platform/path_map.h"
#include "platform/process_facts.h"
#include "platform/registry.h"
#include "platform/remove_tree.h"
#include "platform/services.h"
#include "platform/shell_file_operation.h"
#include "platform/system_info.h"
#include "platform/unique_fd.h"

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
constexpr std::size_t kSocketPathMax = 107;                // an AF_UNIX address less its zero
constexpr unsigned kStopPolls = 300, kPollInterval = 200;  // the service exports' own wait
constexpr std::size_t kLargestSettings = 1024 * 1024;      // the cluster's postgresql.conf (Debian's: some 30 KB)

// Each failure carries its own cause: a refusal its code, a failed system
// call its errno, never a last error that an earlier call left behind.
[[noreturn]] void fail(const std::string& text, DWORD code) { throw unexpected_error(text, code); }

[[noreturn]] void failFromErrno(const std::string& text, int error,
                                platform::ErrnoContext context = platform::ErrnoContext::File) {
  fail(text, platform::win_error_from_errno(error, context));
}

// A service call's failure, with what the service manager said of it.
[[noreturn]] void failService(const std::string& text, int error) {
  const std::string reason = platform::service_manager_reason(static_cast<DWORD>(error));
  fail(reason.empty() ? text : text + ": " + reason, static_cast<DWORD>(error));
}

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

// The account the cluster runs as.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

Account clusterOwner() {
  const passwd* owner = ::getpwnam(kClusterOwner);
  if (!owner) fail("The account 'postgres' of the database engine does not exist", NERR_UserNotFound);
  return Account{owner->pw_name, owner->pw_uid, owner->pw_gid};
}

// Whether the account can reach `folder` (search every folder on the way),
// asked of the kernel by a child that takes the account's identity, so that
// groups and ACLs count as they will for the server.
bool accountReaches(const Account& account, const std::string& folder) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  const pid_t child = ::fork();
  if (child < 0) failFromErrno("Could not check the database folder '" + folder + "'", errno);
  if (child == 0) {
    const bool reached = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(account.gid) == 0 &&
                         ::setuid(account.uid) == 0 && ::access(folder.c_str(), X_OK) == 0;
    ::_exit(reached ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What an install has made, recorded in its journal on disk before each
// change, so that a failed install takes it back (newest first) and one cut
// short by a kill or a power loss leaves it for the next install or
// uninstall to take back. A step that cannot be taken back is logged; the
// install's own failure is the one reported.
class InstallUndo {
 public:
  explicit InstallUndo(const std::string& journalPath);
  InstallUndo(const InstallUndo&) = delete;
  InstallUndo& operator=(const InstallUndo&) = delete;
  ~InstallUndo();
  // Records a step on disk before its change is made.
  void add(InstallStep::Kind kind, const std::string& path = std::string());
  // The last step's change was not made after all.
  void dropLast();
  // Records the identity of the folder or file (open at `fd`) that the
  // last step made.
  void made(int fd, const std::string& path);
  // The install succeeded: everything stays, and the journal goes.
  void keep();

 private:
  std::string path_;
  InstallJournal journal_;
  bool saved_ = false;
  bool kept_ = false;
};

// The folders and the log file of the cluster in the installer's folder.
struct ClusterFolders {
  std::string base;  // the installer's folder as a POSIX path
  std::string data, sockets, log;
  std::vector<std::string> missing;  // the folders up to `base` that the install makes, outermost first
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

// Checks, before anything changes, that the cluster's folders can be made
// in `folder`: a folder that exists (a link to one included) is used as it
// stands, never given to the cluster or changed; it must hold none of the
// names the cluster takes, and the cluster's account must reach it.
ClusterFolders checkFolders(const std::string& folder, const Account& owner) {
  ClusterFolders folders;
  folders.base = posixPath(folder);
  const std::string inside = folders.base == "/" ? "" : folders.base;
  folders.data = inside + "/data";
  folders.sockets = inside + "/run";
  folders.log = inside + "/vuvade_de.log";
  // The server listens on "<run>/.s.PGSQL.5432".
  if (folders.sockets.size() + 20 > kSocketPathMax) {
    fail("The database folder '" + folders.base + "' is too long for the engine's socket", ERROR_FILENAME_EXCED_RANGE);
  }
  std::string existing = folders.base;
  struct stat seen;
  while (::stat(existing.c_str(), &seen) != 0) {
    if (errno != ENOENT) failFromErrno("Could not check the database folder '" + existing + "'", errno);
    folders.missing.insert(folders.missing.begin(), existing);
    existing = existing.substr(0, std::max<std::size_t>(existing.rfind('/'), 1));
  }
  if (!S_ISDIR(seen.st_mode)) fail("The database folder '" + existing + "' is not a folder", ERROR_DIRECTORY);
  if (folders.missing.empty()) {
    for (const std::string& name : {folders.data, folders.sockets, folders.log}) {
      if (::lstat(name.c_str(), &seen) == 0) {
        fail("The database folder '" + folders.base + "' already holds '" + name + "'", ERROR_ALREADY_EXISTS);
      }
      if (errno != ENOENT) failFromErrno("Could not check '" + name + "'", errno);
    }
  }
  if (!accountReaches(owner, existing)) {
    fail("The account 'postgres' of the database engine cannot reach the folder '" + existing + "'",
         ERROR_ACCESS_DENIED);
  }
  if (::access((clusterConfigDirectory() + "/postgresql.conf").c_str(), F_OK) == 0) {
    fail("A database cluster " + std::string(kClusterVersion) + "/" + kClusterName + " already exists",
         ERROR_ALREADY_EXISTS);
  }
  return folders;
}

// Sets the mode (and the owner, when given) of what the install itself
// just made, through its descriptor.
void settle(int fd, const std::string& path, mode_t mode, const Account* owner) {
  if ((owner && ::fchown(fd, owner->uid, owner->gid) != 0) || ::fchmod(fd, mode) != 0) {
    failFromErrno("Could not give '" + path + "' to the database engine", errno);
  }
}

// The same through a descriptor opened without following a link.
void settle(const std::string& path, mode_t mode, const Account* owner = nullptr) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) failFromErrno("Could not give '" + path + "' to the database engine", errno);
  settle(fd.get(), path, mode, owner);
}

// Removes a folder the install made (the one recorded, where the step
// records it) and what the cluster put in it. The cluster's account may
// change what lies inside while it goes: the walk goes by descriptors and
// never follows a link, so that a link swapped in redirects nothing.
void removeTree(const InstallStep& step) {
  const platform::FileId made{step.device, step.inode};
  if (const int error = platform::remove_tree(step.path, step.made ? &made : nullptr)) {
    failFromErrno("Could not remove '" + step.path + "'", error);
  }
}

// A removal is durable before the failed install answers or its journal
// goes: a folder that came back after a power loss would block the next
// install. A parent that is gone has nothing to flush.
void syncParent(const std::string& path) {
  const std::string parent = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  if (!platform::io::sync_folder(parent) && errno != ENOENT) {
    failFromErrno("Could not flush the folder '" + parent + "'", errno);
  }
}

// Makes a folder, recorded before and once made; a failed install removes
// it again, with what the cluster put in it for a tree (a server killed
// with the install leaves its socket and lock behind), else only when it is
// empty.
void makeFolder(const std::string& path, mode_t mode, const Account* owner, InstallStep::Kind kind, InstallUndo& undo) {
  undo.add(kind, path);
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    undo.dropLast();
    failFromErrno("Could not create the folder '" + path + "'", error, platform::ErrnoContext::Directory);
  }
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) failFromErrno("Could not open the folder '" + path + "'", errno);
  undo.made(fd.get(), path);
  settle(fd.get(), path, mode, owner);
}

// Makes the cluster's folders and its log file: what is missing up to the
// installer's folder (root's, open to all), then the data and socket
// folders (the cluster's). The log is made here so that the cluster's tools
// find it ours; they give it to the cluster.
void makeFolders(const ClusterFolders& folders, const Account& owner, InstallUndo& undo) {
  for (const std::string& folder : folders.missing) makeFolder(folder, 0755, nullptr, InstallStep::Kind::Folder, undo);
  makeFolder(folders.data, 0700, &owner, InstallStep::Kind::Tree, undo);
  makeFolder(folders.sockets, 0755, &owner, InstallStep::Kind::Tree, undo);
  undo.add(InstallStep::Kind::File, folders.log);
  const platform::UniqueFd fd(::open(folders.log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    undo.dropLast();
    failFromErrno("Could not create '" + folders.log + "'", error);
  }
  undo.made(fd.get(), folders.log);
  settle(fd.get(), folders.log, 0640, nullptr);
}

// Peer logins for the administrative role, from the installing account;
// passwords (SCRAM) for every other role, over the socket only: the
// cluster's tools cannot write an empty "listen_addresses" (they drop the
// setting, and the server then listens on localhost, where another
// cluster's port may be taken), so the last line of its settings does.
void writeAccessRules(const Account& owner) {
  const std::string directory = clusterConfigDirectory();
  const passwd* installer = ::getpwuid(::geteuid());
  const std::string account = installer ? installer->pw_name : "root";
  const std::string ident = "vault " + account + " " + kClusterOwner + "\nvault " + kClusterOwner + " " + kClusterOwner + "\n";
  const std::string hba = std::string("local all ") + kClusterOwner + " peer map=vault\nlocal all all scram-sha-256\n";
  const std::string settingsFile = directory + "/postgresql.conf";
  // Its folder is the cluster account's: no link, no FIFO, a bounded size.
  std::optional<std::string> settings;
  try {
    settings = platform::read_regular_file(settingsFile, kLargestSettings);
  } catch (const std::runtime_error& error) {
    fail("Could not read '" + settingsFile + "': " + error.what(), ERROR_INVALID_DATA);
  }
  if (!settings) fail("Could not read '" + settingsFile + "'", ERROR_FILE_NOT_FOUND);
  const struct {
    std::string path, text;
    mode_t mode;
  } files[] = {{directory + "/pg_ident.conf", ident, 0640},
               {directory + "/pg_hba.conf", hba, 0640},
               {settingsFile, *settings + "\nlisten_addresses = ''\n", 0644}};
  for (const auto& file : files) {
    if (!platform::replace_file(file.path, file.text, file.mode)) {
      failFromErrno("Could not write '" + file.path + "'", errno);
    }
    settle(file.path, file.mode, &owner);
  }
}

// What a ping of the instance reaches.
std::string pingTarget(const DatabaseInstanceRecord& record) {
  return "host='" + record.socketDirectory + "' port=" + std::to_string(record.port) +
         " dbname=postgres connect_timeout=5";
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

// The engine's service stopped and removed after a failed install, through
// the service calls themselves: the service exports would empty the error
// list that holds the install's failure.
void removeEngineService() {
  std::string directory;
  sys_getconfigstr("ServiceUnitDirectory", directory, "/etc/systemd/system");
  platform::set_service_unit_directory(directory);
  const std::string failure = "Could not remove the service " + std::string(kEngineServiceName);
  CServiceHandle manager(::OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
  if (!manager) failService(failure, static_cast<int>(GetLastError()));
  CServiceHandle service(::OpenServiceA(manager.get(), kEngineServiceName, SERVICE_ALL_ACCESS));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return;
    failService(failure, static_cast<int>(GetLastError()));
  }
  if (!service.StopSingleService(kStopPolls, kPollInterval) || !service.DeleteService()) {
    failService(failure, static_cast<int>(GetLastError()));
  }
}

// Stops and removes the cluster with its data, log and socket folder; its
// exit code is not checked.
void dropCluster() {
  const std::vector<std::string> drop = {"/usr/bin/pg_dropcluster", "--stop", kClusterVersion, kClusterName};
  const std::string line = platform::join_command_line(drop);
  ProcessRunner::RunProcess(line, line);
}

DatabaseInstanceRecord engineRecord() {
  std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) fail("Instance VUVADE_DE is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
  return *record;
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

void writeInstanceList(const std::vector<std::string>& names) {
  std::string data;
  for (const std::string& name : names) data += name + '\0';
  data += '\0';
  writeRegistryValue(kSqlServerKey, "InstalledInstances", REG_MULTI_SZ, data,
                     "Could not record the installed database instances");
}

std::string instanceKey(const char* sub) { return std::string(kSqlServerKey) + "\\" + kVaultInstance + "\\" + sub; }

// Removes everything the registry holds of the instance: its place in the
// instance lists, its key and its connection record.
void forgetInstance() {
  const std::vector<std::string> listed = installedInstances();
  std::vector<std::string> names;
  for (const std::string& each : listed) {
    if (::strcasecmp(each.c_str(), kVaultInstance) != 0) names.push_back(each);
  }
  if (names.size() != listed.size()) writeInstanceList(names);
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
}

const char kInstanceFiles[] = "database-instance";

// A journal call whose failure carries its own cause: a system call's
// errno, else ERROR_INVALID_DATA.
template <typename Call>
auto journalCall(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::system_error& error) {
    fail(error.what(), platform::win_error_from_errno(error.code().value()));
  } catch (const std::runtime_error& error) {
    fail(error.what(), ERROR_INVALID_DATA);
  }
}

std::string journalPath() {
  return journalCall([] { return InstallJournal::folder(); }) + "/" + kInstanceFiles + ".journal";
}

InstallUndo::InstallUndo(const std::string& journalPath)
    : path_(journalPath),
      journal_(journalCall([] { return InstallJournal::begin(kVaultInstance, clusterConfigDirectory()); })) {}

void InstallUndo::add(InstallStep::Kind kind, const std::string& path) {
  InstallStep step;
  step.kind = kind;
  step.path = path;
  journal_.steps.push_back(step);
  try {
    journalCall([this] { journal_.save(path_); });
  } catch (...) {
    journal_.steps.pop_back();  // never made
    throw;
  }
  saved_ = true;
}

void InstallUndo::dropLast() {
  journal_.steps.pop_back();
  try {
    journal_.save(path_);
  } catch (const std::exception&) {
    // The journal goes with the failed install in any case.
  }
}

void InstallUndo::made(int fd, const std::string& path) {
  struct stat seen;
  if (::fstat(fd, &seen) != 0) failFromErrno("Could not check '" + path + "'", errno);
  InstallStep& step = journal_.steps.back();
  step.made = true;
  step.device = static_cast<std::uint64_t>(seen.st_dev);
  step.inode = static_cast<std::uint64_t>(seen.st_ino);
  journalCall([this] { journal_.save(path_); });
}

void InstallUndo::keep() {
  if (saved_) journalCall([this] { InstallJournal::remove(path_); });
  kept_ = true;
}

// What a step's path holds now.
enum class Found { Nothing, Made, Other };

// Whether the folder or file at the step's path is the one the install
// made: the one recorded or, where the install was cut before it could
// record it, one as its creation alone leaves it (the installer's own,
// closed to others, and empty: such a folder is only ever removed empty).
// Anything else is someone else's.
Found lookUp(const InstallStep& step) {
  struct stat seen;
  if (::lstat(step.path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return Found::Nothing;
    failFromErrno("Could not check '" + step.path + "'", errno);
  }
  const bool file = step.kind == InstallStep::Kind::File;
  if (file ? !S_ISREG(seen.st_mode) : !S_ISDIR(seen.st_mode)) return Found::Other;
  if (step.made) {
    return static_cast<std::uint64_t>(seen.st_dev) == step.device &&
                   static_cast<std::uint64_t>(seen.st_ino) == step.inode
               ? Found::Made
               : Found::Other;
  }
  const bool fresh = seen.st_uid == ::geteuid() && (seen.st_mode & 077) == 0 && (!file || seen.st_size == 0);
  return fresh ? Found::Made : Found::Other;
}

// The data folder that the cluster's settings name; empty where they name
// none (its tools were cut before they wrote them), or where there are no
// settings (`present` tells which). Their folder is the cluster account's,
// so they are read as anything that account may have put there: never
// through a link, never blocking on a FIFO, of bounded size; none, with
// the reason in `why`, for anything but a regular file.
std::optional<std::string> clusterDataFolder(const std::string& configuration, std::string& why,
                                             bool* present = nullptr) {
  std::optional<std::string> settings;
  try {
    settings = platform::read_regular_file(configuration + "/postgresql.conf", kLargestSettings);
  } catch (const std::runtime_error& error) {
    why = "its settings file is not the cluster tools' own: " + std::string(error.what());
    return std::nullopt;
  }
  if (present) *present = settings.has_value();
  std::istringstream in(settings.value_or(std::string()));
  const std::string name = "data_directory";
  std::string named;
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, name.size(), name) != 0) continue;
    at = line.find_first_not_of(" \t", at + name.size());
    if (at == std::string::npos || line[at] != '=') continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '\'') continue;
    std::string value;
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\'' && (at + 1 >= line.size() || line[++at] != '\'')) break;
      value += line[at];
    }
    named = value;
  }
  return named;
}

// Whether the cluster whose settings name `named` is the one the install
// made: its data folder is the install's own.
bool namesOwnData(const std::string& named, const InstallStep* data) {
  if (!data) return false;
  if (named == data->path) return true;
  struct stat seen;
  return data->made && ::stat(named.c_str(), &seen) == 0 && static_cast<std::uint64_t>(seen.st_dev) == data->device &&
         static_cast<std::uint64_t>(seen.st_ino) == data->inode;
}

// The cluster's data folder: the first tree the install made.
const InstallStep* dataStep(const std::vector<InstallStep>& steps) {
  for (const InstallStep& step : steps) {
    if (step.kind == InstallStep::Kind::Tree) return &step;
  }
  return nullptr;
}

std::string describe(const InstallStep& step) {
  switch (step.kind) {
    case InstallStep::Kind::File:
      return "the file '" + step.path + "'";
    case InstallStep::Kind::Cluster:
      return "the database cluster";
    case InstallStep::Kind::Registry:
      return "the registry entries of the instance";
    case InstallStep::Kind::Service:
      return "the service " + std::string(kEngineServiceName);
    default:
      return "the folder '" + step.path + "'";
  }
}

void leave(const InstallStep& step, const std::string& why) {
  logger().printMessage("Left %s: %s", describe(step).c_str(), why.c_str());
}

// The cluster as a failure names it: its configuration folder and, where
// known, its data folder.
std::string describeCluster(const std::string& configuration, const InstallStep* data) {
  std::string text =
      "the database cluster " + std::string(kClusterVersion) + "/" + kClusterName + " ('" + configuration + "'";
  if (data) text += ", data '" + data->path + "'";
  return text + ")";
}

// A cluster that a removal cannot take stays, and the removal says so: it
// fails, naming what is left and why, with its journal kept for the
// uninstall that finishes it once the cause is mended. A failed install's
// take-back logs it and goes on.
void leaveCluster(const InstallStep& step, const std::string& why, const std::string& configuration,
                  const InstallStep* data, bool removal) {
  if (!removal) {
    leave(step, why);
    return;
  }
  const std::string what =
      step.kind == InstallStep::Kind::Cluster ? describeCluster(configuration, data) : describe(step);
  fail("Left " + what + ": " + why + "; uninstall again once that is mended", ERROR_INVALID_DATA);
}

// Takes back one step. What is gone needs nothing; what is not the
// install's own stays.
void takeBackStep(const InstallStep& step, const std::string& configuration, const InstallStep* data, bool removal) {
  switch (step.kind) {
    case InstallStep::Kind::Folder:
    case InstallStep::Kind::Tree:
    case InstallStep::Kind::File: {
      const Found found = lookUp(step);
      if (found == Found::Other) leave(step, "it is not what the installation made");
      if (found == Found::Nothing) syncParent(step.path);  // the cluster's tools may have removed it
      if (found != Found::Made) return;
      if (step.kind == InstallStep::Kind::Tree && step.made) {
        removeTree(step);
      } else if (step.kind == InstallStep::Kind::File) {
        if (::unlink(step.path.c_str()) != 0 && errno != ENOENT)
          failFromErrno("Could not remove '" + step.path + "'", errno);
      } else if (::rmdir(step.path.c_str()) != 0 && errno != ENOENT) {
        if (!step.made && (errno == ENOTEMPTY || errno == EEXIST)) {
          leave(step, "it is not what the installation made");
          return;
        }
        failFromErrno("Could not remove '" + step.path + "'", errno, platform::ErrnoContext::Directory);
      }
      syncParent(step.path);
      return;
    }
    case InstallStep::Kind::Configuration: {
      // The journal's own is the only folder its cluster's tools make.
      if (step.path != configuration) {
        leaveCluster(step, "it is not the cluster configuration folder the journal names", configuration, data,
                     removal);
        return;
      }
      struct stat seen;
      if (::lstat(step.path.c_str(), &seen) != 0) {
        if (errno != ENOENT) failFromErrno("Could not check '" + step.path + "'", errno);
        syncParent(step.path);  // removed with the cluster
        return;
      }
      std::string why = "it is not what the installation made";
      const std::optional<std::string> named = S_ISDIR(seen.st_mode) ? clusterDataFolder(step.path, why) : std::nullopt;
      if (!named || (!named->empty() && !namesOwnData(*named, data))) {
        leaveCluster(step, why, configuration, data, removal);
        return;
      }
      removeTree(step);
      syncParent(step.path);
      return;
    }
    case InstallStep::Kind::Cluster: {
      // A cluster whose tools were cut before its settings name its data
      // is no cluster to them; its folders go with their own steps.
      std::string why;
      bool present = false;
      const std::optional<std::string> named = clusterDataFolder(configuration, why, &present);
      if (!named) {
        leaveCluster(step, why, configuration, data, removal);
        return;
      }
      if (named->empty()) {
        // A removal began with settings that named its data folder.
        if (present && removal) leaveCluster(step, "its settings name no data folder", configuration, data, removal);
        return;
      }
      if (!namesOwnData(*named, data)) {
        leaveCluster(step, "its data folder '" + *named + "' is not the one the installation made", configuration, data,
                     removal);
        return;
      }
      dropCluster();
      return;
    }
    case InstallStep::Kind::Registry:
      forgetInstance();
      return;
    case InstallStep::Kind::Service:
      removeEngineService();
      return;
  }
}

// Takes back the steps, newest first. A failed install's take-back goes on
// past a step that fails; a removal stops at it and raises its failure, so
// that its journal stays for the next run to finish.
void takeBack(const std::vector<InstallStep>& steps, const std::string& configuration, bool removal) {
  const InstallStep* data = dataStep(steps);
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    try {
      if (removal) {
        logger().printMessage("Removing %s", describe(*step).c_str());
      } else {
        logger().printMessage("Removing what the failed installation made: %s", describe(*step).c_str());
      }
      takeBackStep(*step, configuration, data, removal);
    } catch (const std::exception& error) {
      try {
        logger().printMessage("Could not remove %s: %s", describe(*step).c_str(), error.what());
      } catch (...) {
      }
      if (removal) throw;
    } catch (...) {
      if (removal) throw;
    }
  }
}

// Runs what the journal at `path` records, then removes the journal.
void obey(const InstallJournal& journal, const std::string& path) {
  takeBack(journal.steps, journal.configuration, journal.removedEngineType != 0);
  journalCall([&] { InstallJournal::remove(path); });
}

InstallUndo::~InstallUndo() {
  if (kept_) return;
  takeBack(journal_.steps, journal_.configuration, false);
  try {
    if (saved_) InstallJournal::remove(path_);
  } catch (const std::exception& error) {
    try {
      logger().printMessage("%s", error.what());
    } catch (...) {
    }
  }
}

// A cluster tool that an install cut short had started and that still
// works on its data folder: pg_createcluster and its initdb outlive a
// killed installer, and would make the cluster again behind a take-back.
// Only root's processes and the cluster account's count: any account may
// call its own program "initdb" and name the folder.
DWORD toolAtWork(const std::string& data) {
  const passwd* owner = ::getpwnam(kClusterOwner);
  const uid_t cluster = owner ? owner->pw_uid : 0;
  std::vector<DWORD> ids;
  if (!platform::process_ids(ids)) failFromErrno("Could not list the running processes", errno);
  for (const DWORD id : ids) {
    uid_t real = 0, effective = 0;
    if (!platform::process_user_ids(id, real, effective) || (real != 0 && real != cluster) ||
        (effective != 0 && effective != cluster)) {
      continue;
    }
    std::vector<std::string> arguments;
    if (id == static_cast<DWORD>(::getpid()) || !platform::process_arguments(id, arguments)) continue;
    bool tool = false, onData = false;
    for (const std::string& argument : arguments) {
      const std::string name = argument.substr(argument.rfind('/') + 1);
      tool = tool || name == "pg_createcluster" || name == "initdb";
      onData = onData || argument == data;
    }
    if (tool && onData) return id;
  }
  return 0;
}

// Takes back an install that a kill or a power loss cut short, or
// finishes such a removal, as its journal records it, newest first, then
// removes the journal. A journal that cannot be trusted is refused whole,
// and nothing is taken back. Answers the engine type of the removal it
// finished, else 0.
int finishInterruptedWork(const std::string& path) {
  std::optional<InstallJournal> journal;
  try {
    journal = InstallJournal::load(path);
  } catch (const std::runtime_error& error) {
    fail(std::string(error.what()) + "; nothing was taken back", ERROR_INVALID_DATA);
  }
  if (!journal) return 0;
  if (journal->instance != kVaultInstance || journal->configuration != clusterConfigDirectory()) {
    fail("The installation journal '" + path +
             "' cannot be used: it is for another instance or cluster configuration (" + journal->configuration +
             "); nothing was taken back",
         ERROR_INVALID_DATA);
  }
  if (const InstallStep* data = dataStep(journal->steps)) {
    if (const DWORD tool = toolAtWork(data->path)) {
      fail("The database cluster tool of an installation that did not finish still runs (process " +
               std::to_string(tool) + "); try again when it has ended",
           ERROR_BUSY);
    }
  }
  if (journal->removedEngineType) {
    logger().printMessage("The removal %s of the database instance did not finish; finishing it", journal->id.c_str());
  } else {
    logger().printMessage("The installation %s of the database instance did not finish; taking it back",
                          journal->id.c_str());
  }
  obey(*journal, path);
  return journal->removedEngineType;
}

// Records in `step` the identity of the folder (or file, for a file step)
// at its path when it is the cluster account's, as the install and the
// cluster's tools leave it; never a link.
bool identifyClusterOwn(InstallStep& step, const passwd* owner) {
  struct stat seen;
  if (!owner || ::lstat(step.path.c_str(), &seen) != 0 || seen.st_uid != owner->pw_uid) return false;
  if (step.kind == InstallStep::Kind::File ? !S_ISREG(seen.st_mode) : !S_ISDIR(seen.st_mode)) return false;
  step.made = true;
  step.device = static_cast<std::uint64_t>(seen.st_dev);
  step.inode = static_cast<std::uint64_t>(seen.st_ino);
  return true;
}

// A removal refused before its first change: the cluster stays whole.
[[noreturn]] void refuseRemoval(const std::string& configuration, const std::string& why) {
  fail("Left " + describeCluster(configuration, nullptr) + " as it is: " + why + "; nothing was removed",
       ERROR_INVALID_DATA);
}

// What a removal of the instance takes away, in the order of an install's
// journal, so that it goes newest first: the service, the cluster, what its
// tools leave of it, the registry entries. The data folder is the one the
// cluster's settings name, as it is now: the cluster account's (with its
// identity) or missing; a rerun drops only a cluster that still names it.
// Settings that cannot be read, or that name no data folder or another's,
// refuse the removal before its first change.
// The socket folder and the log, where the install put them, go only as
// they are now: pg_dropcluster leaves a folder that holds a killed server's
// socket.
InstallJournal removalJournal(int engineType) {
  const std::string configuration = clusterConfigDirectory();
  InstallJournal journal = journalCall([&] { return InstallJournal::begin(kVaultInstance, configuration); });
  journal.removedEngineType = engineType;
  const auto step = [](InstallStep::Kind kind, const std::string& path) {
    InstallStep made;
    made.kind = kind;
    made.path = path;
    return made;
  };
  journal.steps.push_back(step(InstallStep::Kind::Registry, ""));
  const passwd* owner = ::getpwnam(kClusterOwner);
  std::string why;
  bool present = false;
  const std::optional<std::string> data = clusterDataFolder(configuration, why, &present);
  // A cluster whose data folder cannot be told is left whole, before the
  // first change: removing the rest would answer for a cluster that stays.
  if (!data || (data->empty() && present)) {
    refuseRemoval(configuration, data ? "its settings name no data folder" : why);
  }
  const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  const std::string sockets = record ? record->socketDirectory : std::string();
  if (!data->empty()) {
    InstallStep folder = step(InstallStep::Kind::Tree, *data);
    struct stat seen;
    if (!InstallJournal::canName(*data) ||
        (!identifyClusterOwn(folder, owner) && (::lstat(data->c_str(), &seen) == 0 || errno != ENOENT))) {
      refuseRemoval(configuration, "its settings name '" + *data + "' as its data folder, which is not a folder of " +
                                       "the account '" + kClusterOwner + "'");
    }
    journal.steps.push_back(folder);
    const std::size_t base = sockets.size() - std::min<std::size_t>(sockets.size(), 4);
    if (InstallJournal::canName(sockets) && sockets.compare(base, std::string::npos, "/run") == 0) {
      for (InstallStep left : {step(InstallStep::Kind::Tree, sockets),
                               step(InstallStep::Kind::File, sockets.substr(0, base) + "/vuvade_de.log")}) {
        if (identifyClusterOwn(left, owner)) journal.steps.push_back(left);
      }
    }
  }
  for (const InstallStep::Kind kind :
       {InstallStep::Kind::Configuration, InstallStep::Kind::Cluster, InstallStep::Kind::Service}) {
    journal.steps.push_back(step(kind, kind == InstallStep::Kind::Configuration ? configuration : std::string()));
  }
  return journal;
}

// Whether a server answers at the instance's socket, whatever it then says.
bool engineAnswers() {
  const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) return false;
  const PGPing ping = PQping(pingTarget(*record).c_str());
  return ping == PQPING_OK || ping == PQPING_REJECT;
}

// The engine type that the install recorded ("DatabaseEngineType"): 1 for
// MSDE, 2 for SQL Express (whose editions are removed alike); -1 for none.
int recordedEngineType() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  char value[32] = {};
  DWORD size = sizeof value - 1, type = 0;
  const LONG status =
      RegQueryValueExA(key, "DatabaseEngineType", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return -1;
  const std::string name(value, strnlen(value, size));
  return name == "MSDE" ? 1 : name == "SQLEXPRESS" ? 2 : -1;
}

// Keeps the installs and removals of the instance apart for a whole call,
// so that none takes back the journal of an install that still runs; the
// lock goes with the process that holds it.
class InstanceLock {
 public:
  InstanceLock() {
    const std::string path = journalCall([] { return InstallJournal::folder(); }) + "/" + kInstanceFiles + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) failFromErrno("Could not open '" + path + "'", errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd_);
      if (error == EWOULDBLOCK) {
        fail(
            std::string("Another installation or removal of the database instance '") + kVaultInstance + "' is running",
            ERROR_BUSY);
      }
      failFromErrno("Could not lock '" + path + "'", error);
    }
  }
  ~InstanceLock() { ::close(fd_); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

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

const char kMasterIntegrated[] = "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;Pooling=false;";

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
  if (password.empty()) throw unexpected_error("A password for the database administrator is required", kInvalidArgument);
  const Account owner = clusterOwner();
  const ClusterFolders folders = checkFolders(folder, owner);
  makeFolders(folders, owner, undo);
  const std::vector<std::string> create = {"/usr/bin/pg_createcluster", kClusterVersion, kClusterName, "-u", kClusterOwner,
                                           "-d", folders.data, "-s", folders.sockets, "-p", std::to_string(kPort),
                                           "-l", folders.log, "--start-conf=manual",
                                           "-o", "listen_addresses=", "--", "-A", "peer"};
  // The cluster's tools make its configuration folder; one cut short leaves
  // what it made there so far.
  const std::string config = clusterConfigDirectory();
  struct stat seen;
  if (::lstat(config.c_str(), &seen) != 0) {
    if (errno != ENOENT) failFromErrno("Could not check the folder '" + config + "'", errno);
    undo.add(InstallStep::Kind::Configuration, config);
  }
  undo.add(InstallStep::Kind::Cluster);
  const std::string line = platform::join_command_line(create);
  if (const int code = ProcessRunner::RunProcess(line, line)) {
    char text[64];
    std::snprintf(text, sizeof text, "Database installer returned error code %d", code);
    throw unexpected_error(text, static_cast<std::uint32_t>(code));
  }
  writeAccessRules(owner);

  const std::vector<std::string> listed = installedInstances();
  undo.add(InstallStep::Kind::Registry);
  DatabaseInstanceRecord record;
  record.socketDirectory = folders.sockets;
  record.port = kPort;
  record.administrativeRole = kClusterOwner;
  recordDatabaseInstance(kVaultInstance, record);
  const std::string service = std::string("\"/usr/bin/pg_ctlcluster\" --foreground ") + kClusterVersion + " " + kClusterName + " start";
  undo.add(InstallStep::Kind::Service);
  if (int error = InstallService(kEngineServiceName, "SQL Server (VUVADE_DE)", service.c_str(), kClusterOwner, "", 1, "\0")) {
    failService("Could not install the service " + std::string(kEngineServiceName), error);
  }
  startEngineService(record);

  Sql::Connection connection(kMasterIntegrated);
  openMaster(connection);
  logger().printMessage("Database engine: %s",
                        Sql::Command(connection, "SELECT version()").executeScalar().value_or("").c_str());
  char* hashed = PQencryptPasswordConn(connection.native(), password.c_str(), "sa", "scram-sha-256");
  if (!hashed) failHash(connection);
  std::string statement = "CREATE ROLE sa LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD ";
  char* literal = PQescapeLiteral(connection.native(), hashed, std::strlen(hashed));
  PQfreemem(hashed);
  if (!literal) failHash(connection);
  statement += literal;
  PQfreemem(literal);
  Sql::Command(connection, statement).executeNonQuery();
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
  const bool read = RegQueryValueExA(handle, "LoginMode", nullptr, &type, reinterpret_cast<BYTE*>(&mode), &size) ==
                    ERROR_SUCCESS && type == REG_DWORD;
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

void DBConfigurator::UninstallDatabaseInstanceImpl() {
  const InstanceLock lock;
  const std::string journal = journalPath();
  // A removal cut short is this one, asked again: finished, it answers as
  // a whole one.
  if (const int finished = finishInterruptedWork(journal)) {
    purgeInstallationMedia(finished);
    return;
  }
  char name[] = "VUVADE_DE";
  if (dispatchSqlDatabaseCall(-12, name, sizeof name) != 1) {
    fail(std::string("Instance ") + kVaultInstance + " is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
  }
  int type = TellDatabaseTypeWithConnection();
  // A stopped engine tells nothing; the install recorded what it made.
  if (type < 0 && !engineAnswers()) {
    type = recordedEngineType();
    logger().printMessage("The database instance does not answer; its engine type as installed: %d", type);
  }
  if (type == 0) fail(std::string("Instance ") + kVaultInstance + " cannot be uninstalled.", ERROR_NOT_SUPPORTED);
  if (type < 1 || type > 4) {
    fail(std::string("Instance ") + kVaultInstance + " engine type is not supported", ERROR_NOT_SUPPORTED);
  }
  // On disk before the first change, so that a removal cut short is
  // finished by the next install or uninstall.
  const InstallJournal removal = removalJournal(type);
  journalCall([&] { removal.save(journal); });
  obey(removal, journal);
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
