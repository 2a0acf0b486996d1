#include "logging/performance_counter_group_instance.h"

PerformanceCounterGroupInstance::PerformanceCounterGroupInstance(Tibbolt::GroupType type, const char* name)
    : type(type) {
  id = PerformanceCountersManager::instance().getInstanceId(type, name);
}

PerformanceCounterGroupInstance::~PerformanceCounterGroupInstance() {
  // An instance the library never gave needs no close (and must not bring
  // back a manager that was already destroyed).
  if (id == PerformanceCountersManager::kNoInstance) return;
  try {
    PerformanceCountersManager::instance().closeInstance(type, id);
  } catch (...) {
  }
}
