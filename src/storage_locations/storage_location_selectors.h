#pragma once
// The selection strategies: greedy (the most free space, with allocations
// shared between processes through the allocation table), round-robin (the
// next location after the one chosen last), first-only (the first that
// fits), random, and by performance counters (the least read or written).

#include <cstdint>

#include "foundation/random_generator.h"
#include "storage_locations/storage_location_selector.h"

namespace StorageGroupsLocations {

class GreedyStorageLocationSelector : public StorageLocationSelector {
 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t pid,
                         std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                         DataObjects::StorageGroupType groupType, UsageRows& rows) override;
};

class RoundRobinStorageLocationSelector : public StorageLocationSelector {
 public:
  RoundRobinStorageLocationSelector() = default;
  RoundRobinStorageLocationSelector(const RoundRobinStorageLocationSelector& other);
  RoundRobinStorageLocationSelector& operator=(const RoundRobinStorageLocationSelector& other);
  void init(const std::vector<StorageLocationWrapper>& locations) override;

 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t pid,
                         std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                         DataObjects::StorageGroupType groupType, UsageRows& rows) override;

 private:
  // Index in `locations` of the location chosen last.
  std::size_t cursor = 0;
};

class FirstOnlyStorageLocationSelector : public StorageLocationSelector {
 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t pid,
                         std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                         DataObjects::StorageGroupType groupType, UsageRows& rows) override;
};

// Neither this nor the counter strategy answers a read-only or unconnected
// candidate: with none left they find nothing.
class RandomStorageLocationSelector : public StorageLocationSelector {
 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t pid,
                         std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                         DataObjects::StorageGroupType groupType, UsageRows& rows) override;

 private:
  RandomGenerator generator;
};

class PerformanceCountersStorageLocationSelector : public StorageLocationSelector {
 public:
  // Bit 1: bytes read count, bit 2: bytes written.
  explicit PerformanceCountersStorageLocationSelector(std::int32_t counterMask) : counterMask(counterMask) {}

 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t pid,
                         std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                         DataObjects::StorageGroupType groupType, UsageRows& rows) override;

 private:
  std::int32_t counterMask;
};

}  // namespace StorageGroupsLocations
