#pragma once
// What the task mounter's export, mount and bookkeeping share beside the
// files of formats/mount_files.h: where a task's synchronisation files lie,
// a path flushed, and a failure logged. Paths are Windows paths.

#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "formats/mount_files.h"
#include "storage_locations/storage_locations.h"

namespace Pool {
namespace mount_files {

// The task's synchronisation folder, with its trailing backslash.
std::string synchLocationOf(const DataObjects::TaskDataObject& task);
std::string synchLocationOn(DataObjects::TaskDataObject task, const std::string& area,
                            const std::vector<StorageGroupsLocations::PoolStorageGroup>& onlineArea);
void flushPath(const std::string& path);
// Logs the exception being handled as the failure of `operation`.
void reportFailure(const char* operation);

}  // namespace mount_files
}  // namespace Pool
