#include "installer/backup_restore_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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
#include "platform/entry_at.h"
#include "platform/environment.h"
#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/fnv_hash.h"
#include "platform/folder_listing.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/remove_tree.h"
#include "platform/root_only_path.h"
#include "platform/unique_fd.h"
#include "platform/volume_api.h"

namespace Corvell {

// What the backups and their restores share.
using namespace backup;

// Where a folder's restore works: the folder holding the live folder and
// its backup, held open, so that every delete, move and flush of the
// restore is named relative to it and a folder on the way renamed
// meanwhile leads none of them elsewhere.
struct RestorePlace {
  // Opens it for `plan`; raises, having changed nothing, where it cannot.
  explicit RestorePlace(const RollbackPlan& plan);
  // Raises where the backup at its name in the folder is not the one
  // `plan` made (this account's own 0700 folder of that identity).
  void proveBackup(const RollbackPlan& plan) const;
  // Raises where its path no longer leads to it.
  void proveStands(const std::string& source) const;

  platform::UniqueFd parent;
  platform::FileId id;      // the parent's
  std::string parentShown;  // its Windows path ("C:" for a drive's root)
  std::string parentPosix;
  std::string name;        // the live folder's in it
  std::string backupName;  // the backup's
};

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

// A folder of the restore's, opened relative to its parent's descriptor:
// never through a link, never waiting on a FIFO put in its place.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Folders below the live folder that the restore walks itself; a tree
// deeper than an installation's goes whole, by a walk with no depth limit.
constexpr int kDeepestWalk = 64;

// The names in the folder open at `folder` ("." and ".." left out),
// raising: a listing that fails stops the restore, since a folder read
// only in part is no empty folder.
std::vector<std::string> namesIn(int folder, const std::string& shown) {
  std::vector<std::string> names;
  if (!platform::list_folder(folder, names)) failFromErrno("Cannot list the folder '" + shown + "'");
  return names;
}

bool sameId(const struct stat& st, const platform::FileId& id) {
  return static_cast<std::uint64_t>(st.st_dev) == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode;
}

// Whether the folder open at `fd` (`st` its facts) is a mount point below
// a walk that began on `device` and `mount`: another file system, or a
// bind mount of the same one, which only its mount tells apart.
bool mountedAt(const struct stat& st, int fd, dev_t device, const platform::MountFacts& mount) {
  if (st.st_dev != device) return true;
  const platform::MountFacts here = platform::mount_of(fd);
  return here.root || (here.known && mount.known && here.id != mount.id);
}

bool entryAt(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What is at a folder's name, for the log.
std::string kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link of account " + std::to_string(st.st_uid);
  if (S_ISDIR(st.st_mode)) return "a folder of account " + std::to_string(st.st_uid);
  return S_ISREG(st.st_mode) ? "a file" : "no folder";
}

// Raises where what a rename moved from `fromName` of `fromAt` to
// `toName` of `toAt` is not the folder `expected`: another account put its
// own at the name between the check and the rename, which renames by name
// alone. What was moved goes back where it can; the live folder is left
// without it.
void proveMoved(int fromAt, const std::string& fromName, int toAt, const std::string& toName,
                const platform::FileId& expected, const std::string& from, const std::string& to) {
  struct stat st;
  const bool looked = ::fstatat(toAt, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (looked && sameId(st, expected)) return;
  const std::string what = looked ? kindOf(st) : std::string("an entry since moved away");
  const bool back = platform::io::rename_at(toAt, toName.c_str(), fromAt, fromName.c_str(), RENAME_NOREPLACE) == 0;
  if (platform::io::fsync(toAt) != 0 || (fromAt != toAt && platform::io::fsync(fromAt) != 0)) {
    failFromErrno("Cannot flush the move of '" + to + "' back to '" + from + "'");
  }
  fail("'" + from + "' is not the backup folder this installation made: " + what +
           " was at its name when it was moved over the folder '" + to + "', " +
           (back ? "and was moved back" : "and is left there: remove it") + ". Nothing of the backup was moved",
       ERROR_ACCESS_DENIED);
}

// Where the live folder `source` lies: the folder holding it, reached from
// "/" one folder at a time, following a link only where root made it in a
// folder only root may change. Its descriptor, or -1 with errno (and
// `walk.refused_link` naming a link it would not follow); `parentShown`
// its Windows path ("C:" for a drive's root), `name` the live folder's
// name in it as spelled there.
int openLiveParent(const std::string& source, std::string& parentShown, std::string& parentPosix, std::string& name,
                   platform::RootWalk& walk) {
  parentShown = parentOf(source);
  const bool drive = parentShown.size() == 2 && parentShown[1] == ':';
  parentPosix = posixOf(drive ? parentShown + "\\" : parentShown);
  name = source.substr(source.find_last_of('\\') + 1);
  std::string live;
  bool found = false;
  if (platform::to_posix_path(source, live, found) && found) name = live.substr(live.find_last_of('/') + 1);
  return platform::open_from_root(parentPosix, platform::Links::Trusted, walk, O_RDONLY | O_DIRECTORY);
}

// The live folder `source` to back up, reached as its rollback reaches it:
// a link of another account's on the way refuses the backup, and so does a
// link at the folder's own name, whoever made it, since the rollback would
// put the backup in the link's place and leave what it leads to as the
// upgrade left it. Its descriptor; `facts` its own, `shown` its POSIX path.
int openLiveFolder(const std::string& source, FolderFacts& facts, std::string& shown) {
  std::string parentShown, parentPosix, name;
  platform::RootWalk walk;
  const platform::UniqueFd parent(openLiveParent(source, parentShown, parentPosix, name, walk));
  if (parent.get() < 0) {
    if (!walk.refused_link.empty()) {
      fail("The folder '" + source + "' was not backed up: " + walk.refused_link, ERROR_ACCESS_DENIED);
    }
    failFromErrno("The folder '" + source + "' was not backed up: '" + parentShown + "' could not be opened");
  }
  shown = parentPosix + (parentPosix.back() == '/' ? "" : "/") + name;
  platform::UniqueFd folder(::openat(parent.get(), name.c_str(), kOpenFolder));
  struct stat st;
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) {
    const int error = errno;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      fail("The folder '" + source + "' was not backed up: it is " + kindOf(st) +
               ", and a rollback would put a folder in the link's place, leaving what it leads to as it is. Back up "
               "the folder it leads to by its own path",
           ERROR_NOT_SUPPORTED);
    }
    errno = error;
    failFromErrno("The folder '" + source + "' was not backed up: it could not be opened");
  }
  facts.known = true;
  facts.owner = static_cast<long>(st.st_uid);
  facts.group = static_cast<long>(st.st_gid);
  facts.mode = static_cast<unsigned>(st.st_mode & 07777);
  return folder.release();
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

}  // namespace

// Reached from "/" one folder at a time: a link on the way is followed only
// where root made it in a folder only root may change, any other refuses
// the restore before it changes anything. The backup must lie in it as
// made, so that it is the folder the backup was made in.
RestorePlace::RestorePlace(const RollbackPlan& plan) {
  // Its changes go through descriptors, past the drive's own checks.
  if (platform::is_write_protected(plan.source.c_str())) {
    fail("The folder '" + plan.source + "' was not restored: its drive is write-protected. Nothing was changed",
         ERROR_WRITE_PROTECT);
  }
  backupName = plan.backup.substr(plan.backup.find_last_of('\\') + 1);
  platform::RootWalk walk;
  parent.reset(openLiveParent(plan.source, parentShown, parentPosix, name, walk));
  struct stat st;
  if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0) {
    if (!walk.refused_link.empty()) {
      fail("The folder '" + plan.source + "' was not restored: " + walk.refused_link + ". Nothing was changed",
           ERROR_ACCESS_DENIED);
    }
    failFromErrno("The folder '" + plan.source + "' was not restored: '" + parentShown +
                  "' could not be opened. Nothing was changed");
  }
  id = platform::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (plan.made.known() && ::fstatat(parent.get(), backupName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !sameId(st, plan.made.id)) {
    // Where the backup is no longer at its place as made, it was replaced,
    // and the refusal names it; else the path leads to another folder.
    proveBackupFolder(plan);
    fail("'" + plan.backup + "' is not the backup folder this installation made: '" + parentShown +
             "' leads to another folder than the one it was made in. Nothing was moved over the folder '" +
             plan.source + "'",
         ERROR_ACCESS_DENIED);
  }
}

void RestorePlace::proveBackup(const RollbackPlan& plan) const {
  if (!plan.made.known()) return;  // an older build's plan, which holds no identity
  const platform::UniqueFd folder(::openat(parent.get(), backupName.c_str(), kOpenFolder));
  struct stat st;
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) {
    failFromErrno("'" + plan.backup + "' could not be opened. Nothing was moved over the folder '" + plan.source + "'");
  }
  if (!sameId(st, plan.made.id) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    fail("'" + plan.backup + "' is not the backup folder this installation made. Nothing was moved over the folder '" +
             plan.source + "'",
         ERROR_ACCESS_DENIED);
  }
}

void RestorePlace::proveStands(const std::string& source) const {
  platform::RootWalk walk;
  const platform::UniqueFd now(
      platform::open_from_root(parentPosix, platform::Links::Trusted, walk, O_RDONLY | O_DIRECTORY));
  struct stat st;
  const bool looked = now.get() >= 0 && ::fstat(now.get(), &st) == 0;
  if (looked && sameId(st, id)) return;
  std::string why = !walk.refused_link.empty() ? walk.refused_link
                    : looked                   ? std::string("another folder is there now")
                                               : std::string(std::strerror(errno));
  if (!walk.untrusted.empty()) why += "; " + walk.untrusted + ", so another account could have moved it";
  fail("The folder '" + source + "' was restored in the folder it was in when its restore began, but '" + parentShown +
           "' no longer leads there: " + why,
       ERROR_ACCESS_DENIED);
}

namespace {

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
  // Copied through its descriptor: what its owner swaps in meanwhile
  // leads the copy nowhere else.
  FolderFacts facts;
  std::string shown;
  const platform::UniqueFd live(openLiveFolder(source, facts, shown));
  MadeFolder made;
  int made_fd = -1;
  const std::string backup = createBackupFolder(source, made, made_fd);
  const platform::UniqueFd held(made_fd);
  logger().printMessage("Copying folder '%s' to '%s' recursively", source.c_str(), backup.c_str());
  try {
    if (held.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot make '" + backup + "'");
    copyFolderContent(live.get(), shown, held.get(), made.place);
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
      {
        // What a restore cut short left shut takes connections again first.
        Sql::Connection master(vaultMasterConnection());
        master.open();
        master.useTimeout(kSessionTimeout);
        giveBackStoppedConnections(master);
      }
      try {
        runEngineProgram("pg_dump", arguments, "", output.get());
      } catch (const unexpected_error& failed) {
        // The tool's own words went to the installer's console: the server's are named here.
        const std::string why = whyVaultIsUnreachable();
        if (why.empty()) throw;
        fail(failed.text() + ": the vault database cannot be reached: " + why, failed.code());
      }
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

bool BackupRestoreManager::cleanupFolder(const RestorePlace& place, const std::string& source) {
  logger().printMessage("Cleaning up folder '%s'.", source.c_str());
  struct stat st;
  if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    failFromErrno("Cannot look at the folder '" + source + "'");
  }
  platform::UniqueFd folder(S_ISDIR(st.st_mode) ? ::openat(place.parent.get(), place.name.c_str(), kOpenFolder) : -1);
  if (folder.get() >= 0) return cleanFolder(folder.get(), source, st.st_dev, platform::mount_of(folder.get()), 0);
  if (S_ISDIR(st.st_mode) && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
    failFromErrno("Cannot open the folder '" + source + "'");
  }
  // Nothing at its name leads anywhere: the move removes it as itself.
  logger().printMessage("\t'%s' is %s, never followed: it is removed as itself.", source.c_str(), kindOf(st).c_str());
  return true;
}

bool BackupRestoreManager::cleanFolder(int folder, const std::string& shown, dev_t device,
                                       const platform::MountFacts& mount, int depth) {
  bool all = true;
  bool removed = false;
  const auto later = [&](const std::string& path, const char* what, DWORD error) {
    logger().printMessage("\t%s '%s' failed with %u. Will delete on reboot.", what, path.c_str(),
                          static_cast<unsigned>(error));
    deleteOnReboot(path);
    all = false;
  };
  for (const std::string& name : namesIn(folder, shown)) {
    const std::string path = shown + "\\" + name;
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) later(path, "Looking at", platform::win_error_from_errno(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      platform::UniqueFd sub(::openat(folder, name.c_str(), kOpenFolder));
      struct stat opened;
      if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0) {
        // A link or a file swapped in since the look goes as itself, below.
        if (errno == ENOENT) continue;
        if (errno != ELOOP && errno != ENOTDIR) {
          later(path, "RemoveDirectory", platform::win_error_from_errno(errno));
          continue;
        }
      } else if (mountedAt(opened, sub.get(), device, mount)) {
        // A folder mounted here, of another file system or bound from
        // elsewhere on this one: what it holds is not the live folder's.
        later(path, "RemoveDirectory", ERROR_NOT_SAME_DEVICE);
        continue;
      } else if (depth + 1 >= kDeepestWalk) {
        sub.reset();
        logger().printMessage("\tDeleting folder '%s' whole.", path.c_str());
        step("delete");
        if (const int error = platform::remove_tree(folder, name)) {
          later(path, "RemoveDirectory", platform::win_error_from_errno(error));
        } else {
          removed = true;
        }
        continue;
      } else {
        const bool emptied = cleanFolder(sub.get(), path, device, mount, depth + 1);
        sub.reset();
        if (!emptied) {
          // Removed at restart after what it still holds, else its parent
          // could never go and the backup never move into place.
          deleteOnReboot(path);
          all = false;
          continue;
        }
        logger().printMessage("\tDeleting folder '%s'.", path.c_str());
        step("delete");
        if (platform::io::unlink_at(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
          removed = true;
          continue;
        }
        if (errno != ENOTDIR) {
          later(path, "RemoveDirectory", platform::win_error_from_errno(errno, platform::ErrnoContext::Directory));
          continue;
        }
      }
    }
    logger().printMessage("\tDeleting file '%s'.", path.c_str());
    step("delete");
    // A link goes as a link: what it names is never reached.
    if (const DWORD error = platform::delete_file_at(folder, name)) {
      later(path, "DeleteFile", error);
    } else {
      removed = true;
    }
  }
  // Once per folder: the deletions are on disk before the plan moves on.
  if (removed && platform::io::fsync(folder) != 0) failFromErrno("Cannot flush '" + shown + "'");
  return all;
}

bool BackupRestoreManager::moveDirectory(int fromAt, const std::string& fromName, int toAt, const std::string& toName,
                                         const std::string& from, const std::string& to,
                                         const platform::FileId* expected) {
  logger().printMessage("Move Directory '%s' to '%s'.", from.c_str(), to.c_str());
  bool fileByFile = false;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  struct stat st;
  if (::fstatat(toAt, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      // A link or a file in the folder's place goes as itself; what a link names stays as it is.
      logger().printMessage("\t'%s' is %s: removed as itself.", to.c_str(), kindOf(st).c_str());
      step("delete");
      if (platform::io::unlink_at(toAt, toName.c_str(), 0) != 0 && errno != ENOENT) {
        failFromErrno("Cannot remove '" + to + "'");
      }
    } else {
      platform::UniqueFd target(::openat(toAt, toName.c_str(), kOpenFolder));
      if (target.get() < 0) failFromErrno("Cannot open the folder '" + to + "'");
      platform::FileFacts facts;
      if (!namesIn(target.get(), to).empty()) {
        logger().printMessage("\tDirectory '%s' is not empty. Falling back to moving file by file...", to.c_str());
        fileByFile = true;
      } else if (!platform::file_facts(target.get(), facts)) {
        logger().printMessage("\tGetFileAttributes '%s' failed with %u. Will set attributes to NORMAL.", to.c_str(),
                              static_cast<unsigned>(platform::win_error_from_errno(errno)));
      } else {
        attributes = facts.attributes;
      }
      target.reset();
      if (!fileByFile) {
        step("delete");
        if (platform::io::unlink_at(toAt, toName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          logger().printMessage("\tRemoveDirectory '%s' failed with %u. Falling back to moving file by file...",
                                to.c_str(), static_cast<unsigned>(platform::win_error_from_errno(errno)));
          fileByFile = true;
        }
      }
    }
  } else if (errno != ENOENT) {
    failFromErrno("Cannot look at '" + to + "'");
  }
  // The folder's attributes, on the folder moved in (the backup's "hidden" goes).
  const auto keepAttributes = [&](int at, const std::string& name, const std::string& shown) {
    const platform::UniqueFd moved(::openat(at, name.c_str(), kOpenFolder));
    if (moved.get() < 0 || !platform::store_attributes(moved.get(), attributes & ~FILE_ATTRIBUTE_DIRECTORY)) {
      logger().printMessage("\tSetFileAttributes '%s' failed with %u. Ignoring...", shown.c_str(),
                            static_cast<unsigned>(platform::win_error_from_errno(errno)));
    }
  };
  if (!fileByFile) {
    step("move");
    if (platform::io::rename_at(fromAt, fromName.c_str(), toAt, toName.c_str(), RENAME_NOREPLACE) == 0) {
      if (expected) proveMoved(fromAt, fromName, toAt, toName, *expected, from, to);
      if (platform::io::fsync(toAt) != 0 || (fromAt != toAt && platform::io::fsync(fromAt) != 0)) {
        failFromErrno("Cannot flush the move of '" + from + "' to '" + to + "'");
      }
      keepAttributes(toAt, toName, to);
    } else {
      logger().printMessage("\tMoveFileEx '%s' to '%s' failed with %u. Will move on reboot.", from.c_str(), to.c_str(),
                            static_cast<unsigned>(platform::win_error_from_errno(errno)));
      keepAttributes(fromAt, fromName, from);
      moveOnReboot(from, to);
    }
    return true;
  }
  platform::UniqueFd target(::openat(toAt, toName.c_str(), kOpenFolder));
  if (target.get() < 0 && errno == ENOENT) {
    if (::mkdirat(toAt, toName.c_str(), 0777) != 0) failFromErrno("Cannot make the folder '" + to + "'");
    target.reset(::openat(toAt, toName.c_str(), kOpenFolder));
  }
  // A link swapped in meanwhile is not followed: the move stops, named.
  if (target.get() < 0) failFromErrno("Cannot open the folder '" + to + "'");
  platform::UniqueFd source(::openat(fromAt, fromName.c_str(), kOpenFolder));
  if (source.get() < 0) failFromErrno("Cannot open the folder '" + from + "'");
  struct stat held;
  if (expected && (::fstat(source.get(), &held) != 0 || !sameId(held, *expected))) {
    fail("'" + from + "' is not the backup folder this installation made: another folder is at its name. Nothing " +
             "of it was moved over the folder '" + to + "'",
         ERROR_ACCESS_DENIED);
  }
  bool moved = false;
  for (const std::string& name : namesIn(source.get(), from)) {
    const std::string sourcePath = from + "\\" + name, targetPath = to + "\\" + name;
    struct stat entry;
    if (::fstatat(source.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(entry.st_mode)) {
      moveDirectory(source.get(), name, target.get(), name, sourcePath, targetPath);
      continue;
    }
    logger().printMessage("\tMoving file '%s' to '%s'.", sourcePath.c_str(), targetPath.c_str());
    step("move");
    if (const DWORD error = platform::move_file_at(source.get(), name, target.get(), name)) {
      logger().printMessage("\tMoveFileEx '%s' to '%s' failed with %u. Will move on reboot.", sourcePath.c_str(),
                            targetPath.c_str(), static_cast<unsigned>(error));
      moveOnReboot(sourcePath, targetPath);
    } else {
      moved = true;
    }
  }
  if (moved && (platform::io::fsync(target.get()) != 0 || platform::io::fsync(source.get()) != 0)) {
    failFromErrno("Cannot flush the move of '" + from + "' to '" + to + "'");
  }
  logger().printMessage("Deleting source directory '%s' after move.", from.c_str());
  if (namesIn(source.get(), from).empty()) {
    source.reset();
    step("delete");
    if (platform::io::unlink_at(fromAt, fromName.c_str(), AT_REMOVEDIR) != 0) {
      logger().printMessage("\tRemoveDirectory '%s' failed with %u. Will delete on reboot.", from.c_str(),
                            static_cast<unsigned>(platform::win_error_from_errno(errno)));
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
    carryOut(*pending, RestorePlace(*pending));
    return;
  }
  logger().printMessage("Restoring folder '%s' from '%s'", entry.source.c_str(), entry.backup.c_str());
  // Nothing to put back: the live folder is left as it is.
  if (!PathIsDirectoryA(plan.backup.c_str())) {
    fail("The backup folder '" + plan.backup + "' is missing", ERROR_PATH_NOT_FOUND);
  }
  proveBackupFolder(plan);
  const RestorePlace place(plan);
  step("plan");
  plan.save(place.parent.get());
  carryOut(plan, place);
}

bool BackupRestoreManager::carryOut(RollbackPlan plan, const RestorePlace& place) {
  const platform::FileId* made = plan.made.known() ? &plan.made.id : nullptr;
  const int parent = place.parent.get();
  if (plan.step == RollbackPlan::Step::Clean) {
    proveBackupFolder(plan);
    if (!cleanupFolder(place, plan.source)) {
      moveDirectoryAtReboot(plan.backup, plan.source, plan.facts, made);
      step("plan");
      plan.remove(parent);  // the rest is the restart's, recorded durably
      return false;
    }
    plan.step = RollbackPlan::Step::Move;
    step("plan");
    plan.save(parent);
  }
  // A backup no longer there was moved in by the run cut short.
  bool whole = false;
  if (entryAt(parent, place.backupName)) {
    place.proveBackup(plan);
    whole = moveDirectory(parent, place.backupName, parent, place.name, plan.backup, plan.source, made);
  }
  // The folder's own facts, on the folder or on the backup that becomes it
  // at restart: once this run moved the backup in whole, only on that folder.
  std::string restored = plan.source;
  platform::UniqueFd folder(::openat(parent, place.name.c_str(), kOpenFolder));
  if (folder.get() < 0) {
    restored = plan.backup;
    folder.reset(::openat(parent, place.backupName.c_str(), kOpenFolder));
  }
  if (folder.get() >= 0) {
    step("facts");
    applyFolderFacts(folder.get(), restored, plan.facts, whole ? made : nullptr);
  }
  if (platform::io::fsync(parent) != 0) failFromErrno("Cannot flush '" + place.parentShown + "'");
  step("plan");
  plan.remove(parent);
  place.proveStands(plan.source);
  return !entryAt(parent, place.backupName);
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
    done = carryOut(*plan, RestorePlace(*plan)) && done;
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

const char kPrivatePrefix[] = "~private-database-";  // and the backup's GUID

// The prefix of the private copies of this vault's dumps in /var/tmp: its
// own, so that a sweep never takes another vault's on the same machine.
std::string tmpPrefix() {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(platform::fnv1a(platform::vault_root())));
  return std::string("vault-dump-") + id + "-";
}

// /var/tmp, where others may add names but not rename or remove root's:
// its descriptor, or -1 with `why` saying what it is instead.
int openVarTmp(std::string& why) {
  platform::RootWalk walk;
  const platform::UniqueFd var(platform::open_from_root("/var", false, walk, O_RDONLY | O_DIRECTORY));
  if (var.get() < 0) {
    why = std::string("'/var' could not be opened: ") + std::strerror(errno);
    return -1;
  }
  if (!walk.untrusted.empty()) {
    why = walk.untrusted;
    return -1;
  }
  platform::UniqueFd tmp(::openat(var.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (tmp.get() < 0) {
    const int error = errno;
    why = ::fstatat(var.get(), "tmp", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
              ? "'/var/tmp' is a symbolic link"
              : std::string("'/var/tmp' could not be opened: ") + std::strerror(error);
    return -1;
  }
  if (::fstat(tmp.get(), &st) != 0) {
    why = std::string("'/var/tmp' could not be looked at: ") + std::strerror(errno);
    return -1;
  }
  if (st.st_uid != 0) {
    why = "'/var/tmp' is account " + std::to_string(st.st_uid) + "'s";
    return -1;
  }
  if (!(st.st_mode & S_ISVTX)) {
    why = "'/var/tmp' is not sticky: another account could rename what root puts there";
    return -1;
  }
  return tmp.release();
}

// Whether `name` of the folder open at `folder` is a private copy's folder
// this account made: its own folder of mode 0700, that no running restore
// holds (each holds a lock on its copy's folder while it reads it).
bool ownIdleCopy(int folder, const std::string& name, platform::FileId& id) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return false;
  }
  const platform::UniqueFd held(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0 || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return false;
  id = platform::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

// Removes from the folder open at `folder` (`shown` for the log) the
// private copies a restore killed or cut short left: those whose names
// `ours` knows, proved this account's own and idle.
void sweepCopies(int folder, const std::string& shown, const std::function<bool(const std::string&)>& ours) {
  std::vector<std::string> names;
  if (!platform::list_folder(folder, names)) {
    // Nothing is removed on a listing read in part; the restore's own answer stands.
    logger().printMessage("The folder '%s' could not be listed for the private copies earlier restores left: %s",
                          shown.c_str(), std::strerror(errno));
    return;
  }
  for (const std::string& name : names) {
    platform::FileId id;
    if (!ours(name) || !ownIdleCopy(folder, name, id)) continue;
    const int error = platform::remove_tree(folder, name, &id);
    logger().printMessage(error ? "A private copy of a database backup that an earlier restore left, '%s/%s', was "
                                  "not removed: %s"
                                : "Removed a private copy of a database backup that an earlier restore left, "
                                  "'%s/%s'%s",
                          shown.c_str(), name.c_str(), error ? std::strerror(error) : "");
  }
}

bool isGuid(const std::string& text) {
  try {
    GUID parsed;
    GUIDGen::stringToGUID(text, parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The dump a database restore reads, by a name that only root can lead
// elsewhere and that holds only the bytes the backup wrote: the backup
// itself where no folder on its way (links included) lets another account
// rename or write what leads to it, else a private copy made from the
// checked bytes in the deepest folder of its drive that only root may
// change, or where none may, in a new owner-only folder of /var/tmp (its
// sticky bit keeps others from renaming it), removed once the restore is
// done, or as soon as making it fails. Raises where neither can be had,
// before anything is changed.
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
      discard();
      throw;
    } catch (const std::system_error& failed) {
      // A full disk is a full disk, not a refusal.
      discard();
      fail(std::string("The vault database was not restored: ") + failed.what() + ". \"Vault\" was left as it was",
           platform::win_error_from_errno(failed.code().value()));
    } catch (const std::exception& refused) {
      discard();
      fail(std::string("The vault database was not restored: ") + refused.what() + ". \"Vault\" was left as it was",
           ERROR_ACCESS_DENIED);
    }
  }
  ~CheckedDump() { discard(); }
  CheckedDump(const CheckedDump&) = delete;
  CheckedDump& operator=(const CheckedDump&) = delete;

  bool copied() const { return !name_.empty(); }
  const std::string& shown() const { return shown_; }  // as a message names it
  const std::string& posix() const { return posix_; }  // as the restore reads it

 private:
  // Removes the copy, if one was begun; never raises.
  void discard() noexcept {
    if (name_.empty()) return;
    held_.reset();
    if (const int error = platform::remove_tree(place_.get(), name_, id_.inode ? &id_ : nullptr)) {
      logger().printMessage("The private copy '%s' was not removed: %s", shown_.c_str(), std::strerror(error));
    }
    name_.clear();
  }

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
      throw std::system_error(errno, std::generic_category(),
                              std::string(what) + " the private copy of '" + backup + "'");
    };
    const std::string folder = parentOf(backup);
    std::string above, refused;
    if (placeOnDrive(backup, above, refused)) {
      const std::string name = "~private-" + folder.substr(folder.find_last_of('\\') + 2);
      platform::remove_tree(place_.get(), name);  // an earlier run's, cut short
      if (::mkdirat(place_.get(), name.c_str(), 0700) != 0) failed("Could not make");
      name_ = name;
      shown_ = (above.size() == 2 ? above : withoutTrailingSlash(above)) + "\\" + name_ + "\\" + kDatabaseFile;
      posix_ = posixOf(shown_);
    } else {
      // Every folder of the drive may be changed by another account (a
      // $VAULT_ROOT its group may write): a fresh name of its own elsewhere.
      std::string tmpRefused;
      place_.reset(openVarTmp(tmpRefused));
      if (place_.get() < 0) {
        throw std::runtime_error("'" + backup + "' may be led elsewhere (" + why +
                                 ") and no folder that only root may change can hold a private copy: on its drive " +
                                 (refused.empty() ? std::string("none is") : refused) + ", and " + tmpRefused);
      }
      std::string made_at = "/var/tmp/" + tmpPrefix() + "XXXXXX";
      if (!::mkdtemp(&made_at[0])) failed("Could not make");
      name_ = made_at.substr(made_at.find_last_of('/') + 1);
      posix_ = made_at + "/" + kDatabaseFile;
      shown_ = posix_;
    }
    held_.reset(::openat(place_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (held_.get() < 0 || ::fchmod(held_.get(), 0700) != 0 || ::fstat(held_.get(), &st) != 0) {
      failed("Could not make");
    }
    if (st.st_uid != ::geteuid()) {
      errno = EPERM;
      failed("Could not make");
    }
    id_ = platform::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // Held while it lives: a sweep of another rollback leaves it.
    if (::flock(held_.get(), LOCK_EX) != 0) failed("Could not lock");
    platform::UniqueFd out(
        ::openat(held_.get(), kDatabaseFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  platform::UniqueFd held_;  // the copy's folder, locked
};

}  // namespace

void BackupRestoreManager::removeLeftCopies() {
  std::string why;
  const platform::UniqueFd tmp(openVarTmp(why));
  const std::string prefix = tmpPrefix();
  if (tmp.get() >= 0) {
    sweepCopies(tmp.get(), "/var/tmp", [&prefix](const std::string& name) {
      return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
    });
  }
  // On the drive: in the server root and the folders above it that only
  // root may change, where a copy is made.
  std::string root;
  bool opened = false;
  if (queryConfigString(kVaultConfigKey, "ServerRootDirectory", root, opened) != ERROR_SUCCESS) return;
  for (std::string folder = withoutTrailingSlash(root); !folder.empty(); folder = parentOf(folder)) {
    const bool drive = folder.size() == 2 && folder[1] == ':';
    std::string posix;
    platform::RootWalk walk;
    if (!platform::to_posix_path(drive ? folder + "\\" : folder, posix)) break;
    const platform::UniqueFd held(platform::open_from_root(posix, true, walk, O_RDONLY | O_DIRECTORY));
    if (held.get() >= 0 && walk.untrusted.empty()) {
      sweepCopies(held.get(), folder, [](const std::string& name) {
        const std::size_t prefix = sizeof kPrivatePrefix - 1;
        return name.compare(0, prefix, kPrivatePrefix) == 0 && isGuid(name.substr(prefix));
      });
    }
    if (drive) break;
  }
}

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
  guarded("Fatal error during installation while removing left private copies", [&] { removeLeftCopies(); });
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
                     // The restart finishes only what was scheduled: whatever failed is not.
                     if (!g_DLLErrors.empty()) return -1;
                     return manager().rebootNeeded ? -2 : 0;
                   });
}

}  // extern "C"
