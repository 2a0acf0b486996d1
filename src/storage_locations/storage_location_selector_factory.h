#pragma once
// The one place callers get a location selector: "StorageSelectorMode"
// (read once per process) chooses the strategy; an optimize job always gets
// the greedy one.

#include <boost/shared_ptr.hpp>

#include "storage_locations/storage_location_selector.h"

namespace StorageGroupsLocations {

boost::shared_ptr<StorageLocationSelector> storageLocationSelectorFactory();

}  // namespace StorageGroupsLocations
