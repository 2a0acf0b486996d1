#include "pool/task_mounter.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

#include "database/db_interface_manager.h"
#include "formats/file_flushes.h"
#include "formats/folder_claim.h"
#include "formats/mount_lock.h"
#include "formats/mount_marker.h"
#include "formats/sync_set_lock.h"
#include "formats/synch_entry.h"
#include "formats/synch_set.h"
#include "formats/task_row_lock.h"
#include "formats/transaction_log.h"
#include "foundation/big_int.h"
#include "foundation/error.h"
#include "foundation/hex_text.h"
#include "foundation/log_call.h"
#include "platform/atomic_file.h"
#include "platform/case_blind.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/sync_objects.h"
#include "pool/auto_unlock_manager.h"
#include "pool/disconnected_pool_storage_descriptor.h"
#include "pool/lock_object.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_engine_objects.h"
#include "pool/pool_factory.h"
#include "pool/pool_log_ids.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "pool/task_files_enumerator.h"
#include "pool/task_mount_files.h"
#include "pool/task_transaction.h"
#include "pool/task_utilities.h"
#include "storage_io/file_base.h"
#include "storage_io/file_commands.h"
#include "storage_io/file_services.h"
#include "storage_io/index_file_base.h"
#include "storage_io/path_helpers.h"
#include "storage_io/qo_helpers.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_connection_policies.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace {

using namespace LogIds;
using namespace mount_files;

constexpr std::uint32_t kTaskRecordVersion = 50;
constexpr std::uint32_t kLocationByte = 0xFF0000;

// A pool that the engine could not mount: the mount fails without more to log.
struct PoolMountFailed {};

boost::shared_ptr<PoolFactory> factoryOf(std::int32_t version) {
  return PoolFactory::getPoolFactory(static_cast<PoolVersion>(version));
}

// A value of this mount's own, which no one can guess.
std::string newToken() {
  std::vector<unsigned char> bytes(16);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(VaultUtilities::formatMessage("getrandom failed: err = %d", errno));
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  hexEncode(bytes, token);
  return token;
}

// Whether metadata-only safesets may be dropped when the set is saved: only
// when the whole task can be read-locked and nobody appends to it.
bool taskFullyLockable(const DataObjects::TaskDataObject& task) {
  Locking::AutoUnlockManager manager(task, "");
  if (!manager.tryLock(Locking::PoolSystemLock(Locking::READ_LOCK))) return false;
  log_show(kSystemModule, kTrace, "task can be fully locked for read (%s , #%d)", task.guid.c_str(),
           static_cast<int>(task.id));
  if (manager.hasAppendLocks()) {
    log_show(kSystemModule, kTrace, "    however, the task has outstanding Append lock(s) on it.");
    return false;
  }
  return true;
}

// The directory with its parents, when missing.
void makeDirectory(const std::string& directory) {
  if (!qo_PathExists(directory.c_str())) FileServices().__SHCreateDirectoryEx(nullptr, directory.c_str(), nullptr);
}

// The pool's index in the folder `directory` (with its trailing
// backslash): a file of the index format that bears its own name. A
// working copy of it (a compaction's, under the transaction's name) or any
// other copy bears the index's name, not its own, and is not the index.
std::optional<std::string> indexIn(const std::string& directory) {
  for (const std::string& name : filesMatching(directory + "*", false)) {
    const std::string path = directory + name;
    if (!IndexFileBase::isIndexFile(path)) continue;
    try {
      IndexFileBase file;
      file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
      file.verify(false);
      file.close(false);
      return path;
    } catch (const std::exception&) {
      continue;  // another file's copy, or no header of ours
    }
  }
  return std::nullopt;
}

// The folder of a Windows path, with its trailing backslash.
std::string folderOfPath(const std::string& path) {
  const std::string::size_type slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The one resolved spelling of a Windows path of ours; empty for none.
std::string resolved(const std::string& path) {
  std::string posix;
  return platform::to_posix_path(path, posix) ? posix : std::string();
}

// How a refusal of a pool the task holds ends: the ways out, after what to
// restore. Backups may have written to the pool since it joined, so it is
// never copied again over what they wrote.
std::string wayOut(const std::string& restore) {
  return ": " + restore +
         " and mount again to finish the task, or delete the task with its files and mount the export again, giving "
         "up the backups made since (a pool that backups may have written to since is never copied again from the "
         "export)";
}

// Whether the synchronisation entry places its safeset in the pool
// `poolGuid`: its location is the pool's GUID, in any of its spellings.
bool placesIn(const VSynchEntry& entry, const std::string& poolGuid) {
  const std::string& location = entry.location.GetPath();
  return platform::equal_nocase(location, poolGuid) || PoolInfoRecord::sameGuid(location, poolGuid);
}

// "safesets 9002, 9003" for a log line: the first few numbers and how many more.
std::string safesetsText(const std::vector<std::uint32_t>& numbers) {
  constexpr std::size_t kShown = 10;
  std::string text = numbers.size() == 1 ? "safeset " : "safesets ";
  for (std::size_t at = 0; at < numbers.size() && at < kShown; ++at) {
    text += (at == 0 ? "" : ", ") + std::to_string(numbers[at]);
  }
  if (numbers.size() > kShown) text += " and " + std::to_string(numbers.size() - kShown) + " more";
  return text;
}

// What a join or an export vouches for goes to disk before its record,
// left unflushed as an engine leaves its files: each file the engine lists
// for the pool (its snapshot: the index and the pool files, in whatever
// subfolder of the folders `given` it placed them), each folder on the
// way, and every file directly in those folders.
void addPlacedPool(FileFlushes& flushes, PoolFactory& factory, const std::string& taskGuid,
                   const boost::shared_ptr<PoolStorageDescriptor>& pool, const std::vector<std::string>& given) {
  for (const std::string& folder : given) flushes.addFilesIn(folder);
  const boost::shared_ptr<PoolSnapshot> snapshot = factory.createPoolSnapshot(taskGuid, pool);
  for (const std::string& path : *snapshot) flushes.addBelow(path, given);
}

// The text of the exception being handled.
std::string whatRaised() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

std::function<void(const char*)>& stepHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

}  // namespace

using namespace mount_files;

const char* const TaskMounter::MOUNTER_FILE_NAME = "mount.dat";

void TaskMounter::setStepHook(const std::function<void(const char* step)>& hook) { stepHook() = hook; }

TaskMounter::TaskMounter(const std::string& mountDirectory) : mountDirectory_(mountDirectory) {
  AddTrailingSlash(mountDirectory_);
}

TaskMounter::~TaskMounter() {
  try {
    if (mountIndex_.isOpened()) mountIndex_.close(false);
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::TaskMounter::~TaskMounter: %s", error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::TaskMounter::~TaskMounter");
  }
}

void TaskMounter::copyFile(const std::string& source, const std::string& destination) {
  FileServices files;
  if (files.__PathFileExists(destination.c_str())) FileBase::deleteFile(destination.c_str());
  if (!files.__CopyFile(source.c_str(), destination.c_str(), TRUE)) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to copy the file %s to %s: err = %d", source.c_str(),
                                                           destination.c_str(), static_cast<int>(GetLastError())));
  }
}

void TaskMounter::copySecondaryIdxFiles(const std::string& sourceDirectory, const std::string& destinationDirectory) {
  for (const std::string& name : filesMatching(sourceDirectory + "*.sec", true)) {
    copyFile(sourceDirectory + name, destinationDirectory + name);
  }
}

void TaskMounter::copyTaskFiles(const std::string& sourceDirectory, const std::string& destinationDirectory) {
  copyFile(sourceDirectory + VSynchSet::MAIN_FILE_NAME, destinationDirectory + VSynchSet::MAIN_FILE_NAME);
  copyFile(sourceDirectory + VSynchSet::MIRROR_FILE_NAME, destinationDirectory + VSynchSet::MIRROR_FILE_NAME);
  copySecondaryIdxFiles(sourceDirectory, destinationDirectory);
}

// "mount.dat" written whole or not at all: a private temporary committed,
// flushed and renamed over it.
void TaskMounter::writeMountIndex(const std::vector<PoolInfoRecord>& records) {
  const std::string target = mountDirectory_ + MOUNTER_FILE_NAME;
  const std::string temporary = platform::temporary_beside(target);
  try {
    mountIndex_.open(temporary.c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    OutputRecordContainerIterator<PoolInfoRecord> out(mountIndex_);
    for (const PoolInfoRecord& record : records) *out++ = record;
    if (!mountIndex_.header().setTaskIdentification(task_.guid)) {
      throw std::runtime_error("The task GUID " + task_.guid + " does not fit the mount index");
    }
    mountIndex_.commit(true, MOUNTER_FILE_NAME);
    mountIndex_.close(true);
    if (!FileServices().__MoveFileEx(temporary.c_str(), target.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to write %s: err = %d", target.c_str(),
                                                             static_cast<int>(GetLastError())));
    }
  } catch (...) {
    if (mountIndex_.isOpened()) mountIndex_.close(false);
    FileServices().__DeleteFile(temporary.c_str());
    throw;
  }
}

void TaskMounter::removeMountIndex() {
  const std::string path = mountDirectory_ + MOUNTER_FILE_NAME;
  if (!FileBase::deleteFile(path.c_str())) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to delete %s: err = %d", path.c_str(), static_cast<int>(GetLastError())));
  }
  if (qo_PathExists(mountDirectory_.c_str())) flushPath(mountDirectory_);
}

bool TaskMounter::exportTask(std::uint32_t taskId) {
  bool exported = false;
  try {
    DatabaseInterfaces::DbInterfaceManager manager;
    if (!manager.administratorInterface()->selectTaskByID(taskId, task_)) {
      throw std::runtime_error(VaultUtilities::formatMessage("Cannot find task : %u", taskId));
    }
    // A task whose mount has not ended lacks what that mount has yet to do;
    // none can start while the export runs.
    MountLock lock(task_.guid);
    // An open marker of another task's mount in its folder is no part of
    // this task.
    const std::optional<MountMarker> marker = readMountMarker(synchLocationOf(task_));
    if (marker && marker->state != MountMarker::State::Done && PoolInfoRecord::sameGuid(marker->taskGuid, task_.guid)) {
      throw std::runtime_error("The mount of task " + task_.name + " has not ended: mount it again to finish it");
    }
    std::vector<DataObjects::PoolDataObject> pools;
    manager.administratorInterface()->getTaskPools(task_.id, pools);
    if (pools.empty()) throw std::runtime_error("pool not found for task(from database): " + task_.guid);
    refuseOtherPlan(task_.guid, pools.size());

    std::vector<PoolInfoRecord> records(1, PoolInfoRecord(task_.name, kTaskRecordVersion, 0));
    makeDirectory(mountDirectory_);
    // A "mount.dat" of an earlier export must not stand beside the files
    // this one is about to replace.
    removeMountIndex();
    exported = true;
    FileFlushes files;
    for (const DataObjects::PoolDataObject& pool : pools) {
      if (pool.poolFlag) continue;
      const std::string poolDirectory = mountDirectory_ + pool.poolGuid + "\\";
      boost::shared_ptr<PoolStorageDescriptor> source = boost::make_shared<OnlinePoolStorageDescriptor>(pool, task_);
      boost::shared_ptr<PoolStorageDescriptor> target =
          boost::make_shared<DisconnectedPoolStorageDescriptor>(poolDirectory);
      if (!qo_PathExists(poolDirectory.c_str())) FileCommands::createPath(poolDirectory);
      const boost::shared_ptr<PoolFactory> factory = factoryOf(pool.poolVersion);
      boost::shared_ptr<PoolExporter> exporter = factory->createPoolExporter(task_.guid, source, target);
      log_show(kPoolModule, kInfo, "%s", "");
      log_show(kPoolModule, kInfo, "Exporting pool %s...", pool.poolGuid.c_str());
      if (!exporter->exportPool()) {
        exported = false;
        break;
      }
      addPlacedPool(files, *factory, task_.guid, target, {poolDirectory});
      log_show(kPoolModule, kInfo, "pool %s exported successfully", pool.poolGuid.c_str());
      records.push_back(
          PoolInfoRecord(pool.poolGuid, static_cast<std::uint32_t>(pool.poolVersion), PoolInfoRecord::ONLINE_LOCATION));
    }
    copyTaskFiles(synchLocationOf(task_), mountDirectory_);
    // "mount.dat" last, once everything it stands for is on disk: a
    // readable one means a whole export.
    if (exported) {
      files.addFilesIn(mountDirectory_);
      files.flushMany();
      writeMountIndex(records);
    }
  } catch (...) {
    reportFailure("exportTask");
    exported = false;
  }
  if (!exported) {
    log_show(kPoolModule, kWarning, "rollback exportTask:deleting mount.dat...");
    try {
      removeMountIndex();
    } catch (...) {
      reportFailure("exportTask");
    }
  }
  return exported;
}

// Raises, as a making does, that the vault holds a task of the name under
// the computer or of the GUID. The caller holds the TaskRowLock.
void TaskMounter::refuseTaskInVault(DatabaseInterfaces::AdministratorInterface& administrator,
                                    std::uint32_t computerId) const {
  const std::string& name = contents_.taskName;
  DataObjects::TaskDataObject existing;
  if (administrator.findComputerTask(computerId, name, existing)) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Task %s had existed under the specified computer", name.c_str()));
  }
  if (administrator.selectTaskByGUID(contents_.taskGuid, existing)) {
    if (planned_ && plan_.computerId != computerId) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Task %s was left half mounted under computer %u: mount it again under that computer", name.c_str(),
          plan_.computerId));
    }
    throw std::runtime_error(VaultUtilities::formatMessage("Task %s (%s) is in the vault already, under computer %u",
                                                           name.c_str(), contents_.taskGuid.c_str(),
                                                           existing.computerId));
  }
}

void TaskMounter::requireTaskGuid(const std::string& found, const std::string& path) const {
  if (!PoolInfoRecord::sameGuid(found, contents_.taskGuid)) {
    throw std::runtime_error("The task GUID " + contents_.taskGuid + " of " + MOUNTER_FILE_NAME + " is not the " +
                             found + " of " + path);
  }
}

// What "mount.dat" names, before anything is made of it: both
// synchronisation files whole and of its task, and for each online pool
// its directory, whose index files (those in the vault's index file format
// that name a task) name the same task. The header's task GUID lies
// outside the file's CRC; these files tell a damaged one.
void TaskMounter::checkMountFiles() const {
  // A folder of the vault holds one of two names that differ only in
  // letter case, and a marker names each file once.
  std::vector<std::string> names = {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME};
  for (const std::string& name : filesMatching(mountDirectory_ + "*.sec", true)) names.push_back(name);
  if (const auto twins = MountMarker::caseTwins(names)) {
    throw std::runtime_error("The mount directory " + mountDirectory_ + " holds " + twins->first + " and " +
                             twins->second + ", which a synchronisation folder cannot tell apart");
  }
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    const std::string path = mountDirectory_ + name;
    if (!FileBase::exists(path)) throw std::runtime_error("The mount directory lacks " + path);
    IndexFileBase file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    file.verifyWithoutFileName(true);
    requireTaskGuid(file.header().getTaskIdentification(), path);
    file.close(false);
  }
  for (const PoolInfoRecord& record : contents_.pools) {
    if (record.location() != PoolInfoRecord::ONLINE_LOCATION) continue;
    const std::string directory = mountDirectory_ + record.text() + "\\";
    if (!qo_PathExists(directory.c_str())) throw std::runtime_error("The mount directory lacks " + directory);
    for (const std::string& name : filesMatching(directory + "*", false)) {
      const std::string path = directory + name;
      if (!IndexFileBase::isIndexFile(path)) continue;
      IndexFileBase file;
      file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
      file.verifyWithoutFileName(false);
      const std::string owner = file.header().getTaskIdentification();
      if (!owner.empty()) requireTaskGuid(owner, path);
      file.close(false);
    }
  }
}

// The order makes a kill at any moment one that the next run can finish:
// the plan (with a new token and the chosen synchronisation location) on
// disk, then the marker beside where the synchronisation files go, the
// files placed there and the marker naming them, then the task row, its
// location stored and its id in the plan. Nothing can back up to the task
// before its files are in place. What can be checked is checked before
// the first change: the name and the GUID free, the folder made from the
// name one that no other name folds into.
void TaskMounter::createTask(std::uint32_t computerId) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface* administrator = manager.administratorInterface();
  std::vector<DataObjects::VaultDataObject> vaults;
  administrator->getVaults(vaults);
  if (vaults.empty()) throw VaultUtilities::Error(kSystemModule, kFatal, "Failed to get vault list");

  const std::string& name = contents_.taskName;
  const std::string& guid = contents_.taskGuid;

  {
    // A making of the GUID, or of the name under the computer, holds this
    // from its row to its set: a row seen here stays.
    const TaskRowLock rows(guid, computerId, name);
    DataObjects::TaskDataObject existing;
    if (administrator->findComputerTask(computerId, name, existing) && takeUp(*administrator, existing, computerId)) {
      log_show(kPoolModule, kWarning, "mountTask: finishing the mount of task %s left unfinished", name.c_str());
      return;
    }
    refuseTaskInVault(*administrator, computerId);
  }
  DataObjects::TaskDataObject task;
  task.guid = guid;
  task.vaultId = vaults.front().id;
  task.computerId = computerId;
  task.name = name;
  std::vector<StorageGroupsLocations::PoolStorageGroup> area = StorageGroupsLocations::StorageLocations::loadRaidArea();
  plan_.taskGuid = guid;
  plan_.computerId = computerId;
  plan_.token = newToken();
  plan_.taskId = 0;
  plan_.synchArea = TaskStorageDescriptor::getNewSynchFilesStorageArea(area);
  plan_.addedPools.clear();
  synchDirectory_ = synchLocationOn(task, plan_.synchArea, area);
  savePlan();
  makeDirectory(synchDirectory_);
  claimFolder(*administrator);
  if (stepHook()) stepHook()("claimed");
  placeTaskFiles(*administrator, task);
  task_ = task;
  storeSynchArea(*administrator);
  plan_.taskId = task_.id;
  savePlan();
}

// A pool that the task holds may have been backed up to, and compacted by
// the engine, since it joined: it is never copied again, and it is whole
// when its index is there and the engine can read it, the index names a
// pool file, each file it names lies where it places it (as the engine's
// snapshot of the pool lists them), and the engine's size calculation can
// count what the index places in them. The export's files tell what the
// pool was when exported, not what it is: a file the engine removed since
// is no longer named. No block is read here: pools may be large.
void TaskMounter::requireWholePool(const std::string& poolGuid,
                                   const boost::shared_ptr<OnlinePoolStorageDescriptor>& pool) const {
  const std::string refused = "The pool " + poolGuid + " of task " + task_.name;
  std::string location = pool->getPoolIndexLocation(0, 0);
  AddTrailingSlash(location);
  const std::optional<std::string> index = indexIn(location);
  if (!index) {
    throw std::runtime_error(refused + " has no readable index in " + location + ", where its index belongs" +
                             wayOut("restore its index there"));
  }
  const std::string indexName = index->substr(location.size());
  const boost::shared_ptr<PoolFactory> factory = factoryOf(pool->getPoolRecord().poolVersion);
  std::vector<std::string> named;
  try {
    const boost::shared_ptr<PoolSnapshot> snapshot = factory->createPoolSnapshot(task_.guid, pool);
    named.assign(snapshot->begin(), snapshot->end());
  } catch (...) {
    throw std::runtime_error(refused + " has an index, " + indexName + " in " + location +
                             ", that its engine cannot read (" + whatRaised() + ")" +
                             wayOut("restore the index there"));
  }
  const std::string indexFile = resolved(*index);
  bool namesAFile = false;
  for (const std::string& path : named) {
    if (!FileBase::exists(path)) {
      // An index older than the pool names a file the engine removed since:
      // the index is then what to put back, not the file.
      const std::string folder = folderOfPath(path);
      throw std::runtime_error(refused + " lacks its file " + path.substr(folder.size()) + ", which its index " +
                               indexName + " in " + location + " places in " + folder +
                               wayOut("put back the index that the engine wrote last if the engine removed the file "
                                      "since (as a compaction does), else restore the file there"));
    }
    if (!namesAFile) namesAFile = resolved(path) != indexFile;
  }
  if (!namesAFile) {
    throw std::runtime_error(refused + " has an index, " + indexName + " in " + location + ", that names no pool file" +
                             wayOut("restore the index there"));
  }
  try {
    VBigInt used, physical;
    factory->createPoolSizeCalculator(task_.guid, pool, true)->getSizes(&used, &physical, false);
  } catch (...) {
    throw std::runtime_error(refused + " holds files that its engine cannot count (" + whatRaised() +
                             "), where its index in " + location + " places them" +
                             wayOut("restore those files there"));
  }
  // The set names a safeset only once its data is in the pool: each one it
  // places here is among those the engine lists, whatever the index and
  // the files look like (an older index, a file swapped for another).
  std::set<std::uint32_t> listed;
  try {
    const boost::shared_ptr<SafesetEnumerator> safesets = factory->createSafesetEnumerator(task_.guid, pool, true);
    for (std::uint32_t safeset = 0; safesets->next(safeset);) listed.insert(safeset);
  } catch (...) {
    throw std::runtime_error(refused + " holds files whose safesets its engine cannot list (" + whatRaised() +
                             "), where its index in " + location + " places them" +
                             wayOut("restore those files there"));
  }
  std::vector<std::uint32_t> missing;
  for (std::uint32_t safeset : safesetsPlacedIn(poolGuid)) {
    if (listed.count(safeset) == 0) missing.push_back(safeset);
  }
  if (!missing.empty()) {
    throw std::runtime_error(refused + " lacks " + safesetsText(missing) +
                             ", which the task's synchronisation set places in it: its engine lists none of them in "
                             "the files its index " +
                             indexName + " in " + location + " leads to" +
                             wayOut("put back the index and the pool files that hold them"));
  }
}

// The safesets that the task's set places in the pool `poolGuid`, read
// under the set's lock that the caller holds. Entries of data not yet
// whole (metadata only) promise nothing of the pool.
std::vector<std::uint32_t> TaskMounter::safesetsPlacedIn(const std::string& poolGuid) const {
  std::vector<std::uint32_t> placed;
  try {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(synchDirectory_, task_, false);
    for (const auto& numbered : set) {
      const VSynchEntry& entry = *numbered.second;
      if (entry.active && entry.IsOnline() && placesIn(entry, poolGuid)) placed.push_back(numbered.first);
    }
    set.Close(false, nullptr);
  } catch (...) {
    throw std::runtime_error("The pool " + poolGuid + " of task " + task_.name +
                             " cannot be judged: the task's synchronisation set in " + synchDirectory_ +
                             " cannot be read (" + whatRaised() + ")" +
                             wayOut("restore its synch.dat or synch.mir there"));
  }
  return placed;
}

// A task transaction left pending in the task's folder (a commit cut
// after its log, the engine's own included) is finished first, as an
// opening of the set has it finished: until then the pool's files and
// index may be half renamed, and judged so they would be refused. The
// caller holds the set's lock, which every commit and playback takes.
void TaskMounter::finishPendingTransaction() const {
  const std::string held = "The synchronisation folder " + synchDirectory_ + " of task " + task_.name + " holds ";
  try {
    // A log that cannot be looked at is no log to pass over.
    if (!TransactionLog(synchDirectory_, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).exists()) return;
    log_show(kPoolModule, kWarning, "mountTask: playing back the task transaction left in %s before task %s is judged",
             synchDirectory_.c_str(), task_.name.c_str());
    TaskTransaction(task_, "").playback();
  } catch (const TransactionLogDamaged& damaged) {
    // The log's own way out, then the mount again.
    throw std::runtime_error(held + "a task transaction whose log is damaged: " + damaged.what() +
                             "; then mount again to finish the task");
  } catch (...) {
    throw std::runtime_error(held + "a task transaction that could not be played back (" + whatRaised() + ")" +
                             wayOut("restore the files its log names as it names them"));
  }
}

// A pool of "mount.dat" is brought over whole before it joins the task, so
// a pool the task holds is whole and may have been backed up to since: a
// rerun never copies it again, and passes it over once it finds it whole.
// A pool that no task holds is this export's (a run of this mount, or of
// another copy of the export, added it and ended before it joined it) and
// is copied again; one that another task holds stays that task's alone, and
// nothing is copied for it.
void TaskMounter::mountPool(const PoolInfoRecord& record) {
  const std::string poolGuid = record.text();
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface* administrator = manager.administratorInterface();
  DataObjects::PoolDataObject pool;
  if (!administrator->getPoolByGuid(poolGuid, pool)) {
    // Recorded first: a run that finds the pool made knows it for its own.
    plan_.addedPools.push_back(poolGuid);
    savePlan();
    pool = DataObjects::PoolDataObject();
    pool.poolGuid = poolGuid;
    pool.poolVersion = static_cast<std::int32_t>(record.version());
    pool.id = administrator->addPool(pool);
  } else {
    std::vector<DataObjects::TaskDataObject> holders;
    administrator->getPoolTasks(pool.poolGuid, holders);
    const bool joined = std::any_of(holders.begin(), holders.end(), [this](const DataObjects::TaskDataObject& holder) {
      return holder.id == task_.id;
    });
    if (joined) {
      // Judged under the set's lock, which a backup's commit into the set
      // and the engine's transactions take: the set and the pool agree there.
      SyncSetLock folder(synchDirectory_);
      finishPendingTransaction();
      requireWholePool(poolGuid, boost::make_shared<OnlinePoolStorageDescriptor>(pool, task_));
      log_show(kPoolModule, kInfo, "pool %s is the task's already and stays as it is", poolGuid.c_str());
      return;
    }
    if (!holders.empty()) {
      log_show(kPoolModule, kWarning, "pool %s belongs to another task and is not mounted", poolGuid.c_str());
      return;
    }
  }
  boost::shared_ptr<PoolStorageDescriptor> source =
      boost::make_shared<DisconnectedPoolStorageDescriptor>(mountDirectory_ + poolGuid + "\\");
  const boost::shared_ptr<OnlinePoolStorageDescriptor> target =
      boost::make_shared<OnlinePoolStorageDescriptor>(pool, task_);
  const boost::shared_ptr<PoolFactory> factory = factoryOf(static_cast<std::int32_t>(record.version()));
  boost::shared_ptr<PoolExporter> exporter = factory->createPoolExporter(task_.guid, source, target);
  log_show(kPoolModule, kInfo, "%s", "");
  log_show(kPoolModule, kInfo, "Mounting pool %s...", poolGuid.c_str());
  if (!exporter->mount()) throw PoolMountFailed();
  // The join vouches for the copy, and a rerun passes over a joined pool:
  // what the engine put in place is on disk first, below each folder it
  // was given for the pool's files and index files.
  FileFlushes placed;
  addPlacedPool(placed, *factory, task_.guid, target, target->foldersGiven());
  placed.flushMany();
  if (!administrator->associateTaskAndPool(task_.id, pool.poolGuid)) {
    throw std::runtime_error("Failed to join pool " + poolGuid + " to task " + task_.name);
  }
  joined_.push_back(pool.poolGuid);
  if (stepHook()) stepHook()("joined");
  log_show(kPoolModule, kInfo, "pool %s mounted successfully", poolGuid.c_str());
}

bool TaskMounter::mountTask(std::uint32_t computerId) {
  bool mounted = true;
  task_ = DataObjects::TaskDataObject();
  contents_ = MountIndexContents();
  plan_ = MountPlan();
  planned_ = false;
  synchDirectory_.clear();
  marker_ = MountMarker();
  marked_ = false;
  alreadyWhole_ = false;
  tookUp_ = false;
  joined_.clear();
  std::unique_ptr<MountLock> lock;
  try {
    if (VFileName::isUNC(mountDirectory_)) {
      StorageGroupsLocations::SecondaryStorageConnectionPolicy policy;
      DeviceShareManager::instance().connectPath(mountDirectory_, policy, DataObjects::SecondaryStorageGroup, false);
    }
    mountIndex_.open((mountDirectory_ + MOUNTER_FILE_NAME).c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    contents_ = readMountIndex(mountIndex_);
    mountIndex_.close(false);
    checkMountFiles();
    lock.reset(new MountLock(contents_.taskGuid));
    refuseOtherPlan(contents_.taskGuid, contents_.pools.size());
    createTask(computerId);
    for (const PoolInfoRecord& record : contents_.pools) {
      if (alreadyWhole_) break;
      if (record.location() != PoolInfoRecord::ONLINE_LOCATION) {
        log_show(kPoolModule, kWarning, "pool %s is not online pool(%d),will be skipped", record.text().c_str(),
                 static_cast<int>(record.location()));
        continue;
      }
      mountPool(record);
    }
    // The mount's last steps, the marker marked done and the plan removed:
    // a failure up to here takes the task away again while it holds only
    // what the mount brought.
    if (!alreadyWhole_) {
      writeMarker(MountMarker::State::Done);
      removePlan();
    }
  } catch (const PoolMountFailed&) {
    mounted = false;
  } catch (...) {
    reportFailure("mountTask");
    mounted = false;
  }
  try {
    if (mountIndex_.isOpened()) mountIndex_.close(false);
  } catch (...) {
    reportFailure("mountTask");  // read whole already
  }
  if (mounted) {
    endMount();
  } else if (!alreadyWhole_) {
    // A task whose mount was whole already is no longer this mount's to
    // take away.
    mounted = rollBack();
  }
  return mounted;
}

void TaskMounter::adjustTaskFiles(const std::string& taskGuid) {
  DataObjects::TaskDataObject task;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    if (!manager.administratorInterface()->selectTaskByGUID(taskGuid, task)) {
      throw std::runtime_error("Cannot find task : " + taskGuid);
    }
  }
  adjustPoolIndexFile(task);
  log_show(kPoolModule, kInfo, "Adjust synch file for task %s", taskGuid.c_str());
  adjustSynchFile(task);
}

void TaskMounter::adjustPoolIndexFile(const DataObjects::TaskDataObject& task) {
  log_show(kPoolModule, kInfo, "Adjust pool file for task %s", task.guid.c_str());
  std::vector<DataObjects::PoolDataObject> pools;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.applicationInterface()->getTaskPools(task.id, pools);
  }
  for (const DataObjects::PoolDataObject& pool : pools) {
    boost::shared_ptr<PoolStorageDescriptor> descriptor;
    if (pool.poolFlag) {
      descriptor = boost::make_shared<SecondaryPoolStorageDescriptor>(pool, task);
    } else {
      descriptor = boost::make_shared<OnlinePoolStorageDescriptor>(pool, task);
    }
    boost::shared_ptr<PoolMounter> mounter = factoryOf(pool.poolVersion)->createPoolMounter(task.guid, descriptor);
    log_show(kPoolModule, kInfo, "%s", "");
    log_show(kPoolModule, kInfo, "Updating task GUID of pool %s for task %s", pool.poolGuid.c_str(), task.guid.c_str());
    mounter->updateTaskGuid(pool.poolFlag);
    log_show(kPoolModule, kInfo, "Mounting pool %s for task %s", pool.poolGuid.c_str(), task.guid.c_str());
    if (!mounter->mount()) {
      // The format "% s" of old prints as "%s" does.
      throw std::runtime_error("pool " + pool.poolGuid + " for task " + task.guid + " mount failed");
    }
    log_show(kPoolModule, kInfo, "pool %s for task %s mounted successfully", pool.poolGuid.c_str(), task.guid.c_str());
  }
}

void TaskMounter::adjustFileLocation(const DataObjects::TaskDataObject& task, const std::string& fileName) {
  TaskFilesEnumerator files;
  files.open(&task, fileName);
  std::vector<VFileName> found;
  VFileName file;
  while (files.getNext(file)) found.push_back(file);
  if (found.size() > 1) {
    throw std::runtime_error("Couldn't move file " + fileName +
                             ": more than one occurrence of the same file in different locations");
  }
  if (found.empty()) return;
  const std::string destination = synchLocationOf(task);
  std::string source = found.front().GetPath();
  source.erase(source.size() - fileName.size());
  log_show(kPoolModule, kInfo, "Trying to relocate file %s to %s", fileName.c_str(), destination.c_str());
  if (!FileBase::renameFile(fileName.c_str(), source.c_str(), destination.c_str(), false)) {
    throw std::runtime_error("Couldn't move file " + fileName + " from " + source + " to " + destination);
  }
}

void TaskMounter::adjustSyncFileLocation(const DataObjects::TaskDataObject& task) {
  adjustFileLocation(task, VSynchSet::MAIN_FILE_NAME);
  adjustFileLocation(task, VSynchSet::MIRROR_FILE_NAME);
}

std::uint32_t TaskMounter::adjustMainSynchFile(const DataObjects::TaskDataObject& task) {
  adjustSyncFileLocation(task);
  VSynchSet set(VSynchSet::IncludePartialEntries, false, DataObjects::ReplicationDirection(0));
  if (set.Open(task, false) < 0) throw std::runtime_error("Failed to open synch file for task GUID = " + task.guid);
  std::vector<VSynchEntry> entries;
  for (const auto& numbered : set) entries.push_back(*numbered.second);
  for (VSynchEntry& entry : entries) {
    entry.SetReplicated(false);
    if (entry.IsOnline()) {
      entry.location = VFileName(TaskUtilities::getOnLinePool(task).poolGuid);
    } else if (entry.IsSecondary()) {
      DataObjects::PoolDataObject pool;
      if (TaskUtilities::getSafesetPool(task, entry.synchnum, pool, TaskUtilities::SecondaryPools)) {
        entry.location = VFileName(pool.poolGuid);
        if (!entry.IsSecondaryOnline()) entry.peripheral = (entry.peripheral & ~kLocationByte) | 0x020000;
      } else {
        entry.peripheral |= 0x40000;
      }
    } else {
      entry.peripheral = (entry.peripheral & ~kLocationByte) | 0x040000;
    }
    set.update(entry);
  }
  set.Close(true, taskFullyLockable);
  return 0;
}

std::uint32_t TaskMounter::adjustSecondarySynchFile(const DataObjects::TaskDataObject& task) {
  std::vector<DataObjects::PoolDataObject> pools;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.applicationInterface()->getTaskPools(task.id, pools);
  }
  for (const DataObjects::PoolDataObject& pool : pools) {
    if (!pool.poolFlag) continue;
    SecondaryPoolStorageDescriptor descriptor(pool, task);
    const std::string directory = descriptor.getPoolIndexLocation(0, 0);
    VSynchSet set(VSynchSet::IncludePartialEntries, false, DataObjects::ReplicationDirection(0));
    if (set.Open(directory, task, false) < 0) {
      throw std::runtime_error("Failed to open synch file for task location = " + directory);
    }
    std::vector<VSynchEntry> entries;
    for (const auto& numbered : set) entries.push_back(*numbered.second);
    for (VSynchEntry& entry : entries) {
      entry.SetReplicated(false);
      entry.location = VFileName(pool.poolGuid);
      set.update(entry);
    }
    set.Close(true, taskFullyLockable);
  }
  return 0;
}

std::uint32_t TaskMounter::adjustSynchFile(const DataObjects::TaskDataObject& task) {
  adjustMainSynchFile(task);
  adjustSecondarySynchFile(task);
  return 0;
}

}  // namespace Pool
