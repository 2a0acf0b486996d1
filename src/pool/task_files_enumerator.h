#pragma once
// Pool::TaskFilesEnumerator: the files a task has in its directories on the
// online storage, one location of the online area's first group after the
// other (a location without the task's directory is skipped), by a pattern
// or one file name. The task passed to open stays the caller's and must
// outlive the walk. An online area without groups gives no files.

#include <cstdint>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "foundation/file_name.h"
#include "platform/file_types.h"
#include "storage_io/file_services_handle.h"
#include "storage_locations/storage_location_wrapper.h"

namespace Pool {

enum FilesEnumeratorFilter {
  ENUM_ALL = 0,         // "*.*"
  ENUM_LOG = 1,         // "*.log"
  ENUM_SAFESET = 2,     // "*.S??"
  ENUM_BACKUP_LOG = 3,  // "Backup-*.log"
  ENUM_FILE = 4         // the name given to open
};

class TaskFilesEnumerator {
 public:
  struct FileInfo {
    FileInfo();
    VFileName path;             // directory + name
    WIN32_FIND_DATAA findData;  // the listing's entry
  };

  TaskFilesEnumerator();
  virtual ~TaskFilesEnumerator();
  TaskFilesEnumerator(const TaskFilesEnumerator&) = delete;
  TaskFilesEnumerator& operator=(const TaskFilesEnumerator&) = delete;

  virtual void open(const DataObjects::TaskDataObject* task, const std::string& fileName);
  virtual void open(const DataObjects::TaskDataObject* task, FilesEnumeratorFilter filter);
  // The next file of the whole walk; false at the end (the record cleared).
  virtual bool getNext(FileInfo& info);
  virtual bool getNext(VFileName& file);
  virtual void close();

  // The number before the first "." of the file's name, read as
  // boost::lexical_cast reads an unsigned number; false (with a warning)
  // when it is none.
  static bool getSafesetNumberFromFile(VFileName file, std::uint32_t& number);

 private:
  void selectLocation();
  // The next entry of the current directory, into `info` when given.
  bool findFileInCurrentStorageLocation(FileInfo* info);
  void closeListing();
  std::string pattern() const;

  const DataObjects::TaskDataObject* task_ = nullptr;
  FilesEnumeratorFilter filter_ = ENUM_ALL;
  std::string fileName_;
  FileServicesHandle find_;
  bool listing_ = false;
  WIN32_FIND_DATAA findData_;
  std::string currentDirectory_;
  std::vector<StorageGroupsLocations::StorageLocationWrapper> locations_;
  std::size_t currentLocation_ = 0;
};

}  // namespace Pool
