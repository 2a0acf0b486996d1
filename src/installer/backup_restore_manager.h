#pragma once
// BackupRestoreManager: what an installation saved before an upgrade (its
// folders, a registry key, the vault database), so that a failed upgrade can
// be rolled back and a good one committed. One per process, used by the
// installer's one thread; backup, commit and rollback happen in one process.
// A folder's restore keeps its plan beside the backup while it runs, so that
// one cut short is finished by the next RollbackInstallation (for the
// configuration folder) or backup of that folder, in whatever process.
// What a rollback obeys (each backup folder, the registry's and the
// database's files) is kept by its identity and digest (backup_proof.h)
// and proved before anything is changed: what another account put in its
// place is refused, naming who could have, and nothing is restored from it.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "installer/backup_proof.h"
#include "installer/rollback_plan.h"

namespace Corvell {

struct RestorePlace;

struct FolderBackupEntry {
  std::string source;  // the folder saved (Windows path)
  std::string backup;  // its hidden copy beside it
  FolderFacts facts;   // the source folder's own, given back on restore
  MadeFolder made;     // the copy's folder as made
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
  // Makes the hidden "~<name>-<GUID>" beside `path`: its Windows path; its
  // descriptor in `folder` (-1 where it could not be made) and record in `made`.
  std::string createBackupFolder(const std::string& path, MadeFolder& made, int& folder);
  void restoreFolder(const FolderBackupEntry& entry);
  // Carries the plan out from its step; false when the rest waits for the restart.
  bool carryOut(RollbackPlan plan, const RestorePlace& place);
  // Finishes the restores of `source` that an earlier run left cut short,
  // except those of the backups in `folders`; false when one waits for the restart.
  bool finishInterruptedRestores(const std::string& source);
  void restoreRegistry();
  void restoreDatabase();
  // Removes the private copies of dumps that earlier restores, killed or
  // cut short, left in /var/tmp and on the server root's drive: those this
  // account made, by their names, that no restore holds. Never raises.
  void removeLeftCopies();
  // Empties the live folder through descriptors; false where what is
  // left waits for the restart.
  bool cleanupFolder(const RestorePlace& place, const std::string& source);
  // Empties the folder open at `folder` (`shown` its Windows path), not
  // leaving the file system `device` and its mount `mount`; `depth` below
  // the live folder.
  bool cleanFolder(int folder, const std::string& shown, dev_t device, const platform::MountFacts& mount, int depth);
  // Moves the folder `fromName` of the folder open at `fromAt` to `toName`
  // of `toAt` (`from` and `to` their Windows paths): true where it was
  // renamed whole (at once or at restart), else moved entry by entry.
  // Where `expected` is given, only that folder is moved: another one at
  // its name is refused, and moved back where a rename already took it.
  bool moveDirectory(int fromAt, const std::string& fromName, int toAt, const std::string& toName,
                     const std::string& from, const std::string& to, const platform::FileId* expected = nullptr);
  void moveDirectoryAtReboot(const std::string& from, const std::string& to, const FolderFacts& facts,
                             const platform::FileId* made);
  void deleteOnReboot(const std::string& path);
  void moveOnReboot(const std::string& from, const std::string& to);
  // Removes the backup `file` and its folder as made, and forgets both.
  void removeBackupFile(std::string& file, MadeFile& made);

  MadeFile registryMade;
  MadeFile databaseMade;
};

}  // namespace Corvell
