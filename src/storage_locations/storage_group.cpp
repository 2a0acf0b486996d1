/*
 * Builds storage groups from database records, fetching a group's locations by its record id and
 * converting them with locationFromRecord; the pool variant lets the base do that first and then
 * adds the pool figures.
 */
#include "storage_locations/storage_group.h"

#include <strings.h>

#include "storage_locations/location_records.h"

namespace StorageGroupsLocations {

StorageGroup::StorageGroup(DataObjects::StorageGroupDataObject& record,
                           DatabaseInterfaces::AdministratorInterface& administrator)
    : name(record.name) {
  std::vector<DataObjects::StorageLocationDataObject> records;
  administrator.getStorageLocationsByStorageGroup(record.id, records);
  locations.reserve(records.size());
  for (const DataObjects::StorageLocationDataObject& location : records) locations.push_back(locationFromRecord(location));
}

bool StorageGroup::operator==(const StorageGroup& other) const {
  // strcasecmp stops at a NUL byte, so the size test keeps names apart that differ only after an
  // embedded one.
  return name.size() == other.name.size() && strcasecmp(name.c_str(), other.name.c_str()) == 0;
}

PoolStorageGroup::PoolStorageGroup(DataObjects::StorageGroupDataObject& record,
                                   DatabaseInterfaces::AdministratorInterface& administrator)
    : StorageGroup(record, administrator),
      minPoolUsage(record.minPoolUsage),
      poolFileSizeLimit(record.poolFileSizeLimit),
      thirdSetting(1) {}

}  // namespace StorageGroupsLocations
