#include "pool/task_mounter.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

#include "database/db_interface_manager.h"
#include "formats/sync_set_lock.h"
#include "formats/synch_set.h"
#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/hex_text.h"
#include "foundation/log_call.h"
#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/owned_file.h"
#include "platform/path_map.h"
#include "platform/sync_objects.h"
#include "platform/unique_fd.h"
#include "pool/auto_unlock_manager.h"
#include "pool/disconnected_pool_storage_descriptor.h"
#include "pool/lock_object.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_engine_objects.h"
#include "pool/pool_factory.h"
#include "pool/pool_log_ids.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "pool/task_files_enumerator.h"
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

constexpr std::uint32_t kTaskRecordVersion = 50;
constexpr std::uint32_t kLocationByte = 0xFF0000;

// A pool that the engine could not mount: the mount fails without more to log.
struct PoolMountFailed {};

boost::shared_ptr<PoolFactory> factoryOf(std::int32_t version) {
  return PoolFactory::getPoolFactory(static_cast<PoolVersion>(version));
}

std::string synchLocationOf(const DataObjects::TaskDataObject& task) {
  DataObjects::TaskDataObject copy = task;
  std::string directory = TaskStorageDescriptor::getSynchFilesStorageLocation(copy);
  AddTrailingSlash(directory);
  return directory;
}

// The synchronisation folder that `task` has on the location `area` of the
// online area, as it will have once the location is stored for it; raises
// when `area` is not one of its locations.
std::string synchLocationOn(DataObjects::TaskDataObject task, const std::string& area,
                            const std::vector<StorageGroupsLocations::PoolStorageGroup>& onlineArea) {
  task.synchLocation = area;
  task.synchLocationPathPolicy =
      StorageGroupsLocations::StorageLocations::getPathFormattingPolicy(onlineArea, area, false);
  return synchLocationOf(task);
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

std::string posixOfNew(const std::string& windowsPath) {
  std::string posix;
  if (!platform::to_posix_path_of_new(windowsPath, posix)) throw std::runtime_error("Invalid path " + windowsPath);
  return posix;
}

// The whole content of the file `windowsPath` (named `shown` in errors),
// when there is one: opened without waiting for a FIFO's writer and without
// following a link, and read only when it is a regular file of at most
// `largest` bytes; anything else raises. False when there is no such file.
bool readWholeFile(const std::string& shown, const std::string& windowsPath, std::size_t largest, std::string& text) {
  std::optional<std::string> found;
  try {
    found = platform::read_regular_file(posixOfNew(windowsPath), largest);
  } catch (const std::runtime_error& refused) {
    throw std::runtime_error(shown + " cannot be read: " + refused.what());
  }
  if (!found) return false;
  text = std::move(*found);
  return true;
}

// A plan or marker written whole or not at all, file and folder flushed.
void replaceDurably(const std::string& windowsPath, const std::string& text) {
  if (!platform::replace_file(posixOfNew(windowsPath), text)) {
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot write %s: err = %d", windowsPath.c_str(), errno));
  }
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

// The names of the files matching `pattern`, in listing order; a directory
// ends the walk (`stopAtDirectory`) or is passed over.
std::vector<std::string> filesMatching(const std::string& pattern, bool stopAtDirectory) {
  FileServices files;
  WIN32_FIND_DATAA found;
  std::vector<std::string> names;
  FileServicesHandle search = files.__FindFirstFile(pattern.c_str(), &found);
  if (static_cast<void*>(search) == INVALID_HANDLE_VALUE) return names;
  do {
    if (!IsDir(found.dwFileAttributes)) {
      names.push_back(found.cFileName);
    } else if (stopAtDirectory) {
      break;
    }
  } while (files.__FindNextFile(search, &found));
  files.__FindClose(search);
  return names;
}

// What the file `windowsPath` is now: its size and its CRC (as
// FileBase::getFileCrc gives it). It is opened for reading only, so that a
// drive that takes no more changes still tells it; a file that is not
// there, or no regular file, is no such copy.
std::optional<CopiedFile> fileNow(const std::string& windowsPath) {
  std::string posix;
  if (!platform::to_posix_path(windowsPath, posix)) return std::nullopt;
  const int fd = platform::io::open(posix.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot read %s: err = %d", windowsPath.c_str(), errno));
  }
  const platform::UniqueFd file(fd);
  struct stat seen;
  if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  std::unique_ptr<crc, std::uint32_t (*)(crc*)> kind(crc_create(CRC_PACKET), crc_destroy);
  std::vector<char> buffer(FileBase::CRC_BUFFER_SIZE);
  CopiedFile now;
  std::uint32_t value = 0xFFFFFFFFu;
  for (;;) {
    const ssize_t got = platform::io::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::runtime_error(VaultUtilities::formatMessage("Cannot read %s: err = %d", windowsPath.c_str(), errno));
    }
    if (got == 0) break;
    value = crc_byte_calculate(kind.get(), buffer.data(), static_cast<std::uint32_t>(got), value);
    now.size += static_cast<std::uint64_t>(got);
  }
  now.crc = value;
  return now;
}

// The files of a synchronisation folder that a mount places or leaves
// there, whoever's they are: synchronisation files, secondary index files
// and the hidden copies of mounts.
std::vector<std::string> taskFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : filesMatching(directory + "*", false)) {
    if (boost::algorithm::iequals(name, VSynchSet::MAIN_FILE_NAME) ||
        boost::algorithm::iequals(name, VSynchSet::MIRROR_FILE_NAME) || boost::algorithm::iends_with(name, ".sec") ||
        MountMarker::isTemporary(name)) {
      names.push_back(name);
    }
  }
  return names;
}

// The POSIX path of a file or folder of ours; false for one that maps to
// none (another provider's, which keeps it durable itself).
bool posixOf(std::string windowsPath, std::string& posix) {
  while (windowsPath.size() > 3 && windowsPath.back() == '\\') windowsPath.pop_back();
  return platform::to_posix_path(windowsPath, posix);
}

// A file's content, or a folder's names, on disk.
void flushPath(const std::string& path) {
  std::string posix;
  if (posixOf(path, posix) && !platform::io::sync_path(posix)) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to flush %s: err = %d", path.c_str(), errno));
  }
}

// A plan or marker removed, its folder flushed.
void removeDurably(const std::string& directory, const char* name) {
  const std::string path = directory + name;
  if (!platform::remove_durably(posixOfNew(path))) {
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot delete %s: err = %d", path.c_str(), errno));
  }
}

// Every file and name of the file system holding the folder on disk: the
// engine's pool files in it too, however the engine wrote them.
void flushFileSystemOf(const std::string& directory) {
  std::string posix;
  if (!posixOf(directory, posix)) return;
  const int folder = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = folder >= 0 && platform::io::sync_file_system(folder) == 0;
  const int error = errno;
  if (folder >= 0) ::close(folder);
  if (!flushed) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to flush the files in %s: err = %d", directory.c_str(), error));
  }
}

// Whether the online pool `pool` of `task` holds an index file of the
// vault's format in its index location: a pool whose copy reached the disk.
bool holdsIndex(const DataObjects::PoolDataObject& pool, const DataObjects::TaskDataObject& task) {
  std::string directory = OnlinePoolStorageDescriptor(pool, task).getPoolIndexLocation(0, 0);
  AddTrailingSlash(directory);
  for (const std::string& name : filesMatching(directory + "*", false)) {
    if (IndexFileBase::isIndexFile(directory + name)) return true;
  }
  return false;
}

// Keeps a second mount, or an export, of the same task out while one runs,
// in any process of the machine; a killed holder's mutex counts as free.
class MountLock {
 public:
  explicit MountLock(const std::string& taskGuid) {
    std::string key = taskGuid.size() == 38 ? taskGuid.substr(1, 36) : taskGuid;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = "Global\\TaskMount_" + key;
    mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
    if (!mutex_) {
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to create Mutex %s. (%d)", name.c_str(),
                                                             static_cast<int>(GetLastError())));
    }
    const DWORD waited = WaitForSingleObject(mutex_, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
      CloseHandle(mutex_);
      throw std::runtime_error("Task " + taskGuid + " is being mounted by another process");
    }
  }
  ~MountLock() {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  MountLock(const MountLock&) = delete;
  MountLock& operator=(const MountLock&) = delete;

  // Whether a process other than this one mounts that task now.
  static bool heldElsewhere(const std::string& taskGuid) {
    try {
      MountLock probe(taskGuid);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }

 private:
  HANDLE mutex_ = nullptr;
};

std::function<void(const char*)>& stepHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

void reportFailure(const char* operation) {
  try {
    throw;
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
  } catch (const std::exception& error) {
    log_show(kPoolModule, kError, "%s failed: %s", operation, error.what());
  } catch (...) {
    log_show(93, kFatal, "%s failed due to unknown error", operation);
  }
}

}  // namespace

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
  flushPath(destination);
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
  flushPath(destinationDirectory);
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
    MountMarker marker;
    if (readMarker(synchLocationOf(task_), marker) && !marker.done &&
        PoolInfoRecord::sameGuid(marker.taskGuid, task_.guid)) {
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
    for (const DataObjects::PoolDataObject& pool : pools) {
      if (pool.poolFlag) continue;
      const std::string poolDirectory = mountDirectory_ + pool.poolGuid + "\\";
      boost::shared_ptr<PoolStorageDescriptor> source = boost::make_shared<OnlinePoolStorageDescriptor>(pool, task_);
      boost::shared_ptr<PoolStorageDescriptor> target =
          boost::make_shared<DisconnectedPoolStorageDescriptor>(poolDirectory);
      if (!qo_PathExists(poolDirectory.c_str())) FileCommands::createPath(poolDirectory);
      boost::shared_ptr<PoolExporter> exporter =
          factoryOf(pool.poolVersion)->createPoolExporter(task_.guid, source, target);
      log_show(kPoolModule, kInfo, "%s", "");
      log_show(kPoolModule, kInfo, "Exporting pool %s...", pool.poolGuid.c_str());
      if (!exporter->exportPool()) {
        exported = false;
        break;
      }
      log_show(kPoolModule, kInfo, "pool %s exported successfully", pool.poolGuid.c_str());
      records.push_back(
          PoolInfoRecord(pool.poolGuid, static_cast<std::uint32_t>(pool.poolVersion), PoolInfoRecord::ONLINE_LOCATION));
    }
    copyTaskFiles(synchLocationOf(task_), mountDirectory_);
    // "mount.dat" last, once everything it stands for is on disk: a
    // readable one means a whole export.
    if (exported) {
      flushFileSystemOf(mountDirectory_);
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

// The plan of an earlier mount of this directory that did not end. The
// directory comes from elsewhere: no FIFO, link or outsized file is read as
// a plan, and a plan cut or changed anywhere is refused whole.
bool TaskMounter::readPlan(std::size_t poolCount) {
  std::string text;
  const std::string path = mountDirectory_ + MountPlan::FILE_NAME;
  if (!readWholeFile("The mount plan " + path, path, MountPlan::largestSize(poolCount), text)) return false;
  plan_ = MountPlan::parse(text);
  planned_ = true;
  return true;
}

// A plan of another task's mount is kept for the run that finishes it.
void TaskMounter::refuseOtherPlan(const std::string& taskGuid, std::size_t poolCount) {
  if (readPlan(poolCount) && !PoolInfoRecord::sameGuid(plan_.taskGuid, taskGuid)) {
    planned_ = false;
    throw std::runtime_error("The mount directory " + mountDirectory_ +
                             " holds the plan of an unfinished mount of task " + plan_.taskGuid);
  }
}

void TaskMounter::savePlan() {
  const std::string text = plan_.text();
  // Never a plan that the next run could not read back.
  MountPlan::parse(text);
  replaceDurably(mountDirectory_ + MountPlan::FILE_NAME, text);
  planned_ = true;
}

void TaskMounter::removePlan() {
  if (!planned_) return;
  removeDurably(mountDirectory_, MountPlan::FILE_NAME);
  planned_ = false;
}

// The marker in `directory`, when there is one.
bool TaskMounter::readMarker(const std::string& directory, MountMarker& marker) const {
  std::string text;
  const std::string path = directory + MountMarker::FILE_NAME;
  if (!readWholeFile("The mount marker " + path, path, MountMarker::LARGEST, text)) return false;
  marker = MountMarker::parse(text);
  return true;
}

// This mount's marker in the task's synchronisation folder, in the state
// given; what it held before stays until the new one is on disk.
void TaskMounter::writeMarker(bool copied, bool done) {
  MountMarker next = marker_;
  next.taskGuid = plan_.taskGuid;
  next.computerId = plan_.computerId;
  next.token = plan_.token;
  next.copied = copied;
  next.done = done;
  const std::string text = next.text();
  if (text.size() > MountMarker::LARGEST) {
    throw std::runtime_error("The mount of task " + contents_.taskName + " places more files than its marker can name");
  }
  marked_ = true;
  replaceDurably(synchDirectory_ + MountMarker::FILE_NAME, text);
  marker_ = next;
}

// The synchronisation folder taken for this mount: its marker written,
// open, once the folder holds nothing of another task. The folder is one
// for every task whose name and computer lead to it (names that the file
// system folds together, computers without host names), while the vault
// database tells those tasks apart. A marker there of a mount under way in
// another process, or of a task that the vault holds (a mount that a rerun
// may still finish), keeps the folder that mount's. One of neither was left
// by a mount that ended without its task: what it proves its own goes with
// it. Any other synchronisation file, secondary index file or hidden copy
// there is another task's, and the folder is refused.
void TaskMounter::claimFolder(DatabaseInterfaces::AdministratorInterface& administrator) {
  SyncSetLock folder(synchDirectory_);
  MountMarker found;
  const bool left = readMarker(synchDirectory_, found);
  if (left) {
    DataObjects::TaskDataObject holder;
    if (administrator.selectTaskByGUID(found.taskGuid, holder) || MountLock::heldElsewhere(found.taskGuid)) {
      throw std::runtime_error("Another mount of task " + contents_.taskName + " is under way or unfinished: " +
                               synchDirectory_ + " holds the marker of its mount of task " + found.taskGuid);
    }
  }
  // A marker of none proves nothing: every such file is another task's.
  std::vector<std::string> others;
  const std::vector<std::string> placed = placedBy(found, others);
  refuseOtherTasksFile(others);
  if (left) {
    log_show(kPoolModule, kWarning, "mountTask: replacing the marker left in %s by a mount of task %s",
             synchDirectory_.c_str(), found.taskGuid.c_str());
    removeFiles(placed);
  }
  marker_ = MountMarker();
  writeMarker(false, false);
}

// Whether the file `name` of the synchronisation folder is provably the
// mount's of `marker`: one of its hidden copies, or a file it names, as it
// names it.
bool TaskMounter::provenBy(const MountMarker& marker, const std::string& name) const {
  if (MountMarker::isTemporaryOf(marker.token, name)) return true;
  const CopiedFile* placed = marker.placed(name);
  if (!placed) return false;
  const std::optional<CopiedFile> now = fileNow(synchDirectory_ + name);
  return now && *now == *placed;
}

// The files of the synchronisation folder that `marker` proves its mount's;
// those it does not (another task's, or changed by the vault since they
// were placed) go into `others`.
std::vector<std::string> TaskMounter::placedBy(const MountMarker& marker, std::vector<std::string>& others) const {
  std::vector<std::string> placed;
  for (const std::string& name : taskFilesIn(synchDirectory_)) {
    (provenBy(marker, name) ? placed : others).push_back(name);
  }
  return placed;
}

// The files `names` of the synchronisation folder removed, and the removal
// on disk before the marker that proved them can go.
void TaskMounter::removeFiles(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = synchDirectory_ + name;
    if (!FileBase::deleteFile(path.c_str())) {
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to delete %s: err = %d", path.c_str(),
                                                             static_cast<int>(GetLastError())));
    }
  }
  if (!names.empty()) flushPath(synchDirectory_);
}

// This mount's marker removed; a marker of another mount stays.
void TaskMounter::removeMarker() {
  if (!marked_) return;
  SyncSetLock folder(synchDirectory_);
  MountMarker found;
  if (readMarker(synchDirectory_, found)) {
    if (found.token == plan_.token) {
      removeDurably(synchDirectory_, MountMarker::FILE_NAME);
    } else {
      log_show(kPoolModule, kWarning, "mountTask: the marker in %s is another mount's and stays",
               synchDirectory_.c_str());
    }
  }
  marked_ = false;
}

// The synchronisation and secondary index files placed in the task's
// folder: each copied under a hidden name of this mount's and flushed, all
// named in the marker, and only then given their names, which must still be
// free: a file that another task put there meanwhile is never written over.
void TaskMounter::placeTaskFiles() {
  std::vector<std::string> names = {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME};
  for (const std::string& name : filesMatching(mountDirectory_ + "*.sec", true)) names.push_back(name);
  marker_.files.clear();
  for (const std::string& name : names) {
    const std::string hidden = synchDirectory_ + MountMarker::temporaryName(plan_.token, name);
    copyFile(mountDirectory_ + name, hidden);
    const std::optional<CopiedFile> copy = fileNow(hidden);
    if (!copy) throw std::runtime_error("The copy " + hidden + " is gone");
    marker_.files.push_back(MarkedFile{name, *copy});
  }
  writeMarker(false, false);
  {
    // The names are taken under the set's lock, which the vault's own making
    // of a set holds from its check to its save, and the folder is checked
    // again first: no set made since the claim is written over or shares
    // the folder.
    SyncSetLock folder(synchDirectory_);
    std::vector<std::string> others;
    placedBy(marker_, others);
    refuseOtherTasksFile(others);
    for (const MarkedFile& file : marker_.files) {
      const std::string target = synchDirectory_ + file.name;
      const std::string hidden = posixOfNew(synchDirectory_ + MountMarker::temporaryName(plan_.token, file.name));
      if (platform::io::rename_no_replace(hidden.c_str(), posixOfNew(target).c_str()) != 0) {
        if (errno == EEXIST) refuseOtherTasksFile({file.name});
        throw std::runtime_error(VaultUtilities::formatMessage("Failed to place %s: err = %d", target.c_str(), errno));
      }
    }
    flushPath(synchDirectory_);
  }
  writeMarker(true, false);
}

void TaskMounter::refuseOtherTasksFile(const std::vector<std::string>& others) const {
  if (others.empty()) return;
  throw std::runtime_error("The synchronisation folder " + synchDirectory_ + " holds " + others.front() +
                           " of another task: task " + contents_.taskName + " cannot be mounted there");
}

// A mount places the synchronisation files before it adds the task row, so
// a task it takes up again may have been backed up to since: its files are
// never copied again, and a change since the copy is told.
void TaskMounter::keepSynchFiles() const {
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    if (!provenBy(marker_, name)) {
      log_show(kPoolModule, kInfo, "mountTask: %s of task %s changed since the mount copied it and is kept", name,
               task_.name.c_str());
    }
  }
}

// Why a failed mount's task stays, or nothing when it holds only what the
// mount brought: a task this run made, its synchronisation files as the
// mount placed them, and no pool joined to it but by this run. A task that
// a backup wrote to since, or that an earlier run made, is the vault's.
std::string TaskMounter::whyKept(DatabaseInterfaces::AdministratorInterface& administrator) const {
  if (tookUp_) return "an earlier run of the mount made it";
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    if (!provenBy(marker_, name)) return std::string(name) + " changed since the mount placed it";
  }
  std::vector<DataObjects::PoolDataObject> pools;
  administrator.getTaskPools(task_.id, pools);
  for (const DataObjects::PoolDataObject& pool : pools) {
    const auto same = [&pool](const std::string& joined) { return boost::algorithm::iequals(joined, pool.poolGuid); };
    if (std::none_of(joined_.begin(), joined_.end(), same)) {
      return "it holds the pool " + pool.poolGuid + ", which the mount did not join to it";
    }
  }
  return std::string();
}

// The task's synchronisation location becomes the one the plan chose, as
// the marker expects it.
void TaskMounter::storeSynchArea(DatabaseInterfaces::AdministratorInterface& administrator) {
  if (!administrator.updateTaskSynchFilesLocation(task_, plan_.synchArea)) {
    throw std::runtime_error("Failed to store the synchronisation location of task " + task_.name);
  }
  DataObjects::TaskDataObject stored;
  if (administrator.selectTaskByID(task_.id, stored)) task_ = stored;
  if (synchLocationOf(task_) != synchDirectory_) {
    throw std::runtime_error("The synchronisation files of task " + task_.name + " are not in " + synchDirectory_);
  }
}

// Whether `existing` is the task that a mount of this directory made and
// did not finish: the plan names it (its GUID, the computer and, once
// known, its id), and the marker in its synchronisation folder is this
// plan's (the token) and still there. A plan cut off before it learnt the
// task's id takes up only a task that has no pools yet, as the mount leaves
// it then. A marker already done means a mount that was whole before its
// plan was removed.
bool TaskMounter::takeUp(DatabaseInterfaces::AdministratorInterface& administrator,
                         const DataObjects::TaskDataObject& existing, std::uint32_t computerId) {
  if (!planned_ || plan_.computerId != computerId || existing.computerId != computerId ||
      !PoolInfoRecord::sameGuid(existing.guid, contents_.taskGuid) ||
      !PoolInfoRecord::sameGuid(plan_.taskGuid, contents_.taskGuid) ||
      (plan_.taskId != 0 && plan_.taskId != existing.id)) {
    return false;
  }
  const bool stored = !existing.synchLocation.empty();
  std::string directory;
  if (stored) {
    directory = synchLocationOf(existing);
  } else {
    try {
      directory = synchLocationOn(existing, plan_.synchArea, StorageGroupsLocations::StorageLocations::loadRaidArea());
    } catch (const std::runtime_error&) {
      return false;  // the plan names no online location
    }
  }
  MountMarker marker;
  if (!readMarker(directory, marker) || marker.token != plan_.token || marker.computerId != computerId ||
      !PoolInfoRecord::sameGuid(marker.taskGuid, existing.guid) || !marker.copied) {
    return false;
  }
  if (plan_.taskId == 0) {
    std::vector<DataObjects::PoolDataObject> pools;
    administrator.getTaskPools(existing.id, pools);
    if (marker.done || !pools.empty()) return false;
  }
  task_ = existing;
  synchDirectory_ = directory;
  marker_ = marker;
  marked_ = true;
  tookUp_ = true;
  alreadyWhole_ = marker.done;
  if (alreadyWhole_) return true;
  keepSynchFiles();
  if (!stored) storeSynchArea(administrator);
  if (plan_.taskId == 0) {
    plan_.taskId = task_.id;
    savePlan();
  }
  return true;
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

  DataObjects::TaskDataObject existing;
  if (administrator->findComputerTask(computerId, name, existing)) {
    if (!takeUp(*administrator, existing, computerId)) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("Task %s had existed under the specified computer", name.c_str()));
    }
    log_show(kPoolModule, kWarning, "mountTask: finishing the mount of task %s left unfinished", name.c_str());
    return;
  }
  if (administrator->selectTaskByGUID(guid, existing)) {
    if (planned_ && plan_.computerId != computerId) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Task %s was left half mounted under computer %u: mount it again under that computer", name.c_str(),
          plan_.computerId));
    }
    throw std::runtime_error(VaultUtilities::formatMessage("Task %s (%s) is in the vault already, under computer %u",
                                                           name.c_str(), guid.c_str(), existing.computerId));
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
  placeTaskFiles();
  task.id = administrator->addTask(computerId, task);
  if (task.id == 0) throw std::runtime_error("Failed to add task " + name);
  task_ = task;
  storeSynchArea(*administrator);
  plan_.taskId = task_.id;
  savePlan();
}

// A pool of "mount.dat" is brought over whole before it joins the task, so
// a pool the task holds is whole and may have been backed up to since: a
// rerun passes it over. A pool that no task holds is this export's (a run
// of this mount, or of another copy of the export, added it and ended
// before it joined it) and is copied again; one that another task holds
// stays that task's alone, and nothing is copied for it.
void TaskMounter::mountPool(const PoolInfoRecord& record) {
  const std::string poolGuid = record.text();
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface* administrator = manager.administratorInterface();
  DataObjects::PoolDataObject pool;
  bool alreadyJoined = false;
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
    if (joined && holdsIndex(pool, task_)) {
      log_show(kPoolModule, kInfo, "pool %s is the task's already and stays as it is", poolGuid.c_str());
      return;
    }
    if (!joined && !holders.empty()) {
      log_show(kPoolModule, kWarning, "pool %s belongs to another task and is not mounted", poolGuid.c_str());
      return;
    }
    // A joined pool without its index was joined before its copy reached the
    // disk: nothing a backup wrote is there, and it is copied again.
    if (joined)
      log_show(kPoolModule, kWarning, "pool %s of the task lacks its index and is copied again", poolGuid.c_str());
    alreadyJoined = joined;
  }
  boost::shared_ptr<PoolStorageDescriptor> source =
      boost::make_shared<DisconnectedPoolStorageDescriptor>(mountDirectory_ + poolGuid + "\\");
  boost::shared_ptr<PoolStorageDescriptor> target = boost::make_shared<OnlinePoolStorageDescriptor>(pool, task_);
  boost::shared_ptr<PoolExporter> exporter =
      factoryOf(static_cast<std::int32_t>(record.version()))->createPoolExporter(task_.guid, source, target);
  log_show(kPoolModule, kInfo, "%s", "");
  log_show(kPoolModule, kInfo, "Mounting pool %s...", poolGuid.c_str());
  if (!exporter->mount()) throw PoolMountFailed();
  // The join vouches for the copy, and a rerun passes over a joined pool:
  // what the engine put in place is on disk first.
  flushFileSystemOf(target->getPoolIndexLocation(0, 0));
  if (alreadyJoined) return;
  if (!administrator->associateTaskAndPool(task_.id, pool.poolGuid)) {
    throw std::runtime_error("Failed to join pool " + poolGuid + " to task " + task_.name);
  }
  joined_.push_back(pool.poolGuid);
  log_show(kPoolModule, kInfo, "pool %s mounted successfully", poolGuid.c_str());
}

// What stays of a whole mount's bookkeeping: its plan, when a run found the
// marker marked done already, then the marker. The task is whole whatever
// fails here; a marker left done lets no plan change the task, and the
// next run of the plan only removes the two.
void TaskMounter::endMount() {
  try {
    removePlan();
    removeMarker();
  } catch (const std::exception& error) {
    log_show(kPoolModule, kWarning, "mountTask: task %s is mounted, but the bookkeeping of its mount stays: %s",
             task_.name.c_str(), error.what());
  }
}

// A failed mount takes away what it made while that still holds only what
// it brought: its task row (with the pools that only the task held), then
// the files it placed, then its marker; its plan stays for the next run. A
// task that an earlier run made, or that was written to since, stays with
// its marker open, for a rerun to finish; answers true only when such a
// task is whole (its marker done), the bookkeeping of the mount left. A
// row that could not be removed keeps its marker, so that a rerun can
// still finish it.
bool TaskMounter::rollBack() {
  try {
    if (!marked_) return false;
    SyncSetLock folder(synchDirectory_);
    if (task_.id != 0) {
      DatabaseInterfaces::DbInterfaceManager manager;
      DatabaseInterfaces::AdministratorInterface* administrator = manager.administratorInterface();
      const std::string kept = whyKept(*administrator);
      if (!kept.empty() && marker_.done) {
        endMount();
        return true;
      }
      if (!kept.empty()) {
        log_show(kPoolModule, kWarning,
                 "mountTask: task %s stays, its mount unfinished (%s): mount it again to finish it", task_.name.c_str(),
                 kept.c_str());
        return false;
      }
      log_show(kPoolModule, kWarning, "rollback mountTask:removing task %s...", task_.name.c_str());
      if (!administrator->removeTaskByTaskID(task_.id)) {
        throw std::runtime_error("Failed to remove task " + task_.name);
      }
    }
    // What the marker proves the mount's goes; what changed since stays.
    std::vector<std::string> changed;
    removeFiles(placedBy(marker_, changed));
    removeMarker();
  } catch (...) {
    reportFailure("mountTask");
  }
  return false;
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
      writeMarker(true, true);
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
