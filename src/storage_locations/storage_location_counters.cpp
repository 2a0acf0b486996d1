/*
 * Reads the paths of the storage locations through a database session opened for the call, one
 * inner list per group, and registers that function with the performance counters during static
 * initialization.
 */
#include "storage_locations/storage_location_counters.h"

#include "database/administrator_session.h"
#include "storage_locations/storage_group.h"

namespace StorageGroupsLocations {

PerformanceInstanceCounterStorageLocations::StorageGroupPaths listStorageLocationPaths() {
  AdministratorSession administrator;

  // A kind without an area asks for the groups of every area.
  std::vector<DataObjects::StorageGroupDataObject> records;
  administrator->getStorageGroupsByType(DataObjects::NoStorageGroup, records);
  PerformanceInstanceCounterStorageLocations::StorageGroupPaths groups;
  for (DataObjects::StorageGroupDataObject& record : records) {
    // Archive groups go through the pool type here too, since only the locations are read from it.
    const PoolStorageGroup group(record, *administrator);
    std::vector<std::string> paths;
    for (const StorageLocationWrapper& location : group.locations) paths.push_back(location.path());
    groups.push_back(std::move(paths));
  }
  return groups;
}

namespace {

// The comma expression ties the registration to initializing a constant, so it runs without being
// called from elsewhere.
[[maybe_unused]] const bool installed =
    (PerformanceInstanceCounterStorageLocations::setStorageLocationLister(&listStorageLocationPaths), true);

}  // namespace

}  // namespace StorageGroupsLocations
