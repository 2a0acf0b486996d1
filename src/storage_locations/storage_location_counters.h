#pragma once
// The storage locations the performance counters make instances for: every
// group of every area in the vault database, each with its locations'
// paths, in the database's order. Installed as the counters' lister when
// the shared library loads.

#include "logging/performance_instance_counter_storage_locations.h"

namespace StorageGroupsLocations {

PerformanceInstanceCounterStorageLocations::StorageGroupPaths listStorageLocationPaths();

}  // namespace StorageGroupsLocations
