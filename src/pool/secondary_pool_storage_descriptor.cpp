/*
 * Gives a pool one directory on secondary storage and answers requests for pool and index files
 * with it. Construction narrows the secondary area to the task's own group; the first request then
 * looks for a storage record of the pool and otherwise picks a location and makes a new dated
 * directory. The result is kept in the object, so later requests touch neither database nor disk.
 */
#include "pool/secondary_pool_storage_descriptor.h"

#include <strings.h>
#include <stdexcept>

#include "database/db_interface_manager.h"
#include "database/secondary_storage_data_object.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "logging/log_show.h"
#include "platform/process.h"
#include "pool/secondary_offset_policy.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/storage_connection_policies.h"
#include "storage_locations/storage_location_selectors.h"
#include "storage_locations/storage_locations.h"

namespace Pool {

namespace {
constexpr int kFoundationModule = 1;
constexpr int kInformation = 4097;
}  // namespace

SecondaryPoolStorageDescriptor::SecondaryPoolStorageDescriptor(const DataObjects::PoolDataObject& pool,
                                                               const DataObjects::TaskDataObject& task)
    : OnlinePoolStorageDescriptor(pool, task, WithoutDefaults()) {
  applySecondaryDefaults();
}

SecondaryPoolStorageDescriptor::SecondaryPoolStorageDescriptor(const std::string& poolGuid,
                                                               const DataObjects::TaskDataObject& task)
    : SecondaryPoolStorageDescriptor(taskPool(poolGuid, task), task) {}

void SecondaryPoolStorageDescriptor::applySecondaryDefaults() {
  selector_.reset(new StorageGroupsLocations::FirstOnlyStorageLocationSelector());
  connectionPolicy_.reset(new StorageGroupsLocations::SecondaryStorageConnectionPolicy());
  std::vector<StorageGroupsLocations::PoolStorageGroup> area =
      StorageGroupsLocations::StorageLocations::loadSecondaryArea();
  groups_.reset(new std::vector<StorageGroupsLocations::PoolStorageGroup>());
  for (const StorageGroupsLocations::PoolStorageGroup& group : area) {
    // Names compare without regard to case and the first match wins, so groups_ never holds more
    // than one group.
    if (strcasecmp(group.name.c_str(), task_.secondaryGroup.c_str()) == 0) {
      groups_->push_back(group);
      break;
    }
  }
  // Has to come before front(), which is undefined on an empty vector.
  if (groups_->empty()) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Could not find storage group: '%s'", task_.secondaryGroup.c_str()));
  }
  useGroup(groups_->front());
  pathStrategy_ = StorageGroupsLocations::OneDirectoryFiles;
}

std::string SecondaryPoolStorageDescriptor::getNextPoolFileLocation(const std::string&, std::uint64_t) {
  if (!directory_.empty()) return directory_;
  DataObjects::SecondaryStorageDataObject record;
  bool recorded = false;
  {
    // The manager lives only for this look-up and is gone before the connecting or directory
    // making below.
    DatabaseInterfaces::DbInterfaceManager manager;
    recorded = manager.applicationInterface()->getSecondaryStorageByPoolGuid(pool_.poolGuid, record);
  }
  std::string directory;
  if (recorded) {
    directory = record.path;
    if (VFileName::isUNC(directory)) connectPath(directory);
    AddTrailingSlash(directory);
  } else {
    directory =
        selector_
            ->selectStorageLocation(GetCurrentProcessId(), 0, *connectionPolicy_, DataObjects::SecondaryStorageGroup,
                                    DataObjects::StoragePolicyDataObject::DataFileType, nullptr)
            .GetPath();
    // The path grows in steps: "E:\Sec" becomes "E:\Sec\", then gets the task's vault tag and
    // path, and last a name such as "2012-01-05-13-45-12\", which has to lie inside the task's
    // part.
    AddTrailingSlash(directory);
    SecondaryOffsetPolicy().formatTaskLocation(task_, directory, true);
    log_show(kFoundationModule, kInformation,
             "No secondary location exists for this task. Creating a new location at:");
    SecondaryOffsetPolicy::appendNewTaskInPlacePool(directory, true);
    log_show(kFoundationModule, kInformation, "\t%s", directory.c_str());
  }
  // Set only once everything above has succeeded, so a call that throws leaves it empty and the
  // next one starts over. For a pool without a record it also keeps a second call from making
  // another dated directory.
  directory_ = directory;
  return directory_;
}

std::string SecondaryPoolStorageDescriptor::getPoolIndexLocation(std::int32_t, std::uint64_t size) {
  return getNextPoolFileLocation(std::string(), size);
}

}  // namespace Pool
