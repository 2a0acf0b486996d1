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
// so a readable "mount.dat" means a whole export. A mount first checks the
// files it names (their task GUID too, which the header keeps outside its
// CRC), keeps its plan in the mount directory (pool_info_record.h) from
// before its first change to its end, and flushes what it copies; a run
// that finds the plan of a mount cut short of the same task under the same
// computer finishes that mount.

#include <cstdint>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "formats/record_container.h"
#include "pool/pool_info_record.h"

namespace Pool {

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

 private:
  void createTask(std::uint32_t computerId);
  void mountPool(const PoolInfoRecord& record);
  // Copies and flushes the copy; its folder is left for the caller to flush.
  void copyFile(const std::string& source, const std::string& destination);
  void copySecondaryIdxFiles(const std::string& sourceDirectory, const std::string& destinationDirectory);
  // The synchronisation and secondary index files, flushed with their folder.
  void copyTaskFiles(const std::string& sourceDirectory, const std::string& destinationDirectory);
  void writeMountIndex(const std::vector<PoolInfoRecord>& records);
  void removeMountIndex();
  void checkMountFiles() const;
  void requireTaskGuid(const std::string& found, const std::string& path) const;
  std::string planPath() const;
  bool readPlan();
  void refuseOtherPlan(const std::string& taskGuid);
  void savePlan();
  void removePlan();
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
};

}  // namespace Pool
