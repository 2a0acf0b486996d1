/*
 * Counting is off here: no path has a group, the group id is always 0xFFFFFFFF, and both increment
 * functions do nothing.
 */
#include "storage_io/file_services_counters.h"

namespace VaultStorageApi {
namespace counters {

bool countingOn() { return false; }

const PerformanceCounterGroupInstance* groupInstance(const std::string&) { return nullptr; }

unsigned groupId(const PerformanceCounterGroupInstance*) { return 0xFFFFFFFFu; }

void increment(int, unsigned) {}

void incrementByValue(int, unsigned, std::int64_t) {}

}  // namespace counters
}  // namespace VaultStorageApi
