#pragma once
// Where the file services meet the performance counters of the storage
// locations: a thin seam over PerformanceInstanceCounterStorageLocations and
// PerformanceCountersManager.
// logging/file_services_counters.cpp defines it.

#include <cstdint>
#include <string>

class PerformanceCounterGroupInstance;

namespace VaultStorageApi {
namespace counters {

// PerformanceInstanceCounterStorageLocations::pc_inited_.
bool countingOn();
// The counter group of the storage location that holds `path`, or null.
const PerformanceCounterGroupInstance* groupInstance(const std::string& path);
// The group's counter-instance id.
unsigned groupId(const PerformanceCounterGroupInstance* group);
void increment(int counter, unsigned instanceId);
void incrementByValue(int counter, unsigned instanceId, std::int64_t value);

}  // namespace counters
}  // namespace VaultStorageApi
