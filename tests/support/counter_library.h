#pragma once
// Tests of the performance counters: where the counter library is loaded
// from, and ending the counter singletons between cases.

#include <stdexcept>
#include <string>

#include "foundation/settings.h"
#include "logging/performance_instance_counter_storage_locations.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

// The vault's libraries, "Tibbolt.dll" among them, come from `directory`.
inline void loadLibrariesFrom(const std::string& directory) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", directory.c_str());
}

// A directory without libraries: the counter library is missing.
inline std::string noLibraries() {
  const std::string empty = root() + "/no-libraries";
  make_dirs(empty);
  return empty;
}

// Destroys the storage-location instances and the manager, those that exist.
inline void destroyCounters() {
  PerformanceInstanceCounterStorageLocations::setStorageLocationLister(nullptr);
  for (auto destroy : {&PerformanceInstanceCounterStorageLocations::destroy, &PerformanceCountersManager::destroy}) {
    try {
      destroy();
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace vault_test
