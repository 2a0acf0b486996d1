#pragma once
// Pool::TaskMounter: a whole task carried out of a vault into a directory
// (its online pools, synchronisation files, secondary index files and
// "mount.dat" naming the task and its pools) and into a vault from such a
// directory, under a given computer. adjustTaskFiles then makes a mounted
// task's files agree with their new home.
//
// "mount.dat" comes from elsewhere: a pool name must be one plain path
// component and the task GUID a GUID text, else the mount is refused; a
// record whose text has no end is damaged. Export refuses names of 52
// characters or more.
//
// Export writes "mount.dat" last, once every file it stands for is on disk,
// so a readable "mount.dat" means a whole export; it refuses a task whose
// mount has not ended (its marker open), which lacks what that mount has
// yet to join. A mount first checks the files it names (their task GUID
// too, which the header keeps outside its CRC) and flushes what it copies.
// It keeps its plan ("mount.plan", pool_info_record.h) in the mount
// directory from before its first change to its end, so that the next run
// finishes a mount that a kill cut short. The plan comes with the
// directory, from elsewhere, so it proves itself before it is obeyed: it is
// read only as a regular file of bounded size (never a FIFO or a link),
// whole to its end mark, and it takes up an existing task only with the
// marker ("mount.mark") that the mount keeps in that task's
// synchronisation folder on the vault's side: the plan's random token
// there, the task's id in the plan once it is known, the marker still open.
// The order of a mount: the name and GUID checked free; plan saved (token,
// the synchronisation location chosen); marker written, in a folder that
// holds nothing of another task (never over the marker of another mount of
// that task name under way or of a task the vault holds); synchronisation
// and secondary index files copied under hidden names and flushed; then,
// under the task's row lock (TaskRowLock, which the vault's making of a
// task holds from its row to its set) and the folder's set lock, the name
// and GUID checked free once more and the folder looked at once more (the
// set that a task of the GUID deleted by its rows left goes only now), the
// copies named in the marker (size and CRC) and only then given their
// names, the marker marked copied and the task row added; its location
// stored, its id in the plan; pools, each in the plan before its row is
// added, copied and flushed (each file the engine lists for the pool,
// wherever below the folders it was given, with the folders on the way;
// a file system that holds many of them flushed whole) before it joins the
// task; the marker marked done, the plan removed, the marker removed. A
// making and a mount of one task at once end as one of them alone and then
// the other would: the loser says that the task exists. An export
// whose names differ only in letter case is refused before anything is
// made. Plan and marker are written and removed durably. A run of a mount
// never writes over what the vault wrote to the task: a rerun that takes
// up a task copies neither its synchronisation files nor a pool it holds
// again, and refuses one it holds that it cannot find whole: its index
// missing (a compaction's working copy, or any file of the index's format
// that does not bear its own name, is not the index), unreadable by the
// engine or naming no pool file, a file its index names missing where the
// index places it (as the engine's snapshot of the pool lists it), its
// files beyond the engine's size calculation (a file cut short), or a
// safeset that the task's set places in it missing from the engine's list
// of the pool's safesets; a task transaction left in the task's folder is
// played back first, and all is judged under the set's lock. The
// roll-back holds the set lock from its check to its removal, and a
// backup's save, or a task transaction's commit or playback, under that
// lock refuses a task that is gone; a transaction's working copies or log
// in the folder keep the task. A mount that fails before
// its plan is removed (its last steps too) removes what it made while that
// holds only what it brought: its task row (with the pools that only it
// held) when this run made it and its synchronisation files are as placed
// and its pools all joined by this run, then the files it placed, then its
// marker; its plan stays. A task it may not remove stays with its marker
// open for a rerun to finish. A run that finds the marker done answers
// true, the task being whole, and logs what bookkeeping stays. A pool of
// "mount.dat" that no task holds is copied and joined to the task; one that
// another task holds stays that task's. A marker is removed only by the
// mount whose token it holds, and what another mount left is removed only
// as far as its marker proves it that mount's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/database_interfaces.h"
#include "database/task_data_object.h"
#include "formats/mount_marker.h"
#include "formats/record_container.h"
#include "pool/pool_info_record.h"

namespace Pool {

class OnlinePoolStorageDescriptor;

class TaskMounter {
 public:
  static const char* const MOUNTER_FILE_NAME;  // "mount.dat"

  explicit TaskMounter(const std::string& mountDirectory);
  virtual ~TaskMounter();
  TaskMounter(const TaskMounter&) = delete;
  TaskMounter& operator=(const TaskMounter&) = delete;

  // Each logs its failure, undoes what it names and answers false; neither raises.
  bool exportTask(std::uint32_t taskId);
  bool mountTask(std::uint32_t computerId);

  // Pool index files, synchronisation files and entries of the task made to
  // fit where it now lies; raises on failure.
  static void adjustTaskFiles(const std::string& taskGuid);

  // Tests: called with "claimed" once a mount has claimed the task's
  // synchronisation folder, before it places anything there, and with
  // "joined" once it has joined a pool to the task.
  static void setStepHook(const std::function<void(const char* step)>& hook);

 private:
  void createTask(std::uint32_t computerId);
  void mountPool(const PoolInfoRecord& record);
  // Copies a file; the copy and its name are left for the caller to flush.
  void copyFile(const std::string& source, const std::string& destination);
  void copySecondaryIdxFiles(const std::string& sourceDirectory, const std::string& destinationDirectory);
  // The synchronisation and secondary index files, left for the caller to flush.
  void copyTaskFiles(const std::string& sourceDirectory, const std::string& destinationDirectory);
  // Raises, naming the pool, the file and what to do, when the pool `pool`
  // that the task holds lacks its index, has one that its engine cannot
  // read or that names no pool file, lacks a file that its index names
  // where the index places it, or holds files its engine cannot count.
  // Each safeset that the task's set places in the pool must be among those
  // the engine lists for it.
  void requireWholePool(const std::string& poolGuid, const boost::shared_ptr<OnlinePoolStorageDescriptor>& pool) const;
  std::vector<std::uint32_t> safesetsPlacedIn(const std::string& poolGuid) const;
  // Plays back a task transaction left in the task's folder; raises, naming
  // it and the way out, when the playback is refused.
  void finishPendingTransaction() const;
  void writeMountIndex(const std::vector<PoolInfoRecord>& records);
  void removeMountIndex();
  void checkMountFiles() const;
  void requireTaskGuid(const std::string& found, const std::string& path) const;
  bool readPlan(std::size_t poolCount);
  void refuseOtherPlan(const std::string& taskGuid, std::size_t poolCount);
  void savePlan();
  void removePlan();
  void writeMarker(MountMarker::State state);
  void claimFolder(DatabaseInterfaces::AdministratorInterface& administrator);
  void refuseTaskInVault(DatabaseInterfaces::AdministratorInterface& administrator, std::uint32_t computerId) const;
  void removeMarker();
  void placeTaskFiles(DatabaseInterfaces::AdministratorInterface& administrator, DataObjects::TaskDataObject& task);
  void keepSynchFiles() const;
  std::string whyKept(DatabaseInterfaces::AdministratorInterface& administrator) const;
  void storeSynchArea(DatabaseInterfaces::AdministratorInterface& administrator);
  bool takeUp(DatabaseInterfaces::AdministratorInterface& administrator, const DataObjects::TaskDataObject& existing,
              std::uint32_t computerId);
  void endMount();
  bool rollBack();
  static void adjustPoolIndexFile(const DataObjects::TaskDataObject& task);
  static void adjustFileLocation(const DataObjects::TaskDataObject& task, const std::string& fileName);
  static void adjustSyncFileLocation(const DataObjects::TaskDataObject& task);
  static std::uint32_t adjustMainSynchFile(const DataObjects::TaskDataObject& task);
  static std::uint32_t adjustSecondarySynchFile(const DataObjects::TaskDataObject& task);
  static std::uint32_t adjustSynchFile(const DataObjects::TaskDataObject& task);

  DataObjects::TaskDataObject task_;
  std::string mountDirectory_;
  RecordContainer<PoolInfoRecord> mountIndex_;
  MountIndexContents contents_;  // what the mount index being mounted names
  MountPlan plan_;               // the mount's plan, as it lies on disk when planned_
  bool planned_ = false;
  std::string synchDirectory_;       // the task's synchronisation folder, where its marker lies
  MountMarker marker_;               // this mount's marker, as last written or read
  bool marked_ = false;              // a marker of this mount may lie there
  bool alreadyWhole_ = false;        // the plan's mount was whole; only plan and marker were left
  bool tookUp_ = false;              // this run took up a task an earlier run made
  std::vector<std::string> joined_;  // the pools this run joined to the task
};

}  // namespace Pool
