#pragma once
// Pool::FolderClaim: what a task's synchronisation folder holds of tasks
// and of a mount's marker, read before anything is made there. A folder is
// one for every task whose name and computer lead to it (names that the
// file system folds together, computers without host names), while the
// vault database tells those tasks apart; so a mount, or the vault making a
// task, takes a folder only once it holds nothing of another task. A
// marker of a mount under way in another process, or of a task that the
// vault holds (a mount that a rerun may still finish), keeps the folder
// that mount's. One of neither was left by a mount that ended without its
// task: what it proves its own (its hidden copies, files it names with the
// size and CRC it names) may go with it. Everything here runs under the
// folder's SyncSetLock, which the caller holds from the check to the change
// it guards.

#include <optional>
#include <string>
#include <vector>

#include "formats/mount_marker.h"

namespace DatabaseInterfaces {
class AdministratorInterface;
}

namespace Pool {

// Whether a file of a synchronisation folder of that name is some task's,
// letter case aside: the synchronisation files, secondary index files,
// mounts' hidden copies, and a snapshot's cached copies of the
// synchronisation files ("synch.dat.vba-cached.<n>", as the snapshot
// cleaner takes them: a non-zero number after the last dot).
bool isTaskFileName(const std::string& name);
// Whether such a file holds a synchronisation set: synch.dat, synch.mir or
// a snapshot's cached copy of one.
bool holdsSynchSet(const std::string& name);
// The names of such files in `directory` (a folder path), in listing order.
std::vector<std::string> taskFilesIn(const std::string& directory);
// Whether a file of that name is a task transaction's, letter case aside:
// its log (and the log's ".CORRUPTED" copy), or its working copy of a task
// file (the file's whole name followed by the transaction's id of eight
// hexadecimal digits), also while a save writes it (".new", ".old"). A
// task file's own name is none.
bool isTransactionFileName(const std::string& name);
// The names of such files in `directory`, in listing order.
std::vector<std::string> transactionFilesIn(const std::string& directory);
// The marker in `directory`, when there is one: read only as a regular
// file of at most MountMarker::LARGEST bytes, no link followed. A marker
// that cannot be read or parsed raises std::runtime_error.
std::optional<MountMarker> readMountMarker(const std::string& directory);
// The marker in `directory` removed, durably, when its text holds `token`,
// parsed or not (MountMarker::tokenOf); another mount's stays. Whether it
// was removed.
bool removeOwnMountMarker(const std::string& directory, const std::string& token);

// The task files of `directory` split into those `marker` (none: no file)
// proves its mount's (its hidden copies, files it names with the size and
// CRC it names) and the others, in listing order: one look per name, for a
// marker may name tens of thousands of files.
void splitByMarker(const std::string& directory, const MountMarker* marker, std::vector<std::string>& proven,
                   std::vector<std::string>& others);
// The task files of `directory` that `marker` proves its mount's, as
// splitByMarker finds them.
std::vector<std::string> provenFiles(const std::string& directory, const MountMarker& marker);
// Whether the file `name` of `directory` is provably the mount's of
// `marker`: one of its hidden copies, or a file it names (letter case
// aside) with the size and CRC it names.
bool provenBy(const std::string& directory, const MountMarker& marker, const std::string& name);
// Raises std::runtime_error: `directory` holds `name`, a file of another
// task, so that the task `taskName` cannot be mounted there; the message
// names the ways out.
[[noreturn]] void refuseOtherTasksFile(const std::string& directory, const std::string& name,
                                       const std::string& taskName);

// The files `names` of `directory` removed, and their removal flushed
// before the caller removes the marker that proved them. Raises
// std::runtime_error naming the first that could not be deleted.
void removeFolderFiles(const std::string& directory, const std::vector<std::string>& names);

class FolderClaim {
 public:
  // Reads `directory`: its marker and, unless the marker keeps the folder,
  // every task file, each proven the marker's mount's or not. A marker
  // that cannot be read or parsed, or a file it names that cannot be read,
  // raises std::runtime_error. With `mountedGuid`, the GUID of a task to
  // be mounted there that the vault does not hold, the files that are not
  // proven are left() rather than others() when they are the set of an
  // earlier task of that GUID that the vault deleted by its rows (its
  // folder's files stay): every synchronisation file or snapshot copy
  // among them names that GUID, at least one does, the rest are secondary
  // index files, and the vault, asked by the GUID's one spelling, holds no
  // task of it.
  FolderClaim(const std::string& directory, DatabaseInterfaces::AdministratorInterface& administrator,
              const std::string& mountedGuid = std::string());

  const std::string& directory() const { return directory_; }
  const std::optional<MountMarker>& marker() const { return marker_; }
  // Whether the marker keeps the folder its mount's: a task the vault
  // holds, or a mount under way in another process. Nothing is proven then.
  bool held() const { return held_; }
  // The task files the marker proves its mount's, and every other one.
  const std::vector<std::string>& proven() const { return proven_; }
  const std::vector<std::string>& others() const { return others_; }
  // The files of a gone task of the mounted GUID, in listing order.
  const std::vector<std::string>& left() const { return left_; }

  // Raises std::runtime_error when a mount of the task `taskName` may not
  // take the folder: the marker keeps it, or it holds another task's file.
  void refuseMount(const std::string& taskName) const;
  // The proven files removed and their removal flushed, then the marker
  // removed durably. Raises std::runtime_error naming what failed.
  void clear() const;
  // The left files, each logged as a warning ending in `before`, removed
  // and their removal flushed. Raises std::runtime_error naming what failed.
  void clearLeft(const std::string& before) const;

 private:
  std::string directory_;
  std::optional<MountMarker> marker_;
  bool held_ = false;
  std::vector<std::string> proven_;
  std::vector<std::string> others_;
  std::vector<std::string> left_;
  std::string leftGuid_;  // the task whose files are left, as its files spell it
};

}  // namespace Pool
