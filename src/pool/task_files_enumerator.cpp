/*
 * Walks directories with a find-first/find-next listing that is kept open between calls. Opening
 * collects the locations and selects the first; getNext then drains the current directory and
 * moves to the next location until none is left. An empty current directory marks a location with
 * nothing to list, and a separate flag tells whether the find handle is live. A walk must be
 * opened before getNext, which throws otherwise.
 */
#include "pool/task_files_enumerator.h"

#include <cstring>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "database/administrator_session.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/case_blind.h"
#include "platform/last_error.h"
#include "pool/pool_log_ids.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"
#include "storage_io/qo_helpers.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace {

using namespace LogIds;

constexpr DWORD kFileAttributeDirectory = 16;
// This code ends a listing that has run out of entries, while the next one answers a first search
// that matched nothing. Both count as a normal end.
constexpr DWORD kNoMoreFiles = 18;
constexpr DWORD kFileNotFound = 2;

bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

TaskFilesEnumerator::FileInfo::FileInfo() { std::memset(&findData, 0, sizeof findData); }

TaskFilesEnumerator::TaskFilesEnumerator() { std::memset(&findData_, 0, sizeof findData_); }

TaskFilesEnumerator::~TaskFilesEnumerator() {
  // close() can reach the file services, so whatever it throws is logged here instead of leaving
  // the destructor.
  try {
    close();
  } catch (const std::exception& error) {
    log_show(kPoolModule, 4099, "Error in Pool::TaskFilesEnumerator::~TaskFilesEnumerator: %s", error.what());
  } catch (...) {
    log_show(kPoolModule, 4099, "Unknown error in Pool::TaskFilesEnumerator::~TaskFilesEnumerator");
  }
}

void TaskFilesEnumerator::open(const DataObjects::TaskDataObject* task, const std::string& fileName) {
  close();
  // Stored before the other overload runs, because that one takes the name from this field.
  fileName_ = fileName;
  open(task, ENUM_FILE);
}

void TaskFilesEnumerator::open(const DataObjects::TaskDataObject* task, FilesEnumeratorFilter filter) {
  // Kept only for ENUM_FILE; with another filter the name of an earlier walk is cleared.
  const std::string name = filter == ENUM_FILE ? fileName_ : std::string();
  close();
  // Set before the group check, so that after the early return getNext finds a task with no
  // locations and returns false instead of throwing.
  task_ = task;
  filter_ = filter;
  fileName_ = name;
  {
    // loadRaidArea refuses an area without groups; such an area has no files.
    StorageGroupsLocations::AdministratorSession administrator;
    std::vector<DataObjects::StorageGroupDataObject> groups;
    administrator->getStorageGroupsByType(DataObjects::OnlineStorageGroup, groups);
    if (groups.empty()) return;
  }
  locations_ = StorageGroupsLocations::StorageLocations::loadRaidArea().front().locations;
  currentLocation_ = 0;
  selectLocation();
}

// Leaves fileName_ alone, unlike the rest of the walk's state. With task_ null, getNext throws
// until the next open.
void TaskFilesEnumerator::close() {
  task_ = nullptr;
  filter_ = ENUM_ALL;
  closeListing();
  currentDirectory_.clear();
  locations_.clear();
  currentLocation_ = 0;
}

void TaskFilesEnumerator::closeListing() {
  if (!listing_) return;
  // Lowered before the handle is closed, so a later call does not close it again even if
  // __FindClose throws.
  listing_ = false;
  FileServices().__FindClose(find_);
  find_ = FileServicesHandle();
}

void TaskFilesEnumerator::selectLocation() {
  closeListing();
  currentDirectory_.clear();
  // Past the last location the directory stays empty, which the search takes as nothing to list.
  if (currentLocation_ >= locations_.size()) return;
  // The path is formatted on local copies of the task and the location, and read back from the
  // location's copy.
  DataObjects::TaskDataObject task = *task_;
  StorageGroupsLocations::StorageLocationWrapper location = locations_[currentLocation_];
  TaskStorageDescriptor::formatTaskLocation(task, location, false);
  std::string directory = location.path();
  AddTrailingSlash(directory);
  // Connected before the existence test, so that the test sees the location in its connected
  // state.
  TaskStorageDescriptor::connectLocation(directory, DataObjects::OnlineStorageGroup);
  if (qo_PathExists(directory.c_str())) currentDirectory_ = directory;
}

std::string TaskFilesEnumerator::pattern() const {
  switch (filter_) {
    case ENUM_ALL:
      return "*.*";
    case ENUM_LOG:
      return "*.log";
    case ENUM_SAFESET:
      return "*.S??";
    case ENUM_BACKUP_LOG:
      return "Backup-*.log";
    case ENUM_FILE:
      return fileName_;
  }
  // Reached only with a value outside the enumeration, as each enumerator returns above.
  throw std::runtime_error("FindFile can only be used for ENUM_ALL or ENUM_LOG");
}

bool TaskFilesEnumerator::findFileInCurrentStorageLocation(FileInfo* info) {
  if (currentDirectory_.empty()) return false;
  FileServices files;
  bool found;
  // The first call for a directory starts the listing and later calls continue it. A failed start
  // leaves listing_ false, so there is no handle to close.
  if (!listing_) {
    const std::string search = currentDirectory_ + pattern();
    find_ = files.__FindFirstFile(search.c_str(), &findData_);
    found = static_cast<void*>(find_) != INVALID_HANDLE_VALUE;
    listing_ = found;
  } else {
    found = files.__FindNextFile(find_, &findData_) != FALSE;
  }
  while (found) {
    if (findData_.dwFileAttributes != kFileAttributeDirectory && !isDotEntry(findData_.cFileName)) {
      // Without a record to fill, the call only tells whether another entry exists.
      if (info) {
        info->path = VFileName(currentDirectory_ + findData_.cFileName);
        info->findData = findData_;
      }
      return true;
    }
    found = files.__FindNextFile(find_, &findData_) != FALSE;
  }
  // Read straight after the failed find call, before another call can replace the thread's error
  // code.
  const DWORD error = GetLastError();
  // Other errors throw, so a directory that could not be listed is not mistaken for an empty one.
  if (error != kNoMoreFiles && error != kFileNotFound) {
    throw std::runtime_error(VaultUtilities::formatMessage("FindFile at %s failed with %d", currentDirectory_.c_str(),
                                                           static_cast<int>(error)));
  }
  return false;
}

bool TaskFilesEnumerator::getNext(FileInfo& info) {
  if (!task_) throw std::runtime_error("TaskFilesEnumerator not initialized");
  for (;;) {
    if (findFileInCurrentStorageLocation(&info)) return true;
    // With two locations the index goes from 0 to 1 and the walk continues; the next step makes it
    // 2 and ends it. The first test covers an empty list and stops further calls after the end
    // from raising the index again.
    if (currentLocation_ >= locations_.size() || ++currentLocation_ >= locations_.size()) {
      closeListing();
      currentDirectory_.clear();
      info = FileInfo();
      return false;
    }
    selectLocation();
  }
}

bool TaskFilesEnumerator::getNext(VFileName& file) {
  // At the end the record is reset, so the caller's file receives a default path along with false.
  FileInfo info;
  const bool found = getNext(info);
  file = info.path;
  return found;
}

bool TaskFilesEnumerator::getSafesetNumberFromFile(VFileName file, std::uint32_t& number) {
  const std::string name = file.GetPart(14);
  try {
    // "12.S01" yields 12. "Backup-3.log" leaves "Backup-3", which does not convert, so number
    // keeps its old value. A name without a dot is converted whole, since substr then takes
    // everything.
    number = boost::lexical_cast<std::uint32_t>(name.substr(0, name.find('.')));
    return true;
  } catch (const boost::bad_lexical_cast&) {
    log_show(kPoolModule, kWarning,
             "Cannot extract safeset number from the file: %s, its name is not recognized as valid Pool File name",
             name.c_str());
    return false;
  }
}

}  // namespace Pool
