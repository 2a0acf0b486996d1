/*
 * Finds the folders for a task's pool on online storage and remembers which ones it gave out.
 * Construction loads the storage groups, points the selector at the first group and makes the path
 * formatter for the pool's version. A request then takes a raw location, from the selector or from
 * the pool record, formats it into a path, connects network locations and notes the path. Chosen
 * index locations are kept in the pool record and sent to the database at once; dirty_ stays set
 * until that has worked, and the destructor tries again if it has not.
 */
#include "pool/online_pool_storage_descriptor.h"

#include <strings.h>

#include <algorithm>
#include <stdexcept>

#include "database/db_interface_manager.h"
#include "database/pool_version.h"
#include "foundation/error.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/process.h"
#include "pool/pool_factory.h"
#include "pool/pool_path_formatter.h"
#include "storage_locations/storage_connection_policies.h"
#include "storage_locations/storage_location_selector_factory.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {

namespace {

constexpr int kFoundationModule = 1;
constexpr unsigned kMessageError = 4099;
constexpr int kTrace = 16385;
constexpr std::uint64_t kMiB = 1048576;
constexpr unsigned kDefaultIndexAllocation = 1048576;

// Looks at the last three characters, ignoring case: "a.pf" matches, and "pf" is too short.
bool isPoolFileName(const std::string& name) {
  return name.size() >= 3 && strcasecmp(name.c_str() + name.size() - 3, ".PF") == 0;
}

}  // namespace

// Leaves the selector, policy, formatter and groups null. Whoever builds on this constructor has
// to set them before a location is asked for.
OnlinePoolStorageDescriptor::OnlinePoolStorageDescriptor(const DataObjects::PoolDataObject& pool,
                                                         const DataObjects::TaskDataObject& task, WithoutDefaults)
    : PoolStorageDescriptor(task, StorageGroupsLocations::UnchangedFileNames), pool_(pool) {}

OnlinePoolStorageDescriptor::OnlinePoolStorageDescriptor(const DataObjects::PoolDataObject& pool,
                                                         const DataObjects::TaskDataObject& task)
    : OnlinePoolStorageDescriptor(pool, task, WithoutDefaults()) {
  // The delegated constructor has finished by now, so if this throws, the destructor runs; dirty_
  // is still false and it returns at once.
  applyOnlineDefaults();
}

OnlinePoolStorageDescriptor::OnlinePoolStorageDescriptor(const std::string& poolGuid,
                                                         const DataObjects::TaskDataObject& task)
    : OnlinePoolStorageDescriptor(taskPool(poolGuid, task), task) {}

// An exception leaving a destructor would end the process, so a failed write is logged and
// dropped.
OnlinePoolStorageDescriptor::~OnlinePoolStorageDescriptor() {
  if (!dirty_) return;
  try {
    updateDbPoolLocations();
  } catch (const std::exception& e) {
    log_show(kFoundationModule, kMessageError,
             "Error in Pool::OnlinePoolStorageDescriptor::~OnlinePoolStorageDescriptor: %s", e.what());
  } catch (...) {
    log_show(kFoundationModule, kMessageError,
             "Unknown error in Pool::OnlinePoolStorageDescriptor::~OnlinePoolStorageDescriptor");
  }
}

DataObjects::PoolDataObject OnlinePoolStorageDescriptor::taskPool(const std::string& poolGuid,
                                                                  const DataObjects::TaskDataObject& task) {
  std::vector<DataObjects::PoolDataObject> pools;
  {
    // The inner block ends the database manager before the list is searched or the error is
    // raised.
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.administratorInterface()->getTaskPools(task.id, pools);
  }
  for (const DataObjects::PoolDataObject& pool : pools) {
    if (strcasecmp(pool.poolGuid.c_str(), poolGuid.c_str()) == 0) return pool;
  }
  throw VaultUtilities::Error(kFoundationModule, kMessageError, "Pool '%s' is not associated with job '%s' (db id %d)",
                              poolGuid.c_str(), task.name.c_str(), static_cast<int>(task.id));
}

void OnlinePoolStorageDescriptor::useGroup(const StorageGroupsLocations::PoolStorageGroup& group) {
  selector_->init(group.locations);
  // The cast comes before the multiplication: 4096 MiB gives 4294967296, one more than 32 bits can
  // hold.
  maxPoolFileSize_ = static_cast<std::uint64_t>(group.poolFileSizeLimit) * kMiB;
}

void OnlinePoolStorageDescriptor::applyOnlineDefaults() {
  selector_ = StorageGroupsLocations::storageLocationSelectorFactory();
  connectionPolicy_.reset(new StorageGroupsLocations::PrimaryStorageConnectionPolicy());
  groups_.reset(new std::vector<StorageGroupsLocations::PoolStorageGroup>(
      StorageGroupsLocations::StorageLocations::loadRaidArea()));
  // The selector has to exist by now, and the group list must hold at least one entry, since the
  // first is taken without a check.
  useGroup(groups_->front());
  pathStrategy_ = StorageGroupsLocations::UnchangedFileNames;
  pathFormatter_ =
      PoolFactory::getPoolFactory(static_cast<PoolVersion>(pool_.poolVersion))->createPoolPathFormatter(task_, pool_);
}

unsigned OnlinePoolStorageDescriptor::formattingPolicyOf(const std::string& location) const {
  return StorageGroupsLocations::StorageLocations::getPathFormattingPolicy(*groups_, location, false);
}

std::string OnlinePoolStorageDescriptor::getNextPoolFileLocation(const std::string& fileName, std::uint64_t size) {
  if (size == 0) {
    size = !fileName.empty() && isPoolFileName(fileName) ? maxPoolFileSize_ : kMiB;
    log_show(kFoundationModule, kTrace, "Reserving %llu MB for file '%s'", static_cast<unsigned long long>(size / kMiB),
             fileName.c_str());
  }
  const std::string location = selector_
                                   ->selectStorageLocation(GetCurrentProcessId(), size, *connectionPolicy_,
                                                           DataObjects::OnlineStorageGroup, fileName, nullptr)
                                   .GetPath();
  std::string path = location;
  // The formatter changes the path in place, so the policy is looked up with the untouched
  // location.
  pathFormatter_->formatPoolFilePath(path, true, formattingPolicyOf(location));
  TaskStorageDescriptor::connectUncLocations(*groups_);
  noteGiven(path);
  return path;
}

std::string OnlinePoolStorageDescriptor::getPoolIndexLocation(std::int32_t locationNumber, std::uint64_t size) {
  if (locationNumber < 0 || locationNumber > 2) {
    throw std::out_of_range("pool index location " + std::to_string(locationNumber) + " is not 0, 1 or 2");
  }
  // A reference into the pool record: assigning to it below is what makes the choice last for
  // later calls.
  std::string& recorded = pool_.storageLocations.at(static_cast<std::size_t>(locationNumber));
  if (recorded.empty()) {
    if (size == 0) {
      unsigned allocation = kDefaultIndexAllocation;
      sys_getconfignum("PoolIndexAllocationSize", &allocation, kDefaultIndexAllocation);
      size = allocation;
    }
    recorded =
        selector_
            ->selectStorageLocation(GetCurrentProcessId(), size, *connectionPolicy_, DataObjects::OnlineStorageGroup,
                                    DataObjects::StoragePolicyDataObject::IndexFileType, nullptr)
            .GetPath();
    // Set before the write, so that if the write throws, the destructor tries again. A repeated
    // call would not: it finds the location recorded and skips this block.
    dirty_ = true;
    updateDbPoolLocations();
  }
  // The record and the database hold the raw location; the formatted path goes to the caller and
  // is worked out anew on each call.
  std::string path = recorded;
  pathFormatter_->formatPoolIndexFilePath(path, true, formattingPolicyOf(recorded));
  TaskStorageDescriptor::connectUncLocations(*groups_);
  noteGiven(path);
  return path;
}

void OnlinePoolStorageDescriptor::noteGiven(const std::string& folder) {
  // The comparison is exact, so two spellings of one folder count as two.
  if (std::find(given_.begin(), given_.end(), folder) == given_.end()) given_.push_back(folder);
}

void OnlinePoolStorageDescriptor::updateDbPoolLocations() {
  DatabaseInterfaces::DbInterfaceManager manager;
  for (std::int32_t location = 0; location < 3; ++location) {
    const std::string& path = pool_.storageLocations[static_cast<std::size_t>(location)];
    // Sends each location that is set, not just the changed ones. If one write throws, dirty_
    // stays set and the next call sends them all again.
    if (!path.empty()) manager.administratorInterface()->updatePoolIndexLocation(pool_.poolGuid, path, location);
  }
  dirty_ = false;
}

}  // namespace Pool
