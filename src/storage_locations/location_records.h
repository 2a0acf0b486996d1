#pragma once
// Conversions between the storage model and the vault database's location
// records, shared by the group constructors and the area saves.

#include "database/storage_location_data_object.h"
#include "storage_locations/storage_location_wrapper.h"

namespace StorageGroupsLocations {

// The location a record describes. A UNC location that uses the default
// credentials takes them from the settings. A record of no known kind
// raises std::runtime_error "Could not load storage location '%s', it has unknown type".
StorageLocationWrapper locationFromRecord(const DataObjects::StorageLocationDataObject& record);

// The record of a location, without its id. A wrapper of no known kind
// raises std::runtime_error "Can not save location of unknown type, path is '%s'".
DataObjects::StorageLocationDataObject recordFromLocation(const StorageLocationWrapper& location);

}  // namespace StorageGroupsLocations
