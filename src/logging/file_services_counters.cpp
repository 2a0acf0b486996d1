#include "storage_io/file_services_counters.h"

#include "logging/performance_counters_manager.h"
#include "logging/performance_instance_counter_storage_locations.h"

namespace VaultStorageApi {
namespace counters {

bool countingOn() { return PerformanceInstanceCounterStorageLocations::pc_inited_.load(std::memory_order_acquire); }

// The instances live as long as their singleton, so a plain pointer is safe
// for the handles that keep it.
const PerformanceCounterGroupInstance* groupInstance(const std::string& path) {
  return PerformanceInstanceCounterStorageLocations::instance().getGroupInstance(path).get();
}

unsigned groupId(const PerformanceCounterGroupInstance* group) {
  return group ? group->getId() : PerformanceCountersManager::kNoInstance;
}

void increment(int counter, unsigned instanceId) {
  PerformanceCountersManager::instance().incrementInstanceCounter(static_cast<Tibbolt::CounterType>(counter),
                                                                  instanceId);
}

void incrementByValue(int counter, unsigned instanceId, std::int64_t value) {
  PerformanceCountersManager::instance().incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(counter),
                                                                         instanceId, value);
}

}  // namespace counters
}  // namespace VaultStorageApi
