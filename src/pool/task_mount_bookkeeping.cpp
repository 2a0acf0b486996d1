// The task mounter's own bookkeeping, in the order a mount meets it: the
// plan in the mount directory, the marker in the task's synchronisation
// folder, the claim of that folder and the files placed there, a task taken
// up again, and how a mount ends or is rolled back.
#include "pool/task_mounter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "database/db_interface_manager.h"
#include "database/pool_data_object.h"
#include "formats/file_flushes.h"
#include "formats/folder_claim.h"
#include "formats/left_transaction.h"
#include "formats/sync_set_lock.h"
#include "formats/synch_set.h"
#include "formats/task_row_lock.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/file_io.h"
#include "platform/file_types.h"
#include "pool/pool_log_ids.h"
#include "pool/task_mount_files.h"
#include "storage_io/file_services.h"
#include "storage_io/qo_helpers.h"
#include "storage_locations/storage_locations.h"

namespace Pool {

using namespace mount_files;
using namespace LogIds;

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

// This mount's marker in the task's synchronisation folder, in the state
// given; what it held before stays until the new one is on disk.
void TaskMounter::writeMarker(MountMarker::State state) {
  MountMarker next = marker_;
  next.taskGuid = plan_.taskGuid;
  next.computerId = plan_.computerId;
  next.token = plan_.token;
  next.state = state;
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
// it. The set of an earlier task of the mounted GUID that the vault
// deleted by its rows (with its secondary index files) is that gone task's
// leftover, and goes where the files are placed (placeTaskFiles): until
// then a making of the GUID may still take it up. Any other
// synchronisation file, secondary index file or hidden copy there is
// another task's, and the folder is refused, naming the ways out. So is a task
// transaction there of a task the vault holds; one of a task it does not
// hold goes, with a warning, or its playback would carry it into the task
// mounted. A task that the vault made meanwhile refuses the mount, as it
// refuses a making.
void TaskMounter::claimFolder(DatabaseInterfaces::AdministratorInterface& administrator) {
  const TaskRowLock rows(contents_.taskGuid, plan_.computerId, contents_.taskName);
  SyncSetLock folder(synchDirectory_);
  refuseTaskInVault(administrator, plan_.computerId);
  const FolderClaim claim(synchDirectory_, administrator, contents_.taskGuid);
  claim.refuseMount(contents_.taskName);
  const LeftTransaction transaction(synchDirectory_, administrator);
  if (!transaction.heldTasks().empty()) {
    const std::string& holder = transaction.heldTasks().front();
    throw std::runtime_error("The synchronisation folder " + synchDirectory_ + " holds " + transaction.files().front() +
                             " of a transaction of task " + holder + ": task " + contents_.taskName +
                             " cannot be mounted there while the vault holds task " + holder +
                             ", whose folder it is: mount task " + contents_.taskName +
                             " under another computer, or delete task " + holder +
                             " if it is no longer wanted and mount again (its transaction is then cleared)");
  }
  transaction.clear("before task " + contents_.taskName + " is mounted there");
  if (claim.marker()) {
    log_show(kPoolModule, kWarning, "mountTask: replacing the marker left in %s by a mount of task %s",
             synchDirectory_.c_str(), claim.marker()->taskGuid.c_str());
    claim.clear();
  }
  marker_ = MountMarker();
  writeMarker(MountMarker::State::Open);
}

// The synchronisation and secondary index files placed in the task's
// folder and the task's row added: each file copied under a hidden name of
// this mount's and flushed with its folder; then, where no making of the
// task's GUID or name can come between, the vault asked again for the task
// and the folder judged again (the gone task's set of the GUID going now),
// the copies named in the marker, given their names, which must still be
// free (a file that another task put there meanwhile is never written
// over), marked copied, and the row added. A row refused because the task
// is there after all is told as a making tells it.
void TaskMounter::placeTaskFiles(DatabaseInterfaces::AdministratorInterface& administrator,
                                 DataObjects::TaskDataObject& task) {
  std::vector<std::string> names = {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME};
  for (const std::string& name : filesMatching(mountDirectory_ + "*.sec", true)) names.push_back(name);
  std::vector<MarkedFile> placed;
  for (const std::string& name : names) {
    const std::string hidden = synchDirectory_ + MountMarker::temporaryName(plan_.token, name);
    copyFile(mountDirectory_ + name, hidden);
    const std::optional<CopiedFile> copy = CopiedFile::of(hidden);
    if (!copy) throw std::runtime_error("The copy " + hidden + " is gone");
    placed.push_back(MarkedFile{name, *copy});
  }
  // The marker vouches for the copies: they are on disk before it names them.
  FileFlushes copies;
  for (const MarkedFile& file : placed) {
    copies.add(synchDirectory_ + MountMarker::temporaryName(plan_.token, file.name));
  }
  copies.flush();
  const TaskRowLock rows(contents_.taskGuid, plan_.computerId, contents_.taskName);
  // The set's lock, which the vault's own making of a set holds from its
  // check to its save: no set made since the claim is written over or
  // shares the folder.
  SyncSetLock folder(synchDirectory_);
  refuseTaskInVault(administrator, plan_.computerId);
  // The marker names no file yet: it proves this mount's hidden copies only.
  const FolderClaim claim(synchDirectory_, administrator, contents_.taskGuid);
  claim.refuseMount(contents_.taskName);
  claim.clearLeft("before task " + contents_.taskName + " is mounted there");
  marker_.files = placed;
  writeMarker(MountMarker::State::Open);
  for (const MarkedFile& file : marker_.files) {
    const std::string target = synchDirectory_ + file.name;
    const std::string hidden = posixOfNew(synchDirectory_ + MountMarker::temporaryName(plan_.token, file.name));
    if (platform::io::rename_no_replace(hidden.c_str(), posixOfNew(target).c_str()) != 0) {
      if (errno == EEXIST) refuseOtherTasksFile(synchDirectory_, file.name, contents_.taskName);
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to place %s: err = %d", target.c_str(), errno));
    }
  }
  flushPath(synchDirectory_);
  // Where a folder's flush reaches no disk (FUSE), each file's own does.
  FileFlushes named;
  for (const MarkedFile& file : marker_.files) named.addNamed(synchDirectory_ + file.name);
  named.flush();
  writeMarker(MountMarker::State::Copied);
  try {
    task.id = administrator.addTask(plan_.computerId, task);
  } catch (const std::exception&) {
    // The database's own words name a constraint.
    refuseTaskInVault(administrator, plan_.computerId);
    throw;
  }
  if (task.id == 0) throw std::runtime_error("Failed to add task " + task.name);
}

// A mount places the synchronisation files before it adds the task row, so
// a task it takes up again may have been backed up to since: its files are
// never copied again, and a change of size since the copy is told. A log
// line reads no file's bytes: a file with a bad block is for the set's
// opening to pass over for its partner, not a reason to stop here.
void TaskMounter::keepSynchFiles() const {
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    const CopiedFile* copied = marker_.placed(name);
    const std::string path = synchDirectory_ + name;
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (!copied || !FileServices().__GetFileAttributesEx(path.c_str(), GetFileExInfoStandard, &found) ||
        ((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow) != copied->size) {
      log_show(kPoolModule, kInfo, "mountTask: %s of task %s changed since the mount copied it and is kept", name,
               task_.name.c_str());
    }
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
  const std::optional<MountMarker> found = readMountMarker(directory);
  if (!found || found->token != plan_.token || found->computerId != computerId ||
      !PoolInfoRecord::sameGuid(found->taskGuid, existing.guid) || found->state == MountMarker::State::Open) {
    return false;
  }
  const MountMarker& marker = *found;
  if (plan_.taskId == 0) {
    std::vector<DataObjects::PoolDataObject> pools;
    administrator.getTaskPools(existing.id, pools);
    if (marker.state == MountMarker::State::Done || !pools.empty()) return false;
  }
  task_ = existing;
  synchDirectory_ = directory;
  marker_ = marker;
  marked_ = true;
  tookUp_ = true;
  alreadyWhole_ = marker.state == MountMarker::State::Done;
  if (alreadyWhole_) return true;
  keepSynchFiles();
  if (!stored) storeSynchArea(administrator);
  if (plan_.taskId == 0) {
    plan_.taskId = task_.id;
    savePlan();
  }
  return true;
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

// Why a failed mount's task stays, or nothing when it holds only what the
// mount brought: a task this run made, its synchronisation files as the
// mount placed them, no task transaction's working copy or log beside them
// (a backup's save to be committed), and no pool joined to it but by this
// run. A task that a backup wrote to since, or that an earlier run made, is
// the vault's.
std::string TaskMounter::whyKept(DatabaseInterfaces::AdministratorInterface& administrator) const {
  if (tookUp_) return "an earlier run of the mount made it";
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    if (!provenBy(synchDirectory_, marker_, name)) return std::string(name) + " changed since the mount placed it";
  }
  const std::vector<std::string> pending = transactionFilesIn(synchDirectory_);
  if (!pending.empty()) return "it holds " + pending.front() + " of a task transaction";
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
      if (!kept.empty() && marker_.state == MountMarker::State::Done) {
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
    removeFolderFiles(synchDirectory_, provenFiles(synchDirectory_, marker_));
    removeMarker();
  } catch (...) {
    reportFailure("mountTask");
  }
  return false;
}

// This mount's marker removed, whether or not it can still be parsed; a
// marker of another mount stays.
void TaskMounter::removeMarker() {
  if (!marked_) return;
  SyncSetLock folder(synchDirectory_);
  if (!removeOwnMountMarker(synchDirectory_, plan_.token) &&
      qo_PathExists((synchDirectory_ + MountMarker::FILE_NAME).c_str())) {
    log_show(kPoolModule, kWarning, "mountTask: the marker in %s is another mount's and stays",
             synchDirectory_.c_str());
  }
  marked_ = false;
}

}  // namespace Pool
