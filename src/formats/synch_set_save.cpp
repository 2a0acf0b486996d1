// Changing a synchronisation set and writing it back. Changes live twice:
// in the entries, where readers see them at once, and in the pending
// changes, which are all a save carries into the files: it rereads the
// files under the lock and applies them there, so what other processes
// saved since this set was opened survives.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "database/db_interface_manager.h"
#include "database/secondary_storage_data_object.h"
#include "formats/folder_claim.h"
#include "formats/folder_flushes.h"
#include "formats/left_transaction.h"
#include "formats/mount_marker.h"
#include "formats/mount_text.h"
#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/sync_set_lock.h"
#include "formats/synch_set.h"
#include "formats/task_folder.h"
#include "formats/task_transaction_interface.h"
#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "platform/handle_table.h"
#include "platform/sync_objects.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_base.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace {

constexpr int kModule = 1;
constexpr int kRelinkModule = 5;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
constexpr int kCreate = 1;
constexpr int kModify = 0;
constexpr std::uint32_t kStorageClass = 0xFF0000;
constexpr std::size_t kJournalInTaskArea = 40;
constexpr std::size_t kTaskGuidLength = 39;

int asInt(std::uint32_t number) { return static_cast<int>(number); }

bool alwaysDrop(const DataObjects::TaskDataObject&) { return true; }

// 0 (nothing to compare) also for a file that cannot be read: a damaged
// original, whose working copy was made from its partner, is replaced
// whatever it holds.
std::uint64_t crcOfExisting(const std::string& path) {
  if (!FileBase::exists(path)) return 0;
  try {
    return FileBase::getFullFileCRC(path);
  } catch (const std::exception& error) {
    log_show(kModule, kWarning, "%s", error.what());
    return 0;
  }
}

bool isOwnedBy(const std::string& owner, const DataObjects::TaskDataObject& task) {
  return sameTaskGuid(owner, task.guid.substr(0, kTaskGuidLength));
}

// Whether `name` is one of `names`, letter case aside, as the folder's
// names are.
bool isAmong(const std::string& name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&name](const std::string& one) { return boost::algorithm::iequals(one, name); });
}

// A new task's set is made only in a folder that holds no synchronisation
// file of another task, nor a snapshot's cached copy of one (the snapshot
// cleaner would put it back over the new set): folders are shared by names
// that the file system folds together and by computers without host names,
// while the vault database tells such tasks apart, and the new set would
// take the other task's safesets for its own. Files that an abandoned
// mount's marker proves its own (`proven`) go with that marker instead.
void refuseAnotherTasksFiles(const DataObjects::TaskDataObject& task, const std::string& location,
                             const std::vector<std::string>& proven) {
  for (const std::string& name : Pool::taskFilesIn(location)) {
    if (!Pool::holdsSynchSet(name) || isAmong(name, proven)) continue;
    const std::string owner = taskGuidInHeader(location + name);
    if (isOwnedBy(owner, task)) continue;
    if (VSynchSet::isSetFileName(name)) {
      throw VaultUtilities::Error(kModule, kError,
                                  "The folder '%s' holds the synch files of task %s: task '%s' cannot be made there",
                                  location.c_str(), owner.c_str(), task.name.c_str());
    }
    throw VaultUtilities::Error(kModule, kError,
                                "The folder '%s' holds %s, a snapshot's copy of the synch files of task %s: task '%s' "
                                "cannot be made there",
                                location.c_str(), name.c_str(), owner.c_str(), task.name.c_str());
  }
}

// The claim of the folder by a mount of another task that ended without
// its task row: what its marker proves its own may go before the set is
// made. A marker of a live mount or of a task that the vault holds keeps
// the folder that mount's; the task's own marker is its mount's business.
std::optional<Pool::FolderClaim> leftMountOf(const DataObjects::TaskDataObject& task, const std::string& location) {
  std::optional<Pool::MountMarker> marker;
  // A folder not made yet (or a file in its place) holds no marker.
  if (!FileBase::exists(location + Pool::MountMarker::FILE_NAME)) return std::nullopt;
  try {
    marker = Pool::readMountMarker(location);
  } catch (const std::runtime_error& unread) {
    // Nobody can tell whose it is, nor what it proves.
    throw VaultUtilities::Error(kModule, kError,
                                "The folder '%s' holds a mount marker that cannot be read (%s): task "
                                "'%s' cannot be made there",
                                location.c_str(), unread.what(), task.name.c_str());
  }
  if (!marker || Pool::MountText::sameGuid(marker->taskGuid, task.guid)) return std::nullopt;
  DatabaseInterfaces::DbInterfaceManager manager;
  Pool::FolderClaim claim(location, *manager.administratorInterface());
  if (claim.held()) {
    throw VaultUtilities::Error(kModule, kError,
                                "The folder '%s' holds the marker of a mount of task %s, under way or unfinished: task "
                                "'%s' cannot be made there",
                                location.c_str(), marker->taskGuid.c_str(), task.name.c_str());
  }
  return claim;
}

// Whether the set at `path` is one that a making of another task left, as
// far as the set itself tells: whole, of its first journal, holding no
// entry, and naming a task GUID that is not `task`'s. What cannot be read
// is no such set.
bool isEmptyFirstSetOfAnother(const std::string& path, const DataObjects::TaskDataObject& task, std::string& owner) {
  try {
    RecordContainer<SyncEntryRecord> file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    file.verify(true);
    owner = file.header().getTaskIdentification();
    const bool first = coding::get_le32(file.header().taskArea + kJournalInTaskArea) == 1;
    const bool empty = file.recordCount() == 0;
    file.close(false);
    return first && empty && Pool::MountText::isGuidText(owner) && !isOwnedBy(owner, task);
  } catch (const std::exception&) {
    return false;
  }
}

// A making whose drive failed under it, its own clean-up too, leaves its
// set, which would refuse the name for ever. Such a set names a task that
// the vault does not hold, no save ever reached it (no entry, its first
// journal) and no mount marker names it: it describes no data, and the
// names of its files (of synch.dat and synch.mir) are answered, for the
// making to remove once every check has passed. Anything else of another
// task still refuses the making; `proven` goes with its marker.
struct LeftSet {
  std::string name;
  std::string owner;
};
std::vector<LeftSet> leftOfFailedMakings(const DataObjects::TaskDataObject& task, const std::string& location,
                                         const std::vector<std::string>& proven) {
  std::optional<Pool::MountMarker> marker;
  if (FileBase::exists(location + Pool::MountMarker::FILE_NAME)) marker = Pool::readMountMarker(location);
  std::vector<LeftSet> left;
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    std::string owner;
    if (isAmong(name, proven) || !FileBase::exists(location + name) ||
        !isEmptyFirstSetOfAnother(location + name, task, owner)) {
      continue;
    }
    if (marker && (sameTaskGuid(marker->taskGuid, owner) || marker->placed(name))) continue;
    DatabaseInterfaces::DbInterfaceManager manager;
    if (vaultHoldsTaskGuid(*manager.administratorInterface(), owner)) continue;
    left.push_back(LeftSet{name, owner});
  }
  return left;
}

// The transaction files of the folder, judged: a transaction of a task the
// vault holds is that task's, and refuses the making unless it is the task
// made (its playback then comes first, as at any opening of its set). For a
// task whose row was just added (`newRow`) a transaction of its own GUID is
// an earlier row's that the vault deleted, and goes as a gone task's does.
// The vault is asked only when there is something to judge: a folder
// without transaction files needs no database.
std::optional<Pool::LeftTransaction> transactionIn(const DataObjects::TaskDataObject& task, const std::string& location,
                                                   bool newRow) {
  if (Pool::transactionFilesIn(location).empty()) return std::nullopt;
  DatabaseInterfaces::DbInterfaceManager manager;
  Pool::LeftTransaction transaction(location, *manager.administratorInterface(), newRow ? task.guid : std::string());
  for (const std::string& held : transaction.heldTasks()) {
    if (isOwnedBy(held, task)) continue;
    throw VaultUtilities::Error(kModule, kError,
                                "The folder '%s' holds %s of a transaction of task %s: task '%s' cannot be made there. "
                                "The folder is that task's while the vault holds it: make the task under another "
                                "name, or, if task %s is no longer wanted, delete it from the vault and make the task "
                                "again",
                                location.c_str(), transaction.files().front().c_str(), held.c_str(), task.name.c_str(),
                                held.c_str());
  }
  return transaction;
}

// The names a making of a set writes in its folder besides the two files:
// their working copies and the copies kept while each is replaced.
const char* const kMadeBeside[] = {"", FileBase::NEW_FILE_EXTENSION, FileBase::BACKUP_FILE_EXTENSION};

// Those of the names a making writes that lie in `location`.
std::vector<std::string> presentOf(const std::string& location) {
  std::vector<std::string> present;
  for (const char* file : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    for (const char* extension : kMadeBeside) {
      if (FileBase::exists(location + file + extension)) present.push_back(std::string(file) + extension);
    }
  }
  return present;
}

// What a failed making wrote goes, so that the next making of the name is
// not refused for it: each file that was not there before (nor the file it
// is a copy of) and names the task in its header; a working copy whose
// header was never whole is this making's too. The removal is on disk
// before the error goes up; a removal that fails is logged, and the
// making's own error is the one raised.
void removeWhatAFailedMakingWrote(const DataObjects::TaskDataObject& task, const std::string& location,
                                  const std::vector<std::string>& before) {
  const auto wasThere = [&before](const std::string& name) {
    return std::any_of(before.begin(), before.end(),
                       [&name](const std::string& there) { return boost::algorithm::iequals(there, name); });
  };
  try {
    FolderFlushes removed;
    for (const char* file : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
      for (const char* extension : kMadeBeside) {
        const std::string name = std::string(file) + extension;
        const std::string path = location + name;
        if (wasThere(name) || wasThere(file) || !FileBase::exists(path)) continue;
        bool owned = false;
        try {
          owned = isOwnedBy(taskGuidInHeader(path), task);
        } catch (const std::exception&) {
          owned = std::strcmp(extension, FileBase::NEW_FILE_EXTENSION) == 0;
        }
        if (!owned) continue;
        if (!FileBase::deleteFile(path.c_str())) {
          throw std::runtime_error(VaultUtilities::formatMessage("Could not delete '%s'", path.c_str()));
        }
        removed.add(path);
      }
    }
    removed.flush();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "The failed making of task '%s' left files in '%s': %s", task.name.c_str(),
             location.c_str(), error.what());
  }
}

// The named mutex of one task's secondary-pool sizes, held while alive.
class SecondarySizesLock {
 public:
  explicit SecondarySizesLock(std::uint32_t taskId) {
    const std::string name = "Global\\SecondarySizes_" + std::to_string(taskId);
    mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
    if (!mutex_) throw std::runtime_error("Could not create secondary storage totals lock");
    const DWORD result = WaitForSingleObject(mutex_, INFINITE);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) {
      CloseHandle(mutex_);
      throw std::runtime_error("Could not obtain secondary storage totals lock");
    }
  }
  ~SecondarySizesLock() {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  SecondarySizesLock(const SecondarySizesLock&) = delete;
  SecondarySizesLock& operator=(const SecondarySizesLock&) = delete;

 private:
  HANDLE mutex_;
};

// A time with a zone mark is re-expressed in zone 0; one that cannot be
// keeps its time.
void foldIntoZoneZero(std::uint32_t number, isotime& time) {
  if (time.typeAndZone < 0x1000) return;
  isotime converted;
  if (dat_adjtime(&converted, &time, 0) > 0) {
    time = converted;
  } else {
    log_show(kModule, kWarning, "Failed to convert to GMT for SS#%d, original backup time will be used ...",
             asInt(number));
  }
}

}  // namespace

VSynchSet::VSynchSet(bool raiseReplicationEvent, DataObjects::ReplicationDirection direction)
    : VSynchSet(IncludePartialEntries, raiseReplicationEvent, direction) {
  skipPresenceCheck_ = true;
}

int VSynchSet::AddEntry(VSynchEntry* entry) {
  if (!entry) throw std::runtime_error("Failed to add synch entry. nullptr record.");
  std::unique_ptr<VSynchEntry> owned(entry);
  const std::uint32_t number = entry->synchnum;
  auto found = entries_.find(number);
  if (found != entries_.end() && found->second->active) {
    owned.release();  // the caller keeps what was refused
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Attempting to create already existing safeset record(synch) %d.", asInt(number)));
  }
  entry->active = true;
  pendingChanges_[number] = PendingChange{kCreate, *entry};
  // An inactive entry of that number keeps its place until the next save.
  if (found == entries_.end()) entries_.emplace(number, owned.release());
  return static_cast<int>(NumEntries()) - 1;
}

int VSynchSet::update(const VSynchEntry& entry) {
  const std::uint32_t number = entry.synchnum;
  int result = -1;
  auto found = entries_.find(number);
  if (found != entries_.end() && found->second->active) {
    *found->second = entry;
    result = 1;
  }
  auto pending = pendingChanges_.find(number);
  if (pending != pendingChanges_.end() && pending->second.kind == kCreate) {
    pending->second.entry = entry;
  } else {
    pendingChanges_[number] = PendingChange{kModify, entry};
  }
  return result;
}

void VSynchSet::relink(std::uint32_t number, LoggingOption option) {
  auto deleted = entries_.find(number);
  if (deleted == entries_.end()) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Could not find a safeset to delete while relinking: #%08d", asInt(number)));
  }
  const std::uint32_t storageClass = deleted->second->peripheral & kStorageClass;
  // The nearest entry at or below the deleted one's previous number (never
  // 0) of the same class; walked over the map, not over the numbers.
  std::uint32_t parent = 0;
  for (auto below = std::make_reverse_iterator(entries_.upper_bound(deleted->second->synchcmp));
       below != entries_.rend() && below->first >= 1; ++below) {
    if ((below->second->peripheral & kStorageClass) == storageClass) {
      parent = below->first;
      break;
    }
  }
  const bool verbose = option == LogRelinking;
  bool relinked = false;
  for (auto it = deleted; it != entries_.end(); ++it) {
    VSynchEntry& dependant = *it->second;
    if ((dependant.peripheral & kStorageClass) != storageClass || !dependant.active || dependant.synchcmp != number) {
      continue;
    }
    if (verbose) {
      if (parent != 0) {
        log_show(kRelinkModule, kInformation, "Marking safeset %d to have safeset %d as a parent", asInt(it->first),
                 asInt(parent));
      } else {
        log_show(kRelinkModule, kInformation, "Changing synch entry %d to have parent 0", asInt(it->first));
      }
    }
    VSynchEntry changed(dependant);
    changed.synchcmp = parent;
    update(changed);
    relinked = true;
  }
  if (!relinked && verbose) {
    log_show(kRelinkModule, kInformation, "Next dependent safeset for %08d doesn't exist", asInt(number));
  }
}

void VSynchSet::deleteSyncAndRelink(std::uint32_t number, LoggingOption option) {
  relink(number, option);
  if (option == LogRelinking) log_show(kRelinkModule, kInformation, "Removing master sync entry: %08d", asInt(number));
  auto found = entries_.find(number);
  // An entry that is inactive already counts as deleted.
  if (found == entries_.end() || !found->second->active) return;
  VSynchEntry removed(*found->second);
  removed.active = false;
  update(removed);
  found->second->active = false;
}

void VSynchSet::Purge() {
  Close(false, nullptr);
  clearEntries();
}

void VSynchSet::Close(bool save, bool (*dropPartialEntries)(const DataObjects::TaskDataObject&)) {
  if (oldFileFormat_) closeStreams();
  if (!save) {
    if (transaction_) {
      transaction_->recordDelete(location_ + mainFileName_);
      transaction_->recordDelete(location_ + mirrorFileName_);
    }
    updateOriginalSize(false);
    return;
  }
  if (logCheckTraceLevel(kTrace)) {
    log_show(kModule, kInformation, "Close synch set (with save) for the location '%s'", location_.c_str());
    if (oldFileFormat_) log_show(kModule, kTrace, "%s", "Saving synch data in new format");
  }
  if (!dropPartialEntries) {
    log_show(kModule, kWarning, "%s",
             "Meta Data saving check method was not provided for Saving synch data. Meta Data only safesets will not "
             "be eliminated");
  }
  SyncSetLock lock(location_);
  // Under the lock that a mount's roll-back holds while it removes its task.
  requireTaskInVault();
  const bool dropPartial = dropPartialEntries && task_ && dropPartialEntries(*task_);
  generateFinalSyncList(dropPartial, true);
  ++journal_;

  std::vector<std::string> backups;
  for (const std::string* name : {&mainFileName_, &mirrorFileName_}) {
    backups.emplace_back();
    writeFile(*name, backups.back());
  }
  if (transaction_) {
    for (const auto& file :
         {std::make_pair(&mainFileName_, MAIN_FILE_NAME), std::make_pair(&mirrorFileName_, MIRROR_FILE_NAME)}) {
      const std::string working = location_ + *file.first;
      const std::string original = location_ + file.second;
      IndexFileBase::changeFileNameInHeader(VFileName(working), VFileName(file.second), 0);
      // With the original's CRC, a playback renames over no file but the
      // one this save replaces (none there: 0, nothing to compare). The
      // copy is durable already: writeFile flushed it and moved it into its
      // name write-through, and the header's new name was flushed.
      transaction_->recordDurableRename(FileBase::getFullFileCRC(working), working, crcOfExisting(original), original);
    }
  }
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) FileBase::deleteFile(it->c_str());
  updateOriginalSize(true);
  if (task_ && raiseReplicationEvent_) {
    try {
      DatabaseInterfaces::DbInterfaceManager manager;
      manager.replicationInterface()->addReplicationEvent(*task_, 1, 1, -1, direction_);
    } catch (const std::exception& error) {
      log_show(kModule, kWarning, "Failed to raise replication event when SynchSet changed for task %s (%s).",
               task_->name.c_str(), error.what());
    }
  }
}

void VSynchSet::writeFile(const std::string& name, std::string& backup) {
  const std::string finalPath = location_ + name;
  const std::string newPath = finalPath + FileBase::NEW_FILE_EXTENSION;
  RecordContainer<SyncEntryRecord> file;
  try {
    file.open(newPath.c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    OutputRecordContainerIterator<SyncEntryRecord> out(file);
    for (const auto& item : entries_) *out++ = *item.second;
    IndexFileHeader& header = file.header();
    if (task_) {
      header.setTaskIdentification(task_->guid.substr(0, kTaskGuidLength));
    } else if (header.getTaskIdentification().empty()) {
      log_show(kModule, kWarning, "%s",
               "Task GUID is not specified. Synch.dat file is committed with nullptr Task GUID");
      header.setTaskIdentification("nullptr");
    }
    coding::put_le32(header.taskArea + kJournalInTaskArea, journal_);
    file.commit(true, finalPath.c_str());
    // Flushed to disk before the move, so a power loss never leaves a
    // renamed but empty file; the move itself syncs the directory.
    file.close(true);
    backup = finalPath + FileBase::BACKUP_FILE_EXTENSION;
    // A move refused (no room for the copy of the old file on a full drive)
    // leaves the working copy, which goes with the rest below.
    FileBase::stagedRename(finalPath.c_str());
  } catch (const std::exception&) {
    try {
      file.close(false);
    } catch (const std::exception&) {
      // the write error is the one to report
    }
    sys_delete(newPath.c_str());
    throw;
  }
}

void VSynchSet::generateFinalSyncList(bool dropPartial, bool verbose) {
  const std::uint32_t journal = journal_;
  clearEntries();
  const PartialEntryMode mode = mode_;
  if (!dropPartial && mode_ == ExcludePartialEntries) {
    mode_ = IncludePartialEntries;
    log_show(kModule, kInformation, "%s", "Saving synch data with Meta Data information");
  }
  reloading_ = true;
  try {
    // A save before this one left them named as the files they replace.
    if (transaction_) nameWorkingCopies();
    if (olderFormatToLoad(location_)) {
      loadOldFormatEntries(location_, false);
    } else {
      loadEntries(location_, false);
    }
  } catch (...) {
    mode_ = mode;
    reloading_ = false;
    journal_ = journal;
    throw;
  }
  mode_ = mode;
  reloading_ = false;
  journal_ = journal;
  // A file whose records were not read (format version below 2) would be
  // saved over with an empty set.
  if (unloadedRecords_) {
    clearEntries();
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Synch files in '%s' hold records of an unexpected format version; they are not saved over",
        location_.c_str()));
  }

  // Pending changes are few: each finds its entry rather than every entry
  // looking for a change. Both go in ascending number.
  for (auto pending = pendingChanges_.begin(); pending != pendingChanges_.end();) {
    auto found = entries_.find(pending->first);
    if (found == entries_.end()) {
      ++pending;
      continue;
    }
    if (pending->second.kind == kCreate) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("Could not create sync entry #%08d: it already exists", asInt(found->first)));
    }
    *found->second = pending->second.entry;
    pending = pendingChanges_.erase(pending);
  }
  for (const auto& pending : pendingChanges_) {
    if (entries_.count(pending.first) != 0) continue;
    if (pending.second.kind == kModify) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Could not modify sync #%08d: it was deleted by another process", asInt(pending.first)));
    }
    entries_.emplace(pending.first, new VSynchEntry(pending.second.entry));
  }

  // One walk removes the inactive entries and folds the others' times into
  // zone 0; the dependant check only reads what folding leaves alone.
  for (auto it = entries_.begin(); it != entries_.end();) {
    VSynchEntry& entry = *it->second;
    if (entry.active) {
      foldIntoZoneZero(it->first, entry.backuptime);
      ++it;
      continue;
    }
    if ((entry.peripheral & VSynchEntry::OFFLINE) == 0) {
      for (auto later = std::next(it); later != entries_.end(); ++later) {
        const VSynchEntry& dependant = *later->second;
        if (dependant.active && (dependant.peripheral & VSynchEntry::OFFLINE) == 0 && dependant.synchcmp == it->first) {
          throw VaultUtilities::Error(kModule, kError,
                                      "Safeset %u cannot be deleted because safeset %u is dependent on it", it->first,
                                      later->first);
        }
      }
    }
    delete it->second;
    it = entries_.erase(it);
  }
  if (oldFileFormat_) adjustPreviousNumbers(verbose);
}

bool VSynchSet::isTaskSet() const {
  // The folder of an opened set stays the one it was opened in.
  if (!taskSet_) taskSet_ = task_ && isTaskSynchFolder(*task_, location_);
  return *taskSet_;
}

void VSynchSet::requireTaskInVault() const {
  if (!isTaskSet() || vaultHoldsTask(*task_)) return;
  throw VaultUtilities::Error(kModule, kError,
                              "Task '%s' is no longer in the vault: its synch set in '%s' is not saved",
                              task_->name.c_str(), location_.c_str());
}

void VSynchSet::updateOriginalSize(bool force) {
  if (!isTaskSet()) return;
  std::uint64_t size = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((it->second->peripheral & 0x160000) == 0) {
      size = static_cast<std::uint64_t>(it->second->originalBytes.GetInt64());
      break;
    }
  }
  if (!force && size == task_->originalSize) return;
  DatabaseInterfaces::DbInterfaceManager manager;
  manager.administratorInterface()->setTaskOriginalSize(task_->id, size);
}

void VSynchSet::createNew(const DataObjects::TaskDataObject& task, bool raiseReplicationEvent,
                          DataObjects::ReplicationDirection direction) {
  DataObjects::TaskDataObject copy(task);
  createNew(task, TaskStorageDescriptor::getSynchFilesStorageLocation(copy), raiseReplicationEvent, direction);
}

void VSynchSet::createNew(const DataObjects::TaskDataObject& task, const char* directory, bool raiseReplicationEvent,
                          DataObjects::ReplicationDirection direction) {
  createNew(task, std::string(directory ? directory : ""), raiseReplicationEvent, direction);
}

void VSynchSet::createNew(const DataObjects::TaskDataObject& task, const std::string& directory,
                          bool raiseReplicationEvent, DataObjects::ReplicationDirection direction) {
  make(task, directory, raiseReplicationEvent, direction, false);
}

void VSynchSet::createNewOfAddedTask(const DataObjects::TaskDataObject& task, bool raiseReplicationEvent,
                                     DataObjects::ReplicationDirection direction) {
  DataObjects::TaskDataObject copy(task);
  make(task, TaskStorageDescriptor::getSynchFilesStorageLocation(copy), raiseReplicationEvent, direction, true);
}

void VSynchSet::make(const DataObjects::TaskDataObject& task, const std::string& directory, bool raiseReplicationEvent,
                     DataObjects::ReplicationDirection direction, bool newRow) {
  std::string location = directory;
  AddTrailingSlash(location);
  // Held from the check to the save, so that no mount places its files
  // between them.
  SyncSetLock lock(location);
  // Every check comes before the first change: a refused making leaves
  // the folder as it found it.
  const std::optional<Pool::FolderClaim> left = leftMountOf(task, location);
  std::vector<std::string> cleared = left ? left->proven() : std::vector<std::string>();
  const std::vector<LeftSet> failed = leftOfFailedMakings(task, location, cleared);
  std::vector<std::string> failedNames;
  for (const LeftSet& set : failed) failedNames.push_back(set.name);
  cleared.insert(cleared.end(), failedNames.begin(), failedNames.end());
  refuseAnotherTasksFiles(task, location, cleared);
  const std::optional<Pool::LeftTransaction> transaction = transactionIn(task, location, newRow);

  const std::string before = "before task '" + task.name + "' is made there";
  if (transaction) transaction->clear(before);
  for (const LeftSet& set : failed) {
    log_show(kModule, kWarning, "Removing %s left in '%s' by a failed making of task %s %s", set.name.c_str(),
             location.c_str(), set.owner.c_str(), before.c_str());
  }
  Pool::removeFolderFiles(location, failedNames);
  if (left) {
    log_show(kModule, kWarning, "Removing what a mount of task %s left in '%s' %s", left->marker()->taskGuid.c_str(),
             location.c_str(), before.c_str());
    left->clear();
  }
  const std::vector<std::string> present = presentOf(location);
  try {
    VSynchSet set(raiseReplicationEvent, direction);
    set.Open(directory, task, true);
    set.Close(true, &alwaysDrop);
  } catch (...) {
    removeWhatAFailedMakingWrote(task, location, present);
    throw;
  }
}

void VSynchSet::normalizeTaskSizes(const DataObjects::TaskDataObject& task, VBigInt& total, VBigInt& used) {
  if (!(used > total)) return;
  log_show(kModule, kWarning,
           "An attempt to update task %s with conflicting pool sizes: used (%s) > than total (%s). Forcing the used "
           "size to be equal to the total size...",
           task.name.c_str(), used.GetNumStr().c_str(), total.GetNumStr().c_str());
  used = total;
}

void VSynchSet::incrementTaskSecondaryPoolSizes(const DataObjects::TaskDataObject& task, const std::string& poolGuid,
                                                VBigInt total, VBigInt used) {
  std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory(DatabaseInterfaces::getVaultInfoFactoryInstance(true));
  if (!factory) throw std::runtime_error("DB Interface Manager could not create factory");
  std::unique_ptr<DatabaseInterfaces::AdministratorInterface> database(factory->createAdministratorInterface());
  if (!database) throw std::runtime_error("DB Interface Manager could not create administrator interface");
  // Read, add, write back: one process at a time per task, or increments get lost.
  SecondarySizesLock lock(task.id);
  std::vector<DataObjects::SecondaryStorageDataObject> storages;
  database->getTaskSecondaryStorages(task.id, storages);
  normalizeTaskSizes(task, total, used);
  for (DataObjects::SecondaryStorageDataObject& storage : storages) {
    if (!boost::algorithm::iequals(storage.poolGuid, poolGuid)) continue;
    storage.physicalSize += total;
    storage.usedSize += used;
    database->updateSecondaryPool(storage.secondaryStorageId, storage);
    return;
  }
  throw std::runtime_error("Failed to update secondary storage totals.");
}
