#include "pool/task_mount_files.h"

#include <cerrno>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "pool/pool_log_ids.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace mount_files {
namespace {

using namespace LogIds;

// The POSIX path of a file or folder of ours; false for one that maps to
// none (another provider's, which keeps it durable itself).
bool posixOf(std::string windowsPath, std::string& posix) {
  while (windowsPath.size() > 3 && windowsPath.back() == '\\') windowsPath.pop_back();
  return platform::to_posix_path(windowsPath, posix);
}

}  // namespace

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

// A file's content, or a folder's names, on disk.
void flushPath(const std::string& path) {
  std::string posix;
  const bool mapped = posixOf(path, posix);
  // One that cannot be looked at is no other provider's: it is not passed over.
  if (mapped ? !platform::io::sync_path(posix) : platform::look_failed(GetLastError())) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to flush %s: err = %d", path.c_str(), errno));
  }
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

}  // namespace mount_files
}  // namespace Pool
