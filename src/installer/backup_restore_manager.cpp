#include "installer/backup_restore_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/guid_gen.h"
#include "foundation/printable_text.h"
#include "installer/backup_proof.h"
#include "installer/backup_support.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/database_restore.h"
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
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/find_files.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/remove_tree.h"
#include "platform/root_only_path.h"
#include "platform/unique_fd.h"

namespace Corvell {

// What the backups and their restores share.
using namespace backup;

namespace {

const char kRegistryFile[] = "regbackup.reg";
const char kDatabaseFile[] = "database.bak";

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
  if (search == INVALID_HANDLE_VALUE) {
    // A folder emptied or refilled from a listing cut short keeps or loses what it left out.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) fail("Cannot list '" + folder + "'", error);
    return entries;
  }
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
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) fail("Cannot list '" + folder + "'", error);
  return entries;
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

// Removes the folder a backup made, by its identity: another folder that
// another account put at its name is left as it is. 0 or a Windows error.
int removeMadeFolder(const MadeFolder& made) {
  if (!made.known()) return 0;
  const int error = platform::remove_tree(made.place, &made.id);
  return error == 0 ? 0 : static_cast<int>(platform::win_error_from_errno(error));
}

// Removes a backup folder a failed backup leaves.
void discardBackupFolder(const MadeFolder& made) {
  const DWORD failure = GetLastError();
  removeMadeFolder(made);
  SetLastError(failure);
}

// Refuses a folder's restore whose backup folder is not the one made:
// what is moved over the live folder must be what the backup put there.
void proveBackupFolder(const RollbackPlan& plan) {
  if (!plan.made.known()) return;  // an older build's plan, which holds no identity
  try {
    const platform::UniqueFd folder(reopenFolder(plan.made, plan.backup));
  } catch (const std::runtime_error& refused) {
    fail(std::string(refused.what()) + ". Nothing was moved over the folder '" + plan.source + "'",
         ERROR_ACCESS_DENIED);
  }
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

void BackupRestoreManager::setTimeoutSource(unsigned (*source)()) { backup::setTimeoutSource(source); }

void BackupRestoreManager::setStepHook(const std::function<void(const char* step)>& hook) { backup::setStepHook(hook); }

BackupRestoreManager& BackupRestoreManager::instance() {
  static BackupRestoreManager manager;
  return manager;
}

std::string BackupRestoreManager::createBackupFolder(const std::string& path, MadeFolder& made, int& folder) {
  const std::string source = withoutTrailingSlash(path);
  const std::string::size_type slash = source.find_last_of('\\');
  const std::string parent = slash == std::string::npos ? std::string() : source.substr(0, slash);
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const std::string backup = parent + "\\~" + name + "-" + GUIDGen::getGUID();
  // Owner-only from its first moment, whatever the umask, and kept by its
  // identity: what is in it is moved over the live folders and loaded into
  // the registry and the database on rollback. It is filled through the
  // descriptor, so it gets nothing meant for another folder at its name.
  std::string posix;
  folder = -1;
  made = MadeFolder();
  if (platform::to_posix_path(backup, posix) && (folder = makeFolder(posix, made)) >= 0) {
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
  MadeFolder made;
  int made_fd = -1;
  const std::string backup = createBackupFolder(source, made, made_fd);
  const platform::UniqueFd held(made_fd);
  logger().printMessage("Copying folder '%s' to '%s' recursively", source.c_str(), backup.c_str());
  try {
    if (held.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot make '" + backup + "'");
    copyFolderContent(posixOf(source), heldFolder(held.get()));
  } catch (const std::system_error& error) {
    logger().printLog(VaultUtilities::printableText(error.what()));
    discardBackupFolder(made);
    fail("Failed to do recursive copy from '" + source + "\\*' to '" + backup + "\\'",
         platform::win_error_from_errno(error.code().value()));
  }
  folders.push_back(FolderBackupEntry{folder, backup, facts, made});
}

void BackupRestoreManager::BackupRegistryImpl(const std::string& hive, const std::string& folder) {
  const std::string::size_type slash = hive.find('\\');
  HKEY root = platform::registry_root(hive.substr(0, slash));
  if (!root || slash == std::string::npos || slash + 1 >= hive.size()) {
    fail("Invalid registry key '" + hive + "'", ERROR_INVALID_PARAMETER);
  }
  MadeFolder made;
  int made_fd = -1;
  const std::string backup = createBackupFolder(withoutTrailingSlash(folder) + "\\registry", made, made_fd);
  const platform::UniqueFd held(made_fd);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, hive.substr(slash + 1).c_str(), 0, KEY_READ | Wow64Mode::currentMode, &key);
  if (rc != ERROR_SUCCESS) fail("Cannot open the registry key '" + hive + "'", rc);
  RegCloseKey(key);
  const std::string file = backup + "\\" + kRegistryFile;
  logger().printMessage("Saving registry key '%s' to '%s'", hive.c_str(), file.c_str());
  std::string text;
  rc = platform::export_registry_text(hive, text);
  if (rc != ERROR_SUCCESS) {
    discardBackupFolder(made);
    fail("Failed to save the registry key '" + hive + "'", rc);
  }
  // Written whole and flushed into the folder made, then recorded as written.
  MadeFile saved;
  try {
    if (held.get() < 0 || !platform::replace_file(heldFolder(held.get()) + "/" + kRegistryFile, text, 0600)) {
      failFromErrno("Failed to save the registry key '" + hive + "'");
    }
    const platform::UniqueFd written(::openat(held.get(), kRegistryFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (written.get() < 0) failFromErrno("Failed to save the registry key '" + hive + "'");
    saved = recordFile(made, kRegistryFile, written.get());
    syncFolder(parentOf(backup));
  } catch (const unexpected_error&) {
    discardBackupFolder(made);
    throw;
  } catch (const std::exception& error) {
    discardBackupFolder(made);
    fail("Failed to save the registry key '" + hive + "': " + error.what(), unexpected_error::causeOf(error));
  }
  registryBackup = file;
  registryMade = saved;
  registryHive = hive;
}

void BackupRestoreManager::BackupDatabaseImpl(const std::string& folder) {
  try {
    MadeFolder made;
    int made_fd = -1;
    const std::string backup = createBackupFolder(folder, made, made_fd);
    const platform::UniqueFd held(made_fd);
    const std::string file = backup + "\\" + kDatabaseFile;
    // The dump goes into the folder made, through its descriptor, as the
    // tool's standard output: it lands nowhere else, whatever the name
    // leads to meanwhile.
    const std::string posixFile = heldFolder(held.get()) + "/" + kDatabaseFile;
    const std::string staging = platform::temporary_beside(posixFile);
    logger().printLog("Setting recovery to simple: no counterpart in this engine, skipped");
    logger().printLog("Shrinking transaction log: no counterpart in this engine, skipped");
    logger().printLog("Backing up database");
    std::vector<std::string> arguments = localInstance().connection;
    arguments.insert(arguments.end(), {"-Fc", kVaultDatabase});
    MadeFile dumped;
    try {
      if (held.get() < 0) failFromErrno("Could not make the backup folder '" + backup + "'");
      const platform::UniqueFd output(
          platform::io::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (output.get() < 0) failFromErrno("Could not make the database backup '" + file + "'");
      runEngineProgram("pg_dump", arguments, "", output.get());
      if (platform::io::fsync(output.get()) != 0 || !platform::rename_durably(staging, posixFile)) {
        failFromErrno("Could not flush the database backup '" + file + "'");
      }
      dumped = recordFile(made, kDatabaseFile, output.get());
      syncFolder(parentOf(backup));
    } catch (...) {
      ::unlink(staging.c_str());
      discardBackupFolder(made);
      throw;
    }
    // Recorded only once whole: a rollback never restores from a missing dump.
    databaseBackup = file;
    databaseMade = dumped;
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
      // What restores cut short left beside it, in the same tablespace.
      dropRestoreLeftovers(master);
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

bool BackupRestoreManager::moveDirectory(const std::string& fromPath, const std::string& toPath) {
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
    return true;
  }
  if (!exists(to) && !CreateDirectoryA(to.c_str(), nullptr)) {
    logger().printMessage("\tCreateDirectory '%s' failed with %u. Aborting...", to.c_str(),
                          static_cast<unsigned>(GetLastError()));
    return false;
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
  return false;
}

void BackupRestoreManager::moveDirectoryAtReboot(const std::string& fromPath, const std::string& toPath,
                                                 const FolderFacts& facts, const platform::FileId* made) {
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
  applyFolderFacts(from, facts, made);  // the folder's own, once it is moved in
  moveOnReboot(from, to);
}

// The plan is on disk before the first change and goes only once the last
// change is: a run cut short anywhere is finished by the next one.
void BackupRestoreManager::restoreFolder(const FolderBackupEntry& entry) {
  RollbackPlan plan;
  plan.source = withoutTrailingSlash(entry.source);
  plan.backup = withoutTrailingSlash(entry.backup);
  plan.facts = entry.facts;
  plan.made = entry.made;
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
  proveBackupFolder(plan);
  step("plan");
  plan.save();
  carryOut(plan);
}

bool BackupRestoreManager::carryOut(RollbackPlan plan) {
  const platform::FileId* made = plan.made.known() ? &plan.made.id : nullptr;
  if (plan.step == RollbackPlan::Step::Clean) {
    proveBackupFolder(plan);
    if (!cleanupFolder(plan.source)) {
      moveDirectoryAtReboot(plan.backup, plan.source, plan.facts, made);
      step("plan");
      plan.remove();  // the rest is the restart's, recorded durably
      return false;
    }
    plan.step = RollbackPlan::Step::Move;
    step("plan");
    plan.save();
  }
  // A backup no longer there was moved in by the run cut short.
  bool whole = false;
  if (exists(plan.backup)) {
    proveBackupFolder(plan);
    whole = moveDirectory(plan.backup, plan.source);
  }
  // The folder's own facts, on the folder or on the backup that becomes it
  // at restart: once this run moved the backup in whole, only on that folder.
  const std::string restored = PathIsDirectoryA(plan.source.c_str()) ? plan.source : plan.backup;
  if (PathIsDirectoryA(restored.c_str())) {
    step("facts");
    applyFolderFacts(restored, plan.facts, whole ? made : nullptr);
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

void BackupRestoreManager::removeBackupFile(std::string& file, MadeFile& made) {
  if (file.empty()) return;
  const std::string folder = parentOf(file);
  if (const int error = removeMadeFolder(made.folder)) {
    logger().printMessage("The backup folder '%s' was not removed (error %d)", folder.c_str(), error);
  }
  syncFolder(parentOf(folder));
  file.clear();
  made = MadeFile();
}

void BackupRestoreManager::restoreRegistry() {
  if (registryBackup.empty()) return;
  logger().printMessage("Restoring registry from '%s'", registryBackup.c_str());
  // Only the bytes the backup wrote, read through the file proved to be
  // the one it made, reach the registry.
  std::string text;
  try {
    const platform::UniqueFd saved(reopenFile(registryMade, registryBackup));
    readRecorded(saved.get(), registryMade, registryBackup,
                 [&text](const char* bytes, std::size_t size) { text.append(bytes, size); });
  } catch (const std::runtime_error& refused) {
    fail("Failed to restore the registry from '" + registryBackup + "': " + refused.what() +
             ". The registry was left as it was",
         ERROR_ACCESS_DENIED);
  }
  const std::string::size_type slash = registryHive.find('\\');
  const LONG rc = platform::load_key_text(platform::registry_root(registryHive.substr(0, slash)),
                                          registryHive.substr(slash + 1).c_str(), text);
  if (rc != ERROR_SUCCESS) fail("Failed to restore the registry from '" + registryBackup + "'", rc);
  removeBackupFile(registryBackup, registryMade);
  registryHive.clear();
}

namespace {

// The dump a database restore reads, by a name that only root can lead
// elsewhere and that holds only the bytes the backup wrote: the backup
// itself where no folder on its way (links included) lets another account
// rename or write what leads to it, else a private copy made from the
// checked bytes in the deepest folder of its drive that only root may
// change, or where none may, in a new owner-only folder of /var/tmp (its
// sticky bit keeps others from renaming it), removed once the restore is
// done. Raises where neither can be had, before anything is changed.
class CheckedDump {
 public:
  CheckedDump(const std::string& backup, const MadeFile& made) : shown_(backup), posix_(posixOf(backup)) {
    try {
      const platform::UniqueFd dump(reopenFile(made, backup));
      platform::RootWalk named;
      const platform::UniqueFd byName(platform::open_from_root(posix_, true, named));
      struct stat st;
      if (byName.get() >= 0 && named.untrusted.empty() && ::fstat(byName.get(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_dev) == made.id.device &&
          static_cast<std::uint64_t>(st.st_ino) == made.id.inode) {
        readRecorded(dump.get(), made, backup);
        return;
      }
      const std::string why = named.untrusted.empty() ? "its name leads elsewhere" : named.untrusted;
      copy(dump.get(), backup, made, why);
    } catch (const unexpected_error&) {
      throw;
    } catch (const std::exception& refused) {
      fail(std::string("The vault database was not restored: ") + refused.what() + ". \"Vault\" was left as it was",
           ERROR_ACCESS_DENIED);
    }
  }
  ~CheckedDump() {
    if (name_.empty()) return;
    if (const int error = platform::remove_tree(place_.get(), name_, &id_)) {
      logger().printMessage("The private copy '%s' was not removed: %s", shown_.c_str(), std::strerror(error));
    }
  }
  CheckedDump(const CheckedDump&) = delete;
  CheckedDump& operator=(const CheckedDump&) = delete;

  bool copied() const { return !name_.empty(); }
  const std::string& shown() const { return shown_; }  // as a message names it
  const std::string& posix() const { return posix_; }  // as the restore reads it

 private:
  // The deepest folder above the backup's on its drive that only root may
  // change, open as place_ with its Windows path; false where there is none.
  bool placeOnDrive(const std::string& backup, std::string& above, std::string& refused) {
    above = parentOf(parentOf(backup));
    for (;;) {
      const bool drive = above.size() == 2 && above[1] == ':';
      platform::RootWalk walk;
      std::string posix;
      if (platform::to_posix_path(drive ? above + "\\" : above, posix)) {
        place_.reset(platform::open_from_root(posix, true, walk, O_RDONLY | O_DIRECTORY));
        if (place_.get() >= 0 && walk.untrusted.empty()) return true;
        if (refused.empty()) refused = walk.untrusted;
      }
      place_.reset();
      if (drive || above.find('\\') == std::string::npos) return false;
      above = parentOf(above);
    }
  }

  void copy(int dump, const std::string& backup, const MadeFile& made, const std::string& why) {
    const auto failed = [&](const char* what) {
      throw std::runtime_error(std::string(what) + " the private copy of '" + backup + "': " + std::strerror(errno));
    };
    const std::string folder = parentOf(backup);
    std::string above, refused;
    if (placeOnDrive(backup, above, refused)) {
      name_ = "~private-" + folder.substr(folder.find_last_of('\\') + 2);
      platform::remove_tree(place_.get(), name_);  // an earlier run's, cut short
      if (::mkdirat(place_.get(), name_.c_str(), 0700) != 0) failed("Could not make");
      shown_ = (above.size() == 2 ? above : withoutTrailingSlash(above)) + "\\" + name_ + "\\" + kDatabaseFile;
      posix_ = posixOf(shown_);
    } else {
      // Every folder of the drive may be changed by another account (a
      // $VAULT_ROOT its group may write): a fresh name of its own elsewhere.
      platform::RootWalk walk;
      const platform::UniqueFd var(platform::open_from_root("/var", false, walk, O_RDONLY | O_DIRECTORY));
      struct stat area;
      if (var.get() >= 0 && walk.untrusted.empty()) {
        place_.reset(::openat(var.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      // Others may add names there, but not rename or remove root's.
      if (place_.get() < 0 || ::fstat(place_.get(), &area) != 0 || area.st_uid != 0 || !(area.st_mode & S_ISVTX)) {
        throw std::runtime_error("'" + backup + "' may be led elsewhere (" + why +
                                 ") and no folder that only root may change can hold a private copy" +
                                 (refused.empty() ? std::string() : " (" + refused + ")"));
      }
      std::string made_at = "/var/tmp/vault-dump-XXXXXX";
      if (!::mkdtemp(&made_at[0])) failed("Could not make");
      name_ = made_at.substr(made_at.find_last_of('/') + 1);
      posix_ = made_at + "/" + kDatabaseFile;
      shown_ = posix_;
    }
    const platform::UniqueFd into(
        ::openat(place_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (into.get() < 0 || ::fchmod(into.get(), 0700) != 0 || ::fstat(into.get(), &st) != 0) failed("Could not make");
    if (st.st_uid != ::geteuid()) {
      errno = EPERM;
      failed("Could not make");
    }
    id_ = platform::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    platform::UniqueFd out(
        ::openat(into.get(), kDatabaseFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) failed("Could not make");
    readRecorded(dump, made, backup, [&](const char* bytes, std::size_t size) {
      if (!platform::io::write_all(out.get(), bytes, size)) failed("Could not write");
    });
    if (::close(out.release()) != 0) failed("Could not write");
    logger().printMessage("The database is restored from a private copy of '%s', '%s': %s", backup.c_str(),
                          shown_.c_str(), why.c_str());
  }

  std::string shown_;
  std::string posix_;
  platform::UniqueFd place_;  // the folder holding the copy's folder
  std::string name_;          // the copy's folder in it; empty: none
  platform::FileId id_;
};

}  // namespace

void BackupRestoreManager::restoreDatabase() {
  if (databaseBackup.empty()) return;
  logger().printMessage("Restoring database from '%s'", databaseBackup.c_str());
  {
    const CheckedDump dump(databaseBackup, databaseMade);
    try {
      DatabaseRestore(databaseBackup, dump.posix()).run();
    } catch (const unexpected_error& failed) {
      // The failure names the copy, which goes: the backup itself stays.
      if (dump.copied()) {
        fail("'" + dump.shown() + "' was a private copy of the backup '" + databaseBackup + "', which is kept",
             failed.code());
      }
      throw;
    }
  }
  removeBackupFile(databaseBackup, databaseMade);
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
      // The folder made, through descriptors: another account's in its place stays.
      if (const int rc = removeMadeFolder(entry.made)) fail("Failed to delete '" + entry.backup + "'", rc);
      syncFolder(parentOf(withoutTrailingSlash(entry.backup)));
    }
    folders.clear();
    removeBackupFile(registryBackup, registryMade);
    removeBackupFile(databaseBackup, databaseMade);
  } else {
    for (const FolderBackupEntry& entry : folders) logger().printMessage("Keeping folder '%s'", entry.source.c_str());
    folders.clear();
    if (!registryBackup.empty()) logger().printMessage("Keeping registry backup '%s'", registryBackup.c_str());
    if (!databaseBackup.empty()) logger().printMessage("Keeping database backup '%s'", databaseBackup.c_str());
    registryBackup.clear();
    databaseBackup.clear();
    registryMade = MadeFile();
    databaseMade = MadeFile();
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
