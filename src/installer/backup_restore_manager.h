#pragma once
// BackupRestoreManager: what an installation saved before an upgrade (its
// folders, a registry key, the vault database), so that a failed upgrade can
// be rolled back and a good one committed. One per process, used by the
// installer's one thread; backup, commit and rollback happen in one process.
// A folder's restore keeps its plan beside the backup while it runs, so that
// one cut short is finished by the next RollbackInstallation (for the
// configuration folder) or backup of that folder, in whatever process.

#include <functional>
#include <string>
#include <vector>

#include "installer/rollback_plan.h"

namespace Corvell {

struct FolderBackupEntry {
  std::string source;  // the folder saved (Windows path)
  std::string backup;  // its hidden copy beside it
  FolderFacts facts;   // the source folder's own, given back on restore
};

class BackupRestoreManager {
 public:
  static BackupRestoreManager& instance();

  // Copies the folder's content into a new hidden "~<name>-<GUID>" beside it.
  void BackupFolderImpl(const std::string& folder);
  // Saves the key `hive` ("HKEY_LOCAL_MACHINE\...") to "regbackup.reg" in a
  // backup folder made for `folder` + "\registry".
  void BackupRegistryImpl(const std::string& hive, const std::string& folder);
  // Dumps "Vault" of ".\VUVADE_DE" to "database.bak" in a backup folder made
  // for `folder` (the server root + "\database").
  void BackupDatabaseImpl(const std::string& folder);
  // Drops "Vault" when the local instance is a full SQL Server (type 0) and
  // removes the data folder's database files and the folder once empty.
  void DeleteDatabaseImpl(const std::string& dataFolder);
  // Folders, then the registry, then the database; each item under its own
  // guard, so one failing does not stop the others.
  void RestoreAll();
  void CommitInstallationImpl(bool deleteBackup);

  // Test seam: the seconds a database dump or restore may take (null: the
  // setting "DbBRTimeOut", default 1800).
  static void setTimeoutSource(unsigned (*source)());
  // Test seam: called before each change a restore makes ("plan", "delete",
  // "move", "facts"); tests kill the process from here. Empty: none.
  static void setStepHook(const std::function<void(const char* step)>& hook);

  std::vector<FolderBackupEntry> folders;
  std::string registryBackup;
  std::string registryHive;  // where the saved key goes back to
  std::string databaseBackup;
  bool rebootNeeded = false;

 private:
  BackupRestoreManager() = default;
  std::string createBackupFolder(const std::string& path);
  void restoreFolder(const FolderBackupEntry& entry);
  // Carries the plan out from its step; false when the rest waits for the restart.
  bool carryOut(RollbackPlan plan);
  // Finishes the restores of `source` that an earlier run left cut short,
  // except those of the backups in `folders`; false when one waits for the restart.
  bool finishInterruptedRestores(const std::string& source);
  void restoreRegistry();
  void restoreDatabase();
  bool cleanupFolder(const std::string& folder);
  void moveDirectory(const std::string& from, const std::string& to);
  void moveDirectoryAtReboot(const std::string& from, const std::string& to, const FolderFacts& facts);
  void deleteOnReboot(const std::string& path);
  void moveOnReboot(const std::string& from, const std::string& to);
  void removeBackupFile(std::string& file);
};

}  // namespace Corvell
