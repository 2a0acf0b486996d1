#pragma once
// What the task mounter's export, mount and bookkeeping share: where a
// task's synchronisation files lie, and files read, written, flushed and
// removed as a plan, a marker or a copy needs them. Paths are Windows paths.

#include <cstddef>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "storage_locations/storage_locations.h"

namespace Pool {
namespace mount_files {

// The task's synchronisation folder, with its trailing backslash.
std::string synchLocationOf(const DataObjects::TaskDataObject& task);
std::string synchLocationOn(DataObjects::TaskDataObject task, const std::string& area,
                            const std::vector<StorageGroupsLocations::PoolStorageGroup>& onlineArea);
std::string posixOfNew(const std::string& windowsPath);
bool readWholeFile(const std::string& shown, const std::string& windowsPath, std::size_t largest, std::string& text);
void replaceDurably(const std::string& windowsPath, const std::string& text);
std::vector<std::string> filesMatching(const std::string& pattern, bool stopAtDirectory);
void flushPath(const std::string& path);
void removeDurably(const std::string& directory, const char* name);
void flushFileSystemOf(const std::string& directory);
// Logs the exception being handled as the failure of `operation`.
void reportFailure(const char* operation);

}  // namespace mount_files
}  // namespace Pool
