#pragma once
// BackupRestoreManager: what an installation saved before an upgrade (its
// folders, a registry key, the vault database), so that a failed upgrade can
// be rolled back and a good one committed. One per process, used by the
// installer's one thread; backup, commit and rollback happen in one process.

#include <string>
#include <vector>

namespace Corvell {

struct FolderBackupEntry {
  std::string source;  // the folder saved (Windows path)
  std::string backup;  // its hidden copy beside it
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

  std::vector<FolderBackupEntry> folders;
  std::string registryBackup;
  std::string registryHive;  // where the saved key goes back to
  std::string databaseBackup;
  bool rebootNeeded = false;

 private:
  BackupRestoreManager() = default;
  std::string createBackupFolder(const std::string& path);
  void restoreFolder(const FolderBackupEntry& entry);
  void restoreRegistry();
  void restoreDatabase();
  bool cleanupFolder(const std::string& folder);
  void moveDirectory(const std::string& from, const std::string& to);
  void moveDirectoryAtReboot(const std::string& from, const std::string& to);
  void deleteOnReboot(const std::string& path);
  void moveOnReboot(const std::string& from, const std::string& to);
  void removeBackupFile(std::string& file);
};

}  // namespace Corvell
