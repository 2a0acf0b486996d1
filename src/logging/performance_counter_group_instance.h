#pragma once
// One named instance of a counter group in the counter library (a storage
// location, the bounded buffers of a process). It is open in the library
// from construction to destruction; users share it through a shared_ptr.

#include <cstdint>

#include "logging/performance_counters_manager.h"

class PerformanceCounterGroupInstance {
 public:
  // Asks the manager for the instance's id (kNoInstance when counting is off).
  PerformanceCounterGroupInstance(Tibbolt::GroupType type, const char* name);
  PerformanceCounterGroupInstance(const PerformanceCounterGroupInstance&) = delete;
  PerformanceCounterGroupInstance& operator=(const PerformanceCounterGroupInstance&) = delete;
  // Closes the instance in the library.
  ~PerformanceCounterGroupInstance();

  unsigned int getId() const { return id; }
  Tibbolt::GroupType getType() const { return type; }
  void setId(unsigned int value) { id = value; }
  void setType(Tibbolt::GroupType value) { type = value; }

 private:
  std::uint32_t id = PerformanceCountersManager::kNoInstance;
  Tibbolt::GroupType type;
};
