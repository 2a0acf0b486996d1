#include "installer/backup_restore_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/guid_gen.h"
#include "foundation/printable_text.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/db_config_dynamic.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/folder_copy.h"
#include "installer/installer_utilities.h"
#include "installer/loggable.h"
#include "installer/sql_client.h"
#include "installer/sql_scrubber.h"
#include "installer/unexpected_error.h"
#include "installer/vault_database_setup.h"
#include "platform/atomic_file.h"
#include "platform/case_blind.h"
#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/find_files.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell_file_operation.h"
#include "platform/sync_objects.h"
#include "platform/wipe_secret.h"

namespace Corvell {

namespace {

const char kRegistryFile[] = "regbackup.reg";
const char kDatabaseFile[] = "database.bak";
const char kVaultDatabase[] = "Vault";
constexpr unsigned kDefaultBackupTimeout = 1800;  // seconds
constexpr int kSessionTimeout = 300;              // seconds

unsigned (*g_timeoutSource)() = nullptr;
std::function<void(const char*)> g_stepHook;

void step(const char* name) {
  if (g_stepHook) g_stepHook(name);
}

unsigned backupTimeout() {
  if (g_timeoutSource) return g_timeoutSource();
  unsigned seconds = kDefaultBackupTimeout;
  sys_getconfignum("DbBRTimeOut", &seconds, kDefaultBackupTimeout);
  return seconds;
}

// A failure with the Windows code the export answers; never 0.
[[noreturn]] void fail(const std::string& text, DWORD code) {
  throw unexpected_error(text, code ? code : unexpected_error::kUnexpected);
}
[[noreturn]] void failFromErrno(const std::string& text) { fail(text, platform::win_error_from_errno(errno)); }

// A refusal whose text must stand alone in the error list: the frame answers
// the last error, set here so that it is never "success".
[[noreturn]] void refuse(const std::string& text, DWORD code) {
  SetLastError(code);
  throw std::runtime_error(text);
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

std::string posixOf(const std::string& windowsPath) {
  std::string posix;
  if (!platform::to_posix_path(windowsPath, posix)) fail("Invalid path '" + windowsPath + "'", GetLastError());
  return posix;
}

std::string parentOf(const std::string& windowsPath) {
  const std::string::size_type slash = windowsPath.find_last_of('\\');
  return slash == std::string::npos ? std::string() : windowsPath.substr(0, slash);
}

bool isAbsolute(const std::string& path) {
  return (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
          path[2] == '\\') ||
         (path.size() > 2 && path[0] == '\\' && path[1] == '\\');
}

bool exists(const std::string& windowsPath) { return GetFileAttributesA(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Flushes a folder's names, so a backup's folder and files stay after a power loss.
void syncFolder(const std::string& windowsFolder) {
  // "C:" alone would be the drive's current folder, not its root.
  const std::string folder =
      windowsFolder.size() == 2 && windowsFolder[1] == ':' ? windowsFolder + "\\" : windowsFolder;
  if (!platform::io::sync_folder(posixOf(folder))) failFromErrno("Cannot flush '" + folder + "'");
}

// The name of a folder entry, and whether it is a folder to descend into
// (a link to a folder is removed as a link, never followed).
struct Entry {
  std::string name;
  bool folder;
  DWORD attributes;
};

std::vector<Entry> entriesOf(const std::string& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    bool folderEntry = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::string posix;
    struct stat facts;
    if (folderEntry && platform::to_posix_path(folder + "\\" + name, posix) && ::lstat(posix.c_str(), &facts) == 0 &&
        S_ISLNK(facts.st_mode)) {
      folderEntry = false;
    }
    entries.push_back(Entry{name, folderEntry, found.dwFileAttributes});
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return entries;
}

// The engine's programs and how to reach ".\VUVADE_DE" as `role`: the
// administrative role where none is given, which needs no password.
struct EngineTool {
  std::vector<std::string> connection;
};

EngineTool localInstance(const std::string& role = "") {
  const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) fail("Instance 'VUVADE_DE' is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
  EngineTool tool;
  tool.connection = {"--no-password", "-h", record->socketDirectory, "-p", std::to_string(record->port)};
  const std::string user = role.empty() ? record->administrativeRole : role;
  if (!user.empty()) {
    tool.connection.push_back("-U");
    tool.connection.push_back(user);
  }
  return tool;
}

// Starts an engine program. A password goes to it alone, in its environment
// (PGPASSWORD), which only root and its own account may read: never in its
// arguments, which every account may read, in a file or in a log. Its
// standard output and error go to `output` and `errors` where given.
HANDLE startEngineProgram(const std::vector<std::string>& argv, const std::string& password, HANDLE output = nullptr,
                          HANDLE errors = nullptr) {
  if (password.empty() && !output && !errors) return platform::start_process(argv);
  static const std::string kPasswordVariable = "PGPASSWORD=";
  std::string environment;
  if (!password.empty()) {
    for (char** variable = environ; *variable; ++variable) {
      if (std::strncmp(*variable, kPasswordVariable.c_str(), kPasswordVariable.size()) != 0) {
        environment.append(*variable).push_back('\0');
      }
    }
    environment.append(kPasswordVariable).append(password).push_back('\0');
    environment.push_back('\0');
  }
  std::string line = platform::join_command_line(argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (output || errors) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = errors;
  }
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0,
                                   environment.empty() ? nullptr : &environment[0], nullptr, &startup, &started);
  const DWORD error = GetLastError();
  platform::wipe_secret(environment);
  if (!made) {
    SetLastError(error);
    return nullptr;
  }
  CloseHandle(started.hThread);
  return started.hProcess;
}

// Waits for an engine program, killed when it outlasts "DbBRTimeOut": its
// exit code. Raises std::runtime_error past the time.
DWORD awaitEngineProgram(HANDLE process, const std::string& program) {
  const unsigned seconds = backupTimeout();
  const DWORD waited = WaitForSingleObject(process, seconds * 1000u);
  DWORD exitCode = 0;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    throw std::runtime_error(program + " did not finish within " + std::to_string(seconds) + " seconds");
  }
  GetExitCodeProcess(process, &exitCode);
  CloseHandle(process);
  return exitCode;
}

std::vector<std::string> engineCommand(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {engineProgramDirectory() + "/" + program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  logger().printMessage("Running the process : '%s'", argv.front().c_str());
  return argv;
}

// Runs an engine program, killed when it outlasts "DbBRTimeOut".
void runEngineProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& password = "") {
  const std::vector<std::string> argv = engineCommand(program, arguments);
  HANDLE process = startEngineProgram(argv, password);
  if (!process) fail("Could not launch process " + argv.front(), GetLastError());
  DWORD exitCode = 0;
  try {
    exitCode = awaitEngineProgram(process, program);
  } catch (const std::runtime_error& late) {
    fail(late.what(), ERROR_TIMEOUT);
  }
  if (exitCode != 0) fail(program + " failed with exit code " + std::to_string(exitCode), ERROR_INVALID_FUNCTION);
}

// What an engine program wrote and how it ended.
struct EngineRun {
  DWORD exitCode = 0;
  std::string output;
  std::string errors;
};

// A file of ours as a handle a process may be given as a standard stream.
class StreamFile : public platform::HandleObject {
 public:
  explicit StreamFile(int fd) : fd_(fd) {}
  ~StreamFile() override { ::close(fd_); }
  int native_fd() const override { return fd_; }

 private:
  int fd_;
};

// A new owner-only file at `path` (none may be there) as a handle; raises std::runtime_error.
HANDLE streamFile(const std::string& path) {
  ::unlink(path.c_str());  // a leftover of a run that was killed
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Could not make '" + path + "': " + std::strerror(errno));
  return platform::insert_handle(std::make_shared<StreamFile>(fd));
}

// The last `limit` bytes of a file; empty when it cannot be read.
std::string tailOf(const std::string& path, std::size_t limit) {
  std::string text;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size <= 0) return text;
  const std::streamoff start =
      size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(start);
  text.resize(static_cast<std::size_t>(size - start));
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Runs an engine program as runEngineProgram does, its output and errors
// kept through owner-only files named `files` + ".out" and ".err" (beside
// the backup, in its owner-only folder), removed once read. Raises
// std::runtime_error where it cannot run or outlasts its time.
EngineRun runEngineProgramCaptured(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& files, const std::string& password = "") {
  constexpr std::size_t kLargestOutput = std::size_t(64) << 20;  // a listing of many thousand entries
  constexpr std::size_t kErrorsKept = 64 * 1024;
  const std::vector<std::string> argv = engineCommand(program, arguments);
  const std::string outputFile = files + ".out", errorFile = files + ".err";
  HANDLE output = nullptr, errors = nullptr;
  EngineRun run;
  try {
    output = streamFile(outputFile);
    errors = streamFile(errorFile);
    HANDLE process = startEngineProgram(argv, password, output, errors);
    if (!process) throw std::runtime_error("Could not launch process " + argv.front());
    CloseHandle(output);
    CloseHandle(errors);
    output = errors = nullptr;
    run.exitCode = awaitEngineProgram(process, program);
  } catch (...) {
    if (output) CloseHandle(output);
    if (errors) CloseHandle(errors);
    ::unlink(outputFile.c_str());
    ::unlink(errorFile.c_str());
    throw;
  }
  run.output = tailOf(outputFile, kLargestOutput);
  run.errors = tailOf(errorFile, kErrorsKept);
  ::unlink(outputFile.c_str());
  ::unlink(errorFile.c_str());
  return run;
}

// A backup's listing (pg_restore -l) has a line per entry: "<id>; <catalog>
// <oid> <kind> <schema> <name> <owner>". These start the kind and what
// follows of the entries of each group.
// The database's own entries (listed with --create only).
constexpr const char* kDatabaseEntries[] = {"DATABASE - ", "DATABASE PROPERTIES - ", "COMMENT - DATABASE ",
                                            "ACL - DATABASE ", "SECURITY LABEL - DATABASE "};
// What only a superuser may make, made by the administrative role: the
// extensions before the owner's objects, which may use them; publications,
// then event triggers, after them, since an event trigger fires on each
// statement that follows it.
constexpr const char* kSuperuserBefore[] = {"EXTENSION - ", "COMMENT - EXTENSION ", "SECURITY LABEL - EXTENSION "};
constexpr const char* kSuperuserAfter[] = {"PUBLICATION - ",
                                           "PUBLICATION TABLE ",
                                           "PUBLICATION TABLES IN SCHEMA ",
                                           "COMMENT - PUBLICATION ",
                                           "SECURITY LABEL - PUBLICATION ",
                                           "EVENT TRIGGER - ",
                                           "COMMENT - EVENT TRIGGER ",
                                           "SECURITY LABEL - EVENT TRIGGER "};

// Where an entry's kind starts in a line of a listing; npos for a comment.
std::string::size_type kindAt(const std::string& line) {
  std::size_t at = line.find("; ");
  if (line.empty() || line[0] == ';' || at == std::string::npos) return std::string::npos;
  for (int field = 0; field < 2 && at != std::string::npos; ++field) at = line.find(' ', at + 2);
  return at == std::string::npos ? at : at + 1;
}

template <std::size_t N>
bool isKind(const std::string& line, std::string::size_type at, const char* const (&kinds)[N]) {
  for (const char* kind : kinds) {
    if (line.compare(at, std::strlen(kind), kind) == 0) return true;
  }
  return false;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The listing's entries of the kinds given, in the order of the kinds.
template <std::size_t N>
std::string entriesOfKinds(const std::string& listing, const char* const (&kinds)[N]) {
  std::string kept;
  for (const char* kind : kinds) {
    for (const std::string& line : linesOf(listing)) {
      const std::string::size_type at = kindAt(line);
      if (at != std::string::npos && line.compare(at, std::strlen(kind), kind) == 0) kept += line + "\n";
    }
  }
  return kept;
}

// Whether an entry is the schema through which the owner quiets its own
// sessions, or lies in it: "SCHEMA - <schema> <owner>", its ACL, comment and
// labels, and "<KIND> <schema> <name> <owner>" for what it holds.
bool inQuietSchema(const std::string& line, std::string::size_type at) {
  const std::string schema = " " + Sql::quietLogSchema() + " ";
  const std::string::size_type found = line.find(schema, at);
  if (found == std::string::npos) return false;
  const std::string kind = line.substr(at, found - at);
  if (kind == "SCHEMA -" || kind == "ACL - SCHEMA" || kind == "COMMENT - SCHEMA" || kind == "SECURITY LABEL - SCHEMA") {
    return true;
  }
  return !kind.empty() && kind.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string::npos;
}

// The owner's entries: all the others, in the listing's order. The schema
// through which the owner quiets its sessions is left out unless `owner`
// made it: loaded as the owner's, its function would set what only a
// superuser may with rights the owner holds, and the owner could redefine
// it; the administrative role makes it again as setup does.
std::string ownersEntries(const std::string& listing, const std::string& owner) {
  bool ownersQuietSchema = false;
  for (const std::string& line : linesOf(listing)) {
    const std::string::size_type at = kindAt(line);
    if (at != std::string::npos &&
        line.compare(at, std::string::npos, "SCHEMA - " + Sql::quietLogSchema() + " " + owner) == 0) {
      ownersQuietSchema = true;
    }
  }
  std::string kept;
  for (const std::string& line : linesOf(listing)) {
    const std::string::size_type at = kindAt(line);
    if (at == std::string::npos || isKind(line, at, kDatabaseEntries) || isKind(line, at, kSuperuserBefore) ||
        isKind(line, at, kSuperuserAfter) || (!ownersQuietSchema && inQuietSchema(line, at))) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// A string value of a key of HKEY_LOCAL_MACHINE in the installation's
// view: ERROR_SUCCESS, or the code of the step that failed (`opened` tells
// which), ERROR_INVALID_DATA for a value that is not a string.
LONG queryConfigString(const char* key, const char* value, std::string& result, bool& opened) {
  HKEY handle = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | Wow64Mode::currentMode, &handle);
  opened = rc == ERROR_SUCCESS;
  if (!opened) return rc;
  char text[521] = {};
  DWORD size = sizeof text - 1;
  DWORD type = REG_NONE;
  rc = RegQueryValueExA(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  result.assign(text, strnlen(text, size));
  return ERROR_SUCCESS;
}

// Reads a string value of the vault's configuration key for an export.
std::string readConfigString(const char* key, const char* value, const char* exportName) {
  std::string text;
  bool opened = false;
  const LONG rc = queryConfigString(key, value, text, opened);
  if (!opened) refuse(std::string("Failed to open the registry key in ") + exportName, rc);
  if (rc != ERROR_SUCCESS) refuse(std::string("Failed to query the registry value in ") + exportName, rc);
  return text;
}

// The shell's silent recursive delete: 0 or a Windows error.
int deleteFolderTree(const std::string& folder) {
  const std::string from = folder + std::string(1, '\0');
  SHFILEOPSTRUCTA operation = {};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  return SHFileOperationA(&operation);
}

// Removes a backup folder a failed backup leaves.
void discardBackupFolder(const std::string& folder) {
  const DWORD failure = GetLastError();
  deleteFolderTree(folder);
  SetLastError(failure);
}

const char kLogicalsKey[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";

// The configuration folder ("QO_CONF"), or empty when it is not set.
std::string configurationFolder() {
  std::string folder;
  bool opened = false;
  if (queryConfigString(kLogicalsKey, "QO_CONF", folder, opened) != ERROR_SUCCESS) return std::string();
  return withoutTrailingSlash(folder);
}

}  // namespace

void BackupRestoreManager::setTimeoutSource(unsigned (*source)()) { g_timeoutSource = source; }

void BackupRestoreManager::setStepHook(const std::function<void(const char* step)>& hook) { g_stepHook = hook; }

BackupRestoreManager& BackupRestoreManager::instance() {
  static BackupRestoreManager manager;
  return manager;
}

std::string BackupRestoreManager::createBackupFolder(const std::string& path) {
  const std::string source = withoutTrailingSlash(path);
  const std::string::size_type slash = source.find_last_of('\\');
  const std::string parent = slash == std::string::npos ? std::string() : source.substr(0, slash);
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const std::string backup = parent + "\\~" + name + "-" + GUIDGen::getGUID();
  // Owner-only from its first moment, whatever the umask: what is in it is
  // moved over the live folders and loaded into the registry on rollback.
  std::string posix;
  if (platform::to_posix_path(backup, posix) && ::mkdir(posix.c_str(), 0700) == 0 &&
      ::chmod(posix.c_str(), 0700) == 0) {
    SetFileAttributesA(backup.c_str(), FILE_ATTRIBUTE_HIDDEN);
    logger().printMessage("Created backup folder '%s'", backup.c_str());
  }
  return backup;
}

void BackupRestoreManager::BackupFolderImpl(const std::string& folder) {
  if (!isAbsolute(folder)) refuse("Path should be absolute", ERROR_BAD_PATHNAME);
  for (const FolderBackupEntry& entry : folders) {
    if (entry.source == folder) refuse("Folder already backed up", ERROR_ALREADY_EXISTS);
  }
  const std::string source = withoutTrailingSlash(folder);
  // A restore of this folder that an earlier run left half done is finished
  // first: a copy of a half-emptied folder is no backup.
  if (!finishInterruptedRestores(source)) {
    fail("The restore of '" + source + "' is finished at the next restart", ERROR_SHARING_VIOLATION);
  }
  const FolderFacts facts = folderFactsOf(source);
  const std::string backup = createBackupFolder(source);
  logger().printMessage("Copying folder '%s' to '%s' recursively", source.c_str(), backup.c_str());
  try {
    copyFolderContent(posixOf(source), posixOf(backup));
  } catch (const std::system_error& error) {
    logger().printLog(VaultUtilities::printableText(error.what()));
    discardBackupFolder(backup);
    fail("Failed to do recursive copy from '" + source + "\\*' to '" + backup + "\\'",
         platform::win_error_from_errno(error.code().value()));
  }
  folders.push_back(FolderBackupEntry{folder, backup, facts});
}

void BackupRestoreManager::BackupRegistryImpl(const std::string& hive, const std::string& folder) {
  const std::string::size_type slash = hive.find('\\');
  HKEY root = platform::registry_root(hive.substr(0, slash));
  if (!root || slash == std::string::npos || slash + 1 >= hive.size()) {
    fail("Invalid registry key '" + hive + "'", ERROR_INVALID_PARAMETER);
  }
  const std::string backup = createBackupFolder(withoutTrailingSlash(folder) + "\\registry");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, hive.substr(slash + 1).c_str(), 0, KEY_READ | Wow64Mode::currentMode, &key);
  if (rc != ERROR_SUCCESS) fail("Cannot open the registry key '" + hive + "'", rc);
  // Saved under a temporary name, flushed, then given its name durably.
  const std::string file = backup + "\\" + kRegistryFile;
  const std::string posixFile = posixOf(backup) + "/" + kRegistryFile;
  const std::string staging = platform::temporary_beside(posixFile);
  logger().printMessage("Saving registry key '%s' to '%s'", hive.c_str(), file.c_str());
  rc = RegSaveKeyA(key, staging.c_str(), nullptr);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    ::unlink(staging.c_str());
    fail("Failed to save the registry key '" + hive + "'", rc);
  }
  try {
    if (!platform::io::sync_path(staging) || !platform::rename_durably(staging, posixFile)) {
      failFromErrno("Failed to save the registry key '" + hive + "'");
    }
    syncFolder(parentOf(backup));
  } catch (...) {
    ::unlink(staging.c_str());
    discardBackupFolder(backup);
    throw;
  }
  registryBackup = file;
  registryHive = hive;
}

void BackupRestoreManager::BackupDatabaseImpl(const std::string& folder) {
  try {
    const std::string backup = createBackupFolder(folder);
    const std::string file = backup + "\\" + kDatabaseFile;
    const std::string posixFile = posixOf(backup) + "/" + kDatabaseFile;
    const std::string staging = platform::temporary_beside(posixFile);
    logger().printLog("Setting recovery to simple: no counterpart in this engine, skipped");
    logger().printLog("Shrinking transaction log: no counterpart in this engine, skipped");
    logger().printLog("Backing up database");
    std::vector<std::string> arguments = localInstance().connection;
    arguments.insert(arguments.end(), {"-Fc", "-f", staging, kVaultDatabase});
    try {
      runEngineProgram("pg_dump", arguments);
      if (!platform::io::sync_path(staging) || !platform::rename_durably(staging, posixFile)) {
        failFromErrno("Could not flush the database backup '" + file + "'");
      }
      syncFolder(parentOf(backup));
    } catch (...) {
      ::unlink(staging.c_str());
      discardBackupFolder(backup);
      throw;
    }
    // Recorded only once whole: a rollback never restores from a missing dump.
    databaseBackup = file;
    logger().printLog("Backing up database completed");
  } catch (const unexpected_error&) {
    logger().printLog("BackupDatabaseImpl : error");
    throw;
  } catch (const std::exception& error) {
    logger().printLog("BackupDatabaseImpl : error");
    fail(error.what(), unexpected_error::causeOf(error));
  }
}

void BackupRestoreManager::DeleteDatabaseImpl(const std::string& dataFolder) {
  try {
    DBConfigurator db;
    if (db.TellDatabaseTypeWithConnection() == 0) {
      Sql::Connection master(vaultMasterConnection());
      master.open();
      master.useTimeout(kSessionTimeout);
      Sql::Command(master, "DROP DATABASE IF EXISTS \"Vault\"", kSessionTimeout).executeNonQuery();
      Sql::Command(master, "DROP TABLESPACE IF EXISTS \"Vault\"", kSessionTimeout).executeNonQuery();
    }
    const std::string folder = withoutTrailingSlash(dataFolder);
    if (PathIsDirectoryA(folder.c_str())) {
      for (const char* name : {"Vault.ldf", "Vault.mdf"}) {
        const std::string file = folder + "\\" + name;
        if (exists(file) && !DeleteFileA(file.c_str())) fail("Cannot delete '" + file + "'", GetLastError());
      }
      // The tablespace folder the engine leaves empty after the drop.
      const std::string tablespace = folder + "\\" + kVaultDatabase;
      if (PathIsDirectoryA(tablespace.c_str()) && PathIsDirectoryEmptyA(tablespace.c_str())) {
        RemoveDirectoryA(tablespace.c_str());
      }
      if (PathIsDirectoryEmptyA(folder.c_str()) && !RemoveDirectoryA(folder.c_str())) {
        fail("Cannot remove '" + folder + "'", GetLastError());
      }
    }
  } catch (const unexpected_error&) {
    logger().printLog("DeleteDatabaseImpl : error");
    throw;
  } catch (const std::exception& error) {
    logger().printLog("DeleteDatabaseImpl : error");
    fail(error.what(), unexpected_error::causeOf(error));
  }
}

void BackupRestoreManager::deleteOnReboot(const std::string& path) {
  logger().printMessage("\tDelete on reboot '%s'.", path.c_str());
  if (!MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    fail("Cannot schedule the deletion of '" + path + "'", GetLastError());
  }
  rebootNeeded = true;
}

void BackupRestoreManager::moveOnReboot(const std::string& from, const std::string& to) {
  logger().printMessage("\tMove on reboot '%s' to '%s'.", from.c_str(), to.c_str());
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT)) {
    fail("Cannot schedule the move of '" + from + "'", GetLastError());
  }
  rebootNeeded = true;
}

bool BackupRestoreManager::cleanupFolder(const std::string& folder) {
  logger().printMessage("Cleaning up folder '%s'.", folder.c_str());
  bool all = true;
  bool removed = false;
  for (const Entry& entry : entriesOf(folder)) {
    const std::string path = folder + "\\" + entry.name;
    if (entry.folder) {
      if (!cleanupFolder(path)) {
        // Removed at restart after what it still holds, else its parent
        // could never go and the backup never move into place.
        deleteOnReboot(path);
        all = false;
        continue;
      }
      logger().printMessage("\tDeleting folder '%s'.", path.c_str());
      step("delete");
      if (!RemoveDirectoryA(path.c_str())) {
        logger().printMessage("RemoveDirectory '%s' failed with %u. Will delete on reboot.", path.c_str(),
                              static_cast<unsigned>(GetLastError()));
        deleteOnReboot(path);
        all = false;
      } else {
        removed = true;
      }
      continue;
    }
    logger().printMessage("\tDeleting file '%s'.", path.c_str());
    if (!SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL)) {
      logger().printMessage("\tSetFileAttributes '%s' failed with %u.", path.c_str(),
                            static_cast<unsigned>(GetLastError()));
    }
    step("delete");
    if (!DeleteFileA(path.c_str())) {
      logger().printMessage("\tDeleteFile '%s' failed with %u. Will delete on reboot.", path.c_str(),
                            static_cast<unsigned>(GetLastError()));
      deleteOnReboot(path);
      all = false;
    } else {
      removed = true;
    }
  }
  // Once per folder: the deletions are on disk before the plan moves on.
  if (removed) syncFolder(folder);
  return all;
}

void BackupRestoreManager::moveDirectory(const std::string& fromPath, const std::string& toPath) {
  const std::string from = withoutTrailingSlash(fromPath), to = withoutTrailingSlash(toPath);
  logger().printMessage("Move Directory '%s' to '%s'.", from.c_str(), to.c_str());
  bool fileByFile = false;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (exists(to)) {
    if (!PathIsDirectoryEmptyA(to.c_str())) {
      logger().printMessage("\tDirectory '%s' is not empty. Falling back to moving file by file...", to.c_str());
      fileByFile = true;
    } else {
      attributes = GetFileAttributesA(to.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        logger().printMessage("\tGetFileAttributes '%s' failed with %u. Will set attributes to NORMAL.", to.c_str(),
                              static_cast<unsigned>(GetLastError()));
        attributes = FILE_ATTRIBUTE_NORMAL;
      }
      step("delete");
      if (!RemoveDirectoryA(to.c_str())) {
        logger().printMessage("\tRemoveDirectory '%s' failed with %u. Falling back to moving file by file...",
                              to.c_str(), static_cast<unsigned>(GetLastError()));
        fileByFile = true;
      }
    }
  }
  if (!fileByFile) {
    const auto keepAttributes = [&](const std::string& path) {
      if (!SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_DIRECTORY)) {
        logger().printMessage("\tSetFileAttributes '%s' failed with %u. Ignoring...", path.c_str(),
                              static_cast<unsigned>(GetLastError()));
      }
    };
    step("move");
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      keepAttributes(to);
    } else {
      logger().printMessage("\tMoveFileEx '%s' to '%s' failed with %u. Will move on reboot.", from.c_str(),
                            to.c_str(), static_cast<unsigned>(GetLastError()));
      keepAttributes(from);
      moveOnReboot(from, to);
    }
    return;
  }
  if (!exists(to) && !CreateDirectoryA(to.c_str(), nullptr)) {
    logger().printMessage("\tCreateDirectory '%s' failed with %u. Aborting...", to.c_str(),
                          static_cast<unsigned>(GetLastError()));
    return;
  }
  for (const Entry& entry : entriesOf(from)) {
    const std::string source = from + "\\" + entry.name, target = to + "\\" + entry.name;
    if (entry.folder) {
      moveDirectory(source, target);
      continue;
    }
    logger().printMessage("\tMoving file '%s' to '%s'.", source.c_str(), target.c_str());
    step("move");
    if (!MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      logger().printMessage("\tMoveFileEx '%s' to '%s' failed with %u. Will move on reboot.", source.c_str(),
                            target.c_str(), static_cast<unsigned>(GetLastError()));
      moveOnReboot(source, target);
    }
  }
  logger().printMessage("Deleting source directory '%s' after move.", from.c_str());
  if (PathIsDirectoryEmptyA(from.c_str())) {
    step("delete");
    if (!RemoveDirectoryA(from.c_str())) {
      logger().printMessage("\tRemoveDirectory '%s' failed with %u. Will delete on reboot.", from.c_str(),
                            static_cast<unsigned>(GetLastError()));
      deleteOnReboot(from);
    }
  } else {
    logger().printMessage("\tDirectory '%s' is not empty. Will delete on reboot.", from.c_str());
    deleteOnReboot(from);
  }
}

void BackupRestoreManager::moveDirectoryAtReboot(const std::string& fromPath, const std::string& toPath,
                                                 const FolderFacts& facts) {
  const std::string from = withoutTrailingSlash(fromPath), to = withoutTrailingSlash(toPath);
  logger().printMessage("Move Directory '%s' to '%s' at reboot.", from.c_str(), to.c_str());
  if (exists(to)) deleteOnReboot(to);  // after the deletions of what it still holds
  DWORD attributes = GetFileAttributesA(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    logger().printMessage("\tGetFileAttributes '%s' failed with %u. Will set attributes to NORMAL.", to.c_str(),
                          static_cast<unsigned>(GetLastError()));
    attributes = FILE_ATTRIBUTE_NORMAL;
  }
  if (!SetFileAttributesA(from.c_str(), attributes & ~FILE_ATTRIBUTE_DIRECTORY)) {
    logger().printMessage("\tSetFileAttributes '%s' failed with %u. Ignoring...", from.c_str(),
                          static_cast<unsigned>(GetLastError()));
  }
  step("facts");
  applyFolderFacts(from, facts);  // the folder's own, once it is moved in
  moveOnReboot(from, to);
}

// The plan is on disk before the first change and goes only once the last
// change is: a run cut short anywhere is finished by the next one.
void BackupRestoreManager::restoreFolder(const FolderBackupEntry& entry) {
  RollbackPlan plan;
  plan.source = withoutTrailingSlash(entry.source);
  plan.backup = withoutTrailingSlash(entry.backup);
  plan.facts = entry.facts;
  if (const std::optional<RollbackPlan> pending = RollbackPlan::load(RollbackPlan::pathFor(plan.backup))) {
    // Only the restore of this folder is finished here.
    if (!platform::equal_nocase(pending->source, plan.source)) {
      fail("The restore plan '" + RollbackPlan::pathFor(plan.backup) + "' cannot be used: it restores '" +
               pending->source + "', not '" + plan.source + "'",
           ERROR_INVALID_DATA);
    }
    logger().printMessage("Finishing the interrupted restore of folder '%s' from '%s'", pending->source.c_str(),
                          pending->backup.c_str());
    carryOut(*pending);
    return;
  }
  logger().printMessage("Restoring folder '%s' from '%s'", entry.source.c_str(), entry.backup.c_str());
  // Nothing to put back: the live folder is left as it is.
  if (!PathIsDirectoryA(plan.backup.c_str())) {
    fail("The backup folder '" + plan.backup + "' is missing", ERROR_PATH_NOT_FOUND);
  }
  step("plan");
  plan.save();
  carryOut(plan);
}

bool BackupRestoreManager::carryOut(RollbackPlan plan) {
  if (plan.step == RollbackPlan::Step::Clean) {
    if (!cleanupFolder(plan.source)) {
      moveDirectoryAtReboot(plan.backup, plan.source, plan.facts);
      step("plan");
      plan.remove();  // the rest is the restart's, recorded durably
      return false;
    }
    plan.step = RollbackPlan::Step::Move;
    step("plan");
    plan.save();
  }
  // A backup no longer there was moved in by the run cut short.
  if (exists(plan.backup)) moveDirectory(plan.backup, plan.source);
  // The folder's own facts, on the folder or on the backup that becomes it at restart.
  const std::string restored = PathIsDirectoryA(plan.source.c_str()) ? plan.source : plan.backup;
  if (PathIsDirectoryA(restored.c_str())) {
    step("facts");
    applyFolderFacts(restored, plan.facts);
  }
  syncFolder(parentOf(plan.source));
  step("plan");
  plan.remove();
  return !exists(plan.backup);
}

bool BackupRestoreManager::finishInterruptedRestores(const std::string& source) {
  bool done = true;
  for (const std::string& path : RollbackPlan::pathsBeside(source)) {
    bool ours = false;
    for (const FolderBackupEntry& entry : folders) {
      ours = ours || platform::equal_nocase(RollbackPlan::pathFor(withoutTrailingSlash(entry.backup)), path);
    }
    if (ours) continue;  // restored in its turn
    const std::optional<RollbackPlan> plan = RollbackPlan::load(path);
    if (!plan || !platform::equal_nocase(plan->source, source)) continue;
    logger().printMessage("Finishing the interrupted restore of folder '%s' from '%s'", plan->source.c_str(),
                          plan->backup.c_str());
    done = carryOut(*plan) && done;
  }
  return done;
}

void BackupRestoreManager::removeBackupFile(std::string& file) {
  if (file.empty()) return;
  const std::string folder = parentOf(file);
  DeleteFileA(file.c_str());
  RemoveDirectoryA(folder.c_str());
  syncFolder(parentOf(folder));
  file.clear();
}

void BackupRestoreManager::restoreRegistry() {
  if (registryBackup.empty()) return;
  logger().printMessage("Restoring registry from '%s'", registryBackup.c_str());
  const std::string::size_type slash = registryHive.find('\\');
  const LONG rc = RegLoadKeyA(platform::registry_root(registryHive.substr(0, slash)), registryHive.substr(slash + 1).c_str(),
                              registryBackup.c_str());
  if (rc != ERROR_SUCCESS) fail("Failed to restore the registry from '" + registryBackup + "'", rc);
  removeBackupFile(registryBackup);
  registryHive.clear();
}

namespace {

// The databases a restore works with beside "Vault", named after its
// backup's folder ("~database-<GUID>"): the dump is loaded into the first,
// and "Vault" is kept under the second once replaced, until it is dropped.
const char kRestoringPrefix[] = "Vault-restore-";
const char kReplacedPrefix[] = "Vault-replaced-";
constexpr std::size_t kGuidLength = 36;
constexpr int kSwapRounds = 5;  // sessions that come back between the ending of the others and the swap
constexpr std::size_t kWordsKept = 2000;

std::string sqlName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A name as a statement of the engine's writes it, read back.
std::string unquotedName(const std::string& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
  std::string name;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    name += text[i];
    if (text[i] == '"') ++i;  // doubled
  }
  return name;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The statements of a script pg_restore wrote, without its comments and
// psql's own commands (from a backslash outside a quote to the line's end:
// "\connect", "\restrict"). Its strings are read with standard strings on,
// which the caller checks the script sets; a quote left open is refused.
std::vector<std::string> scriptStatements(const std::string& script) {
  std::vector<std::string> statements;
  std::string current;
  const auto push = [&] {
    const std::string::size_type first = current.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      statements.push_back(current.substr(first, current.find_last_not_of(" \t\r\n") - first + 1));
    }
    current.clear();
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if ((c == '-' && i + 1 < script.size() && script[i + 1] == '-') || c == '\\') {
      const std::string::size_type end = script.find('\n', i);
      i = end == std::string::npos ? script.size() : end;
      current += '\n';
    } else if (c == '\'' || c == '"') {
      std::string::size_type end = i + 1;
      for (;; ++end) {
        end = script.find(c, end);
        if (end == std::string::npos) throw std::runtime_error("a quote is left open");
        if (end + 1 < script.size() && script[end + 1] == c) {
          ++end;  // doubled: part of it
          continue;
        }
        break;
      }
      current.append(script, i, end + 1 - i);
      i = end;
    } else if (c == ';') {
      push();
    } else {
      current += c;
    }
  }
  push();
  return statements;
}

// What an engine program said, as a failure may show it: its own lines
// ("pg_restore: ..."), never the statement it quotes ("Command was:") nor
// the server's DETAIL, HINT or CONTEXT, which may quote the backup's
// values; a stored row's values dropped, and the password hidden before
// anything is cut.
std::string engineWords(const EngineRun& run, const std::string& password) {
  std::string said = run.errors;
  for (std::string::size_type at = 0; !password.empty() && (at = said.find(password, at)) != std::string::npos;) {
    said.replace(at, password.size(), "********");
  }
  std::string words;
  for (const std::string& line : linesOf(said)) {
    if (!startsWith(line, "pg_restore: ")) continue;
    words += (words.empty() ? "" : " ") + Sql::withoutRowValues(line);
  }
  platform::wipe_secret(said);
  if (words.size() > kWordsKept) words = "..." + words.substr(words.size() - kWordsKept);
  words += (words.empty() ? "" : " ") + std::string("(exit code ") + std::to_string(run.exitCode) + ")";
  return VaultUtilities::printableText(words);
}

// A dump's restore that leaves "Vault" as it was until the dump is loaded
// whole beside it: the database it is loaded into is made by the
// administrative role as the dump has it, the owner's login is tried on it,
// the administrative role makes what only a superuser may make (running
// none of the owner's code: nothing of the owner's is there yet, and event
// triggers come last), and the owner, logged in as that role, loads the
// rest. Then one transaction renames "Vault" away, the loaded database in,
// and gives it the database's own entries as the dump has them (its
// settings, connection limit, comment, grants and labels): a kill before
// its commit leaves "Vault" as it was, after it the restored one. The one
// replaced is dropped last.
class DatabaseRestore {
 public:
  explicit DatabaseRestore(const std::string& backup)
      : backup_(backup), dump_(posixOf(backup)), master_(vaultMasterConnection()) {
    const std::string folder = parentOf(backup);
    const std::string id = folder.size() > kGuidLength ? folder.substr(folder.size() - kGuidLength) : folder;
    restoring_ = kRestoringPrefix + id;
    replaced_ = kReplacedPrefix + id;
  }
  ~DatabaseRestore() { platform::wipe_secret(password_); }
  DatabaseRestore(const DatabaseRestore&) = delete;
  DatabaseRestore& operator=(const DatabaseRestore&) = delete;

  void run() {
    step("database list");
    readBackup();
    try {
      master_.open();
      master_.useTimeout(kSessionTimeout);
      // An earlier run of this backup that was cut once it had put the
      // restored database in place: only the drop is left.
      if (exists(replaced_)) {
        dropReplaced();
        return;
      }
    } catch (const std::exception& error) {
      failAt("the administrative role's session", error.what());
    }
    step("database create");
    try {
      execute("DROP DATABASE IF EXISTS " + sqlName(restoring_) + " WITH (FORCE)");  // an earlier try's
      execute("CREATE DATABASE " + sqlName(restoring_) + " " + createOptions_);
      execute("ALTER DATABASE " + sqlName(restoring_) + " OWNER TO " + sqlName(owner_));
    } catch (const std::exception& error) {
      failAt("making the database '" + restoring_ + "'", error.what());
    }
    step("database login");
    try {
      Sql::Connection login(std::string("Data Source=.\\") + kVaultInstance +
                            ";Initial Catalog=" + Sql::connectionStringValue(restoring_) + ";");
      login.open();
    } catch (const std::exception& error) {
      failAt("the login of the owner '" + owner_ + "'", error.what() + ownersSettings());
    }
    if (!before_.empty()) {
      step("database superuser objects");
      const std::string words = restoreAs("", before_, {});
      if (!words.empty()) failAt("the administrative role's restore of the extensions", words);
    }
    step("database load");
    const std::string words = restoreAs(owner_, owners_, {"--no-owner"});
    if (!words.empty()) failAt("the owner's load", words + ownersSettings());
    step("database event trigger functions");
    try {
      giveEventTriggerFunctionsAway();
    } catch (const std::exception& error) {
      failAt("giving the event trigger functions to the administrative role", error.what());
    }
    step("database quiet function");
    try {
      letOwnerQuietItsSessions(master_, std::string(".\\") + kVaultInstance, restoring_, owner_);
    } catch (const std::exception& error) {
      failAt("making the owner's way to quiet its sessions", error.what());
    }
    if (!after_.empty()) {
      step("database superuser objects");
      const std::string after = restoreAs("", after_, {});
      if (!after.empty()) failAt("the administrative role's restore of the publications and event triggers", after);
    }
    step("database swap");
    swap();
    step("database drop");
    dropReplaced();
  }

 private:
  // The dump's entries, split among the steps, and what makes the database itself.
  void readBackup() {
    const auto listed = [&](std::vector<std::string> arguments, const char* what) {
      arguments.push_back(dump_);
      EngineRun run;
      try {
        run = runEngineProgramCaptured("pg_restore", arguments, dump_);
      } catch (const std::exception& error) {
        failAt(what, error.what());
      }
      if (run.exitCode != 0) failAt(what, engineWords(run, ""));
      return run.output;
    };
    const std::string entries = listed({"-l"}, "listing the backup");
    before_ = entriesOfKinds(entries, kSuperuserBefore);
    after_ = entriesOfKinds(entries, kSuperuserAfter);
    // The database's own entries, which pg_restore lists with --create
    // only, as statements that name "Vault".
    const std::string own = entriesOfKinds(listed({"-l", "--create"}, "listing the backup"), kDatabaseEntries);
    const std::string list = writeList(own);
    std::string script;
    try {
      script = listed({"--create", "-L", list, "-f", "-"}, "reading the database's own entries");
    } catch (...) {
      ::unlink(list.c_str());
      throw;
    }
    ::unlink(list.c_str());
    const std::string vault = sqlName(kVaultDatabase);
    bool standardStrings = false;
    std::vector<std::string> statements;
    try {
      statements = scriptStatements(script);
    } catch (const std::exception& error) {
      failAt("reading the database's own entries", error.what());
    }
    for (const std::string& statement : statements) {
      if (statement == "SET standard_conforming_strings = on") standardStrings = true;
      // A grant of another grantor than the owner comes between SET and
      // RESET SESSION AUTHORIZATION, which run no code of that role's.
      const bool grantor =
          startsWith(statement, "SET SESSION AUTHORIZATION ") || statement == "RESET SESSION AUTHORIZATION";
      if (!grantor && (startsWith(statement, "SET ") || startsWith(statement, "SELECT pg_catalog.set_config("))) {
        continue;  // the script's own session settings
      }
      if (startsWith(statement, "CREATE DATABASE " + vault + " ")) {
        createOptions_ = statement.substr(vault.size() + 17);
      } else if (startsWith(statement, "ALTER DATABASE " + vault + " OWNER TO ")) {
        owner_ = unquotedName(statement.substr(vault.size() + 25));
      } else if (startsWith(statement, "ALTER DATABASE " + vault + " ") ||
                 startsWith(statement, "COMMENT ON DATABASE " + vault + " ") || startsWith(statement, "GRANT ") ||
                 startsWith(statement, "REVOKE ") || startsWith(statement, "ALTER ROLE ") ||
                 startsWith(statement, "SECURITY LABEL ") || grantor) {
        properties_.push_back(statement);
      } else {
        failAt("reading the database's own entries", "a statement of the backup is not understood");
      }
    }
    if (!standardStrings || createOptions_.empty() || owner_.empty()) {
      failAt("reading the database's own entries", "the backup does not make the database as expected");
    }
    owners_ = ownersEntries(entries, owner_);
    password_ = vaultDatabasePassword(owner_);
  }

  // Writes a list of entries for pg_restore -L beside the dump: its path.
  std::string writeList(const std::string& entries) {
    const std::string list = dump_ + ".list";  // in the backup's owner-only folder
    if (!platform::replace_file(list, entries, 0600)) {
      failAt("writing '" + list + "'", std::strerror(errno));
    }
    return list;
  }

  // Restores the listed entries into the database being loaded, as `role`
  // (the administrative role where empty): empty, or what went wrong.
  std::string restoreAs(const std::string& role, const std::string& entries, const std::vector<std::string>& options) {
    const std::string list = writeList(entries);
    std::vector<std::string> arguments = localInstance(role).connection;
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"--exit-on-error", "-L", list, "-d", restoring_, dump_});
    EngineRun run;
    try {
      run = runEngineProgramCaptured("pg_restore", arguments, dump_, role.empty() ? "" : password_);
    } catch (const std::exception& error) {
      ::unlink(list.c_str());
      return VaultUtilities::printableText(error.what());
    }
    ::unlink(list.c_str());
    return run.exitCode == 0 ? std::string() : engineWords(run, password_);
  }

  // An event trigger runs its function with the rights of whoever runs the
  // statement that fires it, a superuser included: the functions that can
  // serve one (those returning event_trigger), which the owner's load made
  // the owner's, go to the administrative role before any event trigger is
  // made, so that none fires while they go.
  void giveEventTriggerFunctionsAway() {
    const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
    if (!record) throw std::runtime_error("Instance 'VUVADE_DE' is not installed");
    Sql::Connection session(std::string("Data Source=.\\") + kVaultInstance +
                            ";User ID=" + Sql::connectionStringValue(record->administrativeRole) +
                            ";Initial Catalog=" + Sql::connectionStringValue(restoring_) + ";");
    session.open();
    session.useTimeout(kSessionTimeout);
    // Every name the statements are built from written in full.
    Sql::Command(session, "SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false)", kSessionTimeout)
        .executeNonQuery();
    Sql::Command functions(session,
                           "SELECT pg_catalog.format('ALTER FUNCTION %s OWNER TO %I', p.oid::pg_catalog.regprocedure, "
                           "CURRENT_USER) FROM pg_catalog.pg_proc p WHERE p.prorettype "
                           "OPERATOR(pg_catalog.=) 'pg_catalog.event_trigger'::pg_catalog.regtype AND p.proowner "
                           "OPERATOR(pg_catalog.<>) (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname "
                           "OPERATOR(pg_catalog.=) CURRENT_USER)",
                           kSessionTimeout);
    std::vector<std::string> statements;
    Sql::Reader reader = functions.executeReader();
    while (reader.read()) statements.push_back(reader.getString(0));
    for (const std::string& statement : statements) {
      Sql::Command(session, statement, kSessionTimeout).executeNonQuery();
    }
  }

  // One transaction: "Vault" renamed away (where there is one), the loaded
  // database renamed in, and the database's own entries given to it.
  void swap() {
    std::string text = "BEGIN;\n";
    std::string words;
    try {
      if (exists(kVaultDatabase)) {
        text += "ALTER DATABASE " + sqlName(kVaultDatabase) + " RENAME TO " + sqlName(replaced_) + ";\n";
      }
      text += "ALTER DATABASE " + sqlName(restoring_) + " RENAME TO " + sqlName(kVaultDatabase) + ";\n";
      for (const std::string& statement : properties_) text += statement + ";\n";
      text += "COMMIT;";
      for (int round = 0; round < kSwapRounds; ++round) {
        endSessions();
        try {
          execute(text);
          return;
        } catch (const Sql::Error& error) {
          words = error.what();
          if (error.number() != "55006") break;  // not a session that came back
        }
      }
    } catch (const std::exception& error) {
      words = error.what();
    }
    // What stands tells whether it committed (the link may have been lost while its end was awaited).
    bool committed = false;
    try {
      if (!master_.isOpen()) master_.open();
      committed = !exists(restoring_) && exists(kVaultDatabase);
    } catch (const std::exception& error) {
      fail("The vault database may not have been restored: the swap of \"Vault\" for the database loaded from '" +
               backup_ + "' failed, and what stands cannot be read: " + VaultUtilities::printableText(words) + "; " +
               VaultUtilities::printableText(error.what()),
           ERROR_INVALID_FUNCTION);
    }
    if (!committed) failAt("the swap of \"Vault\" for the database loaded", words);
  }

  // The database replaced: none of its entries stops its drop.
  void dropReplaced() {
    try {
      if (!exists(replaced_)) return;
      execute("ALTER DATABASE " + sqlName(replaced_) + " IS_TEMPLATE false");
      execute("DROP DATABASE " + sqlName(replaced_) + " WITH (FORCE)");
    } catch (const std::exception& error) {
      // "Vault" is restored whole; what is left is named.
      logger().printLog("RestoreDatabase : the database replaced, '" + replaced_ +
                        "', could not be dropped: " + VaultUtilities::printableText(error.what()));
    }
  }

  // Drops what this restore made, and raises the failure: "Vault" is as it was.
  [[noreturn]] void failAt(const std::string& what, const std::string& words) {
    try {
      if (master_.isOpen()) execute("DROP DATABASE IF EXISTS " + sqlName(restoring_) + " WITH (FORCE)");
    } catch (const std::exception& error) {
      logger().printLog("RestoreDatabase : the database '" + restoring_ +
                        "' could not be dropped: " + VaultUtilities::printableText(error.what()));
    }
    fail("The vault database was not restored: " + what + " failed: " + VaultUtilities::printableText(words) +
             ". \"Vault\" was left as it was; the backup is '" + backup_ + "'",
         ERROR_INVALID_FUNCTION);
  }

  // The owner's own settings that stop its sessions or its load, for a
  // failure of its login or load; empty where none is set.
  std::string ownersSettings() {
    static const char* const kStopping[] = {
        "local_preload_libraries=", "session_preload_libraries=", "default_transaction_read_only="};
    std::string found;
    try {
      Sql::Command limit(master_,
                         "SELECT r.rolconnlimit::pg_catalog.text FROM pg_catalog.pg_roles r "
                         "WHERE r.rolname OPERATOR(pg_catalog.=) $1",
                         kSessionTimeout);
      limit.addParameter(owner_);
      if (limit.executeScalar().value_or("") == "0") found += "; the role '" + owner_ + "' has CONNECTION LIMIT 0";
      Sql::Command settings(master_,
                            "SELECT pg_catalog.unnest(s.setconfig) FROM pg_catalog.pg_db_role_setting s, "
                            "pg_catalog.pg_roles r WHERE r.oid OPERATOR(pg_catalog.=) s.setrole AND r.rolname "
                            "OPERATOR(pg_catalog.=) $1 AND s.setdatabase OPERATOR(pg_catalog.=) 0::pg_catalog.oid",
                            kSessionTimeout);
      settings.addParameter(owner_);
      Sql::Reader reader = settings.executeReader();
      while (reader.read()) {
        const std::string setting = reader.getString(0);
        for (const char* stopping : kStopping) {
          if (startsWith(setting, stopping))
            found += "; the role '" + owner_ + "' sets " + setting + " for its sessions";
        }
      }
    } catch (const std::exception& error) {
      logger().printLog("RestoreDatabase : the owner's settings could not be read: " +
                        VaultUtilities::printableText(error.what()));
    }
    return found;
  }

  bool exists(const std::string& database) {
    Sql::Command look(master_,
                      "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) $1",
                      kSessionTimeout);
    look.addParameter(database);
    return look.executeScalar().value_or("0") != "0";
  }

  void execute(const std::string& text) { Sql::Command(master_, text, kSessionTimeout).executeNonQuery(); }

  // Ends the sessions of "Vault"; those that come back while the others are ended are ended too.
  void endSessions() {
    for (int round = 0; round < 10; ++round) {
      Sql::Command kill(
          master_,
          "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid)) FROM pg_catalog.pg_stat_activity "
          "WHERE datname OPERATOR(pg_catalog.=) $1 AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
          kSessionTimeout);
      kill.addParameter(std::string(kVaultDatabase));
      if (kill.executeScalar().value_or("0") == "0") break;
    }
  }

  std::string backup_;  // the dump (Windows path)
  std::string dump_;    // its POSIX path
  std::string restoring_;
  std::string replaced_;
  std::string owner_;
  std::string password_;
  std::string createOptions_;            // of the dump's CREATE DATABASE, after the name
  std::vector<std::string> properties_;  // the database's own entries but its making
  std::string before_, owners_, after_;  // the listing's entries for each step
  Sql::Connection master_;
};

}  // namespace

void BackupRestoreManager::restoreDatabase() {
  if (databaseBackup.empty()) return;
  logger().printMessage("Restoring database from '%s'", databaseBackup.c_str());
  DatabaseRestore(databaseBackup).run();
  removeBackupFile(databaseBackup);
}

void BackupRestoreManager::RestoreAll() {
  if (folders.empty()) logger().printLog("Restoring folders: no folders backed up");
  logger().printLog("Restoring backed up folders");
  const auto guarded = [](const std::string& unknown, const std::function<void()>& step) {
    try {
      step();
    } catch (const unexpected_error&) {
      // its text is in the error list already
    } catch (const std::exception& error) {
      g_DLLErrors.append(error.what());
    } catch (...) {
      g_DLLErrors.append(unknown);
    }
  };
  // A restore of the configuration folder cut short in an earlier run: no
  // backup list in memory names it, its plan beside the folder does.
  const std::string configuration = configurationFolder();
  if (!configuration.empty()) {
    guarded("Fatal error during installation while restoring folder '" + configuration + "'",
            [&] { finishInterruptedRestores(configuration); });
  }
  for (const FolderBackupEntry& entry : folders) {
    guarded("Fatal error during installation while restoring folder '" + entry.source + "'",
            [&] { restoreFolder(entry); });
  }
  folders.clear();
  guarded("Fatal error during installation while restoring registry", [&] { restoreRegistry(); });
  guarded("Fatal error during installation while restoring database", [&] { restoreDatabase(); });
}

void BackupRestoreManager::CommitInstallationImpl(bool deleteBackup) {
  if (deleteBackup) {
    for (const FolderBackupEntry& entry : folders) {
      logger().printMessage("Committing folder '%s'", entry.source.c_str());
      logger().printMessage("Removing folder '%s' recursively", entry.backup.c_str());
      if (const int rc = deleteFolderTree(entry.backup)) fail("Failed to delete '" + entry.backup + "'", rc);
      syncFolder(parentOf(withoutTrailingSlash(entry.backup)));
    }
    folders.clear();
    removeBackupFile(registryBackup);
    removeBackupFile(databaseBackup);
  } else {
    for (const FolderBackupEntry& entry : folders) logger().printMessage("Keeping folder '%s'", entry.source.c_str());
    folders.clear();
    if (!registryBackup.empty()) logger().printMessage("Keeping registry backup '%s'", registryBackup.c_str());
    if (!databaseBackup.empty()) logger().printMessage("Keeping database backup '%s'", databaseBackup.c_str());
    registryBackup.clear();
    databaseBackup.clear();
  }
  registryHive.clear();
}

}  // namespace Corvell

using namespace Corvell;

namespace {

// The transaction family's frame; a failure never answers 0, whatever the
// last error held when it was caught.
int transaction(const std::string& entryLine, const std::string& unknownFailure, const std::function<int()>& body) {
  const int result = runExport(transactionExport(entryLine, unknownFailure), body);
  return result == 0 && !g_DLLErrors.empty() ? -1 : result;
}

BackupRestoreManager& manager() { return BackupRestoreManager::instance(); }

}  // namespace

extern "C" {

int BackupFolder(const char* folder) {
  const std::string path = folder ? folder : "";
  const std::string entryLine = "Backing up folder '" + VaultUtilities::printableText(path) + "'";
  return transaction(entryLine, "Fatal error during installation folder backup", [&] {
    manager().BackupFolderImpl(path);
    return 0;
  });
}

int BackupConfigurationFolder() {
  return transaction("Backing up vault configuration folder", "Fatal error during installation folder backup", [] {
    const std::string folder = readConfigString(kLogicalsKey, "QO_CONF", "BackupConfigurationFolder");
    return BackupFolder(folder.c_str());
  });
}

int BackupRegistry(const char* hive, const char* folder) {
  return transaction("Backing up registry settings", "Fatal error during registry backup", [&] {
    manager().BackupRegistryImpl(hive ? hive : "", folder ? folder : "");
    return 0;
  });
}

int BackupDatabase() {
  return transaction("Backing up vault database", "Fatal error during database backup", [] {
    const std::string root = readConfigString(kVaultConfigKey, "ServerRootDirectory", "BackupDatabase");
    manager().BackupDatabaseImpl(withoutTrailingSlash(root) + "\\database");
    return 0;
  });
}

int DeleteDatabase() {
  return transaction("Deleting the vault database", "Fatal error during database deletion", [] {
    const std::string root = readConfigString(kVaultConfigKey, "ServerRootDirectory", "DeleteDatabase");
    manager().DeleteDatabaseImpl(withoutTrailingSlash(root) + "\\database");
    return 0;
  });
}

int CommitInstallation(bool deleteBackup) {
  return transaction("CommitInstallation ->", "Fatal error during committing installation", [&] {
    manager().CommitInstallationImpl(deleteBackup);
    logger().printLog("CommitInstallation <-");
    return 0;
  });
}

int RollbackInstallation() {
  return runExport(transactionExport("Rolling back vault installation", "Fatal error during installation restore"),
                   [] {
                     manager().RestoreAll();
                     if (manager().rebootNeeded) return -2;
                     return g_DLLErrors.empty() ? 0 : -1;
                   });
}

}  // extern "C"
