#include "installer/backup_restore_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "installer/unexpected_error.h"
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
// arguments, which every account may read, in a file or in a log.
HANDLE startEngineProgram(const std::vector<std::string>& argv, const std::string& password) {
  if (password.empty()) return platform::start_process(argv);
  static const std::string kPasswordVariable = "PGPASSWORD=";
  std::string environment;
  for (char** variable = environ; *variable; ++variable) {
    if (std::strncmp(*variable, kPasswordVariable.c_str(), kPasswordVariable.size()) != 0) {
      environment.append(*variable).push_back('\0');
    }
  }
  environment.append(kPasswordVariable).append(password).push_back('\0');
  environment.push_back('\0');
  std::string line = platform::join_command_line(argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  const BOOL made =
      CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, &environment[0], nullptr, &startup, &started);
  const DWORD error = GetLastError();
  platform::wipe_secret(environment);
  if (!made) {
    SetLastError(error);
    return nullptr;
  }
  CloseHandle(started.hThread);
  return started.hProcess;
}

// Runs an engine program, killed when it outlasts "DbBRTimeOut".
void runEngineProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& password = "") {
  std::vector<std::string> argv = {engineProgramDirectory() + "/" + program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  logger().printMessage("Running the process : '%s'", argv.front().c_str());
  HANDLE process = startEngineProgram(argv, password);
  if (!process) fail("Could not launch process " + argv.front(), GetLastError());
  const unsigned seconds = backupTimeout();
  const DWORD waited = WaitForSingleObject(process, seconds * 1000u);
  DWORD exitCode = 0;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    fail(program + " did not finish within " + std::to_string(seconds) + " seconds", ERROR_TIMEOUT);
  }
  GetExitCodeProcess(process, &exitCode);
  CloseHandle(process);
  if (exitCode != 0) fail(program + " failed with exit code " + std::to_string(exitCode), ERROR_INVALID_FUNCTION);
}

// The lines of a backup's listing (pg_restore -l) that make the database
// itself: "<id>; <catalog> <oid> <kind> <schema> <name> <owner>", where the
// kind and what follows start as one of these.
constexpr const char* kDatabaseEntries[] = {"DATABASE - ", "DATABASE PROPERTIES - ", "COMMENT - DATABASE ",
                                            "ACL - DATABASE ", "SECURITY LABEL - DATABASE "};

std::string databaseEntries(const std::string& listing) {
  std::string kept;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    std::size_t at = line.find("; ");
    if (line.empty() || line[0] == ';' || at == std::string::npos) continue;
    for (int field = 0; field < 2 && at != std::string::npos; ++field) at = line.find(' ', at + 2);
    if (at == std::string::npos) continue;
    for (const char* kind : kDatabaseEntries) {
      if (line.compare(at + 1, std::strlen(kind), kind) == 0) {
        kept += line + "\n";
        break;
      }
    }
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

void BackupRestoreManager::restoreDatabase() {
  if (databaseBackup.empty()) return;
  logger().printMessage("Restoring database from '%s'", databaseBackup.c_str());
  try {
    // Sessions that come back while the others are ended are ended too.
    Sql::Connection master(vaultMasterConnection());
    master.open();
    master.useTimeout(kSessionTimeout);
    for (int round = 0; round < 10; ++round) {
      Sql::Command kill(
          master,
          "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid)) FROM pg_catalog.pg_stat_activity "
          "WHERE datname OPERATOR(pg_catalog.=) $1 AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
          kSessionTimeout);
      kill.addParameter(std::string(kVaultDatabase));
      if (kill.executeScalar().value_or("0") == "0") break;
    }
  } catch (const std::exception& error) {
    logger().printLog(
        "RestoreDatabase : error while trying to kill DB connections -- attempting to continue with restore");
    logger().printLog(VaultUtilities::printableText(error.what()));
  }
  const std::string dump = posixOf(databaseBackup);
  // The administrative role makes the database again as the dump has it
  // (its owner, settings, comment and grants) and puts nothing in it: its
  // contents would run the owner's code as they load (a CHECK, a domain's
  // CHECK, a generated column, a partition key).
  const std::string list = dump + ".list";  // in the backup's owner-only folder
  std::string listed;
  if (platform::run_program({engineProgramDirectory() + "/pg_restore", "-l", dump}, "", &listed) != 0) {
    fail("pg_restore could not list the database backup '" + databaseBackup + "'", ERROR_INVALID_DATA);
  }
  if (!platform::replace_file(list, databaseEntries(listed), 0600)) failFromErrno("Could not write '" + list + "'");
  std::vector<std::string> arguments = localInstance().connection;
  arguments.insert(arguments.end(),
                   {"--clean", "--create", "--if-exists", "--exit-on-error", "-L", list, "-d", "postgres", dump});
  try {
    runEngineProgram("pg_restore", arguments);
  } catch (...) {
    ::unlink(list.c_str());
    throw;
  }
  ::unlink(list.c_str());
  // The contents are loaded by the owner, logged in as that role, so that
  // whatever of its code the load runs has the owner's rights alone; what
  // is made is the owner's.
  const std::string owner = Sql::databaseOwner(std::string(".\\") + kVaultInstance, kVaultDatabase);
  std::string password = vaultDatabasePassword(owner);
  arguments = localInstance(owner).connection;
  arguments.insert(arguments.end(), {"--no-owner", "--exit-on-error", "-d", kVaultDatabase, dump});
  try {
    runEngineProgram("pg_restore", arguments, password);
  } catch (...) {
    platform::wipe_secret(password);
    throw;
  }
  platform::wipe_secret(password);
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
