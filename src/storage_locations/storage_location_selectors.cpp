/*
 * Picks a location for a new file from a list of candidates by one of several strategies; each
 * answers an empty VFileName when no candidate will do. Round robin and first only share the
 * checks in takesFile. The greedy strategy makes its own, because it also subtracts space promised
 * by earlier calls, which it books in a process-wide table. The random and counter strategies look
 * at write access and connection but not at space. Reasons for refusing a candidate are gathered
 * in the caller's rows.
 */
#include "storage_locations/storage_location_selectors.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "logging/performance_counters_manager.h"
#include "logging/performance_instance_counter_storage_locations.h"
#include "storage_locations/storage_allocation.h"

namespace StorageGroupsLocations {

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
// The per-location instance counters of the file services.
constexpr Tibbolt::CounterType kBytesWritten = static_cast<Tibbolt::CounterType>(36);
constexpr Tibbolt::CounterType kBytesRead = static_cast<Tibbolt::CounterType>(40);

// The greedy strategy's table, shared by every greedy selector of the process.
AllocationInShm& greedyTable() {
  static AllocationInShm table;
  return table;
}

// The greedy table is keyed by this drive path, so two locations on the same drive draw on the
// same booked amount.
std::string drive(const StorageLocationWrapper& location) { return VFileName(location.path()).GetDrivePath(); }

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::string tooLarge(std::uint64_t required) {
  return VaultUtilities::formatMessage("Required Space %llu is more than the available space for vault usage",
                                       static_cast<unsigned long long>(required));
}

}  // namespace

// Tests write access, then the connection, then space, so a read-only or unreachable location is
// never measured. Space is asked without an allocation table, so earlier choices count only once
// their files take up room on the disk.
bool StorageLocationSelector::takesFile(std::vector<StorageLocationWrapper>::iterator location,
                                        std::uint64_t required, AbstractConnectionPolicy& policy,
                                        DataObjects::StorageGroupType groupType, UsageRows& rows) {
  if (location->readOnly()) {
    recordLocationUsage(rows, location->path(), 0, 0, 0, true, std::string());
    return false;
  }
  if (!connectPath(location, policy, groupType, rows)) return false;
  std::uint64_t freeSpace = 0, total = 0;
  const bool applyQuota = groupType == DataObjects::OnlineStorageGroup;
  const std::uint64_t available = getAvailableDiskSpace(*location, applyQuota, freeSpace, total, nullptr);
  std::string information;
  // An exact fit is refused: with 3 GiB available, a request for 3 GiB fails and one for a byte
  // less passes. A full location is turned away even for 0 bytes.
  if (available <= required) {
    recordLocationUsage(rows, location->path(), total, freeSpace, available, false, tooLarge(required));
    return false;
  }
  // Work space is judged by the physical free space and not by what the quota leaves, so a
  // location can satisfy its quota and still fail here.
  if (hasMinimumFreeWorkSpace(freeSpace, information)) return true;
  recordLocationUsage(rows, location->path(), total, freeSpace, available, false, information);
  return false;
}

// Goes through the whole list and keeps the location with the most space left after the booked
// amount is taken off. The table's samples are used first, and the system is asked again only when
// they would refuse the location. The winner's share is then booked, so the next call sees less
// there before any file is written. With 20 and 15 GiB free, two requests of 6 GiB go to the first
// and then to the second, since 14 is less than 15.
VFileName GreedyStorageLocationSelector::findLocation(std::vector<StorageLocationWrapper>& candidates,
                                                      std::uint32_t pid, std::uint64_t required,
                                                      AbstractConnectionPolicy& policy,
                                                      DataObjects::StorageGroupType groupType, UsageRows& rows) {
  VFileName result;
  const bool applyQuota = groupType == DataObjects::OnlineStorageGroup && !g_applyOptimizeStoragePolicy;
  std::uint64_t best = 0, bestFree = 0, bestTotal = 0;
  AllocationInShm& table = greedyTable();
  const int id = static_cast<int>(pid);
  for (auto location = candidates.begin(); location != candidates.end(); ++location) {
    if (location->readOnly()) {
      recordLocationUsage(rows, location->path(), 0, 0, 0, true, std::string());
      continue;
    }
    if (!connectPath(location, policy, groupType, rows)) continue;
    const std::string device = drive(*location);
    std::uint64_t freeSpace = 0, total = 0;
    std::uint64_t available = getAvailableDiskSpace(*location, applyQuota, freeSpace, total, &table);
    if (available < required) {
      // The cached sample may be old: ask the system again.
      available = getAvailableDiskSpace(*location, applyQuota, freeSpace, total, nullptr);
      // The booked amount is dropped with the new sample: files written in the meantime already
      // reduce the fresh free space and would be counted twice.
      table.resetAllocation(device, freeSpace, total);
      if (available < required) {
        if (isVerbose()) {
          log_show(kModule, kInformation, "pid=%d, Device=%s No space available on this location ", id,
                   device.c_str());
        }
        recordLocationUsage(rows, location->path(), total, freeSpace, available, false,
                            "No space available for vault usage");
        continue;
      }
    }
    std::uint64_t allocated = table.getAllocatedSpace(device);
    std::string information;
    // The values are unsigned, so taking off more than is free would wrap to a huge number. With 2
    // GiB free and 3 booked, the minimum makes the result 0.
    if (allocated >= available || !hasMinimumFreeWorkSpace(freeSpace - std::min(freeSpace, allocated), information)) {
      if (isVerbose()) {
        log_show(kModule, kInformation,
                 "pid=%d, Device=%s preAllocSize=%llu spaceAvailableToVault=%llu No space available on this location "
                 "(preAllocSize) ",
                 id, device.c_str(), static_cast<unsigned long long>(allocated),
                 static_cast<unsigned long long>(available));
      }
      available = getAvailableDiskSpace(*location, applyQuota, freeSpace, total, nullptr);
      table.resetAllocation(device, freeSpace, total);
      // Follows the reset in the table. The old amount could exceed the new available space and
      // make the subtraction below wrap.
      allocated = 0;
      if (available < required) {
        if (isVerbose()) {
          log_show(kModule, kInformation, "pid=%d, Device=%s No space available on this location (2)", id,
                   device.c_str());
        }
        recordLocationUsage(rows, location->path(), total, freeSpace, available, false,
                            "No space available for vault usage (2)");
        continue;
      }
    }
    // Needed again after a reread, which compared the new figures with the required size but not
    // with the work space limit.
    if (!hasMinimumFreeWorkSpace(freeSpace - std::min(freeSpace, allocated), information)) {
      if (isVerbose()) {
        log_show(kModule, kInformation, "pid=%d, Device=%s preAllocSize=%llu physicalFreeSpace=%llu %s ", id,
                 device.c_str(), static_cast<unsigned long long>(allocated),
                 static_cast<unsigned long long>(freeSpace), information.c_str());
      }
      recordLocationUsage(rows, location->path(), total, freeSpace, available, false, information);
      continue;
    }
    // Can't wrap: either allocated was below available in the check above, or the reread set it to
    // 0.
    const std::uint64_t virtualFree = available - allocated;
    // Strictly greater, so the earlier of two equal locations stays and one with nothing left
    // never wins.
    if (virtualFree > best) {
      result = location->path();
      best = virtualFree;
      bestFree = freeSpace;
      bestTotal = total;
    }
    if (isVerbose()) {
      log_show(kModule, kInformation, "pid=%d, Device=%s, VFreeSpace=%s, preAllocSize=%s", id, device.c_str(),
               decimal(virtualFree).c_str(), decimal(allocated).c_str());
    }
  }
  if (!result.IsEmpty()) {
    // best can be smaller than required, which was compared with available before the booked space
    // came off. With 10 GiB available, 6 booked and 5 required, best is 4, and 4 is booked.
    const std::uint64_t allocation = std::min(required, best);
    const std::string device = VFileName(result).GetDrivePath();
    table.updateAllocation(device, allocation, bestFree, bestTotal);
    if (isVerbose()) {
      log_show(kModule, kInformation, "Allocated for pid=%d, Device=%s, VFreeSpace=%s, requiredSize=%llu, allocSize=%s",
               id, device.c_str(), decimal(best).c_str(), static_cast<unsigned long long>(required),
               decimal(allocation).c_str());
    }
  }
  return result;
}

RoundRobinStorageLocationSelector::RoundRobinStorageLocationSelector(const RoundRobinStorageLocationSelector& other)
    : StorageLocationSelector(other), cursor(other.cursor) {}

RoundRobinStorageLocationSelector& RoundRobinStorageLocationSelector::operator=(
    const RoundRobinStorageLocationSelector& other) {
  StorageLocationSelector::operator=(other);
  cursor = other.cursor;
  return *this;
}

// A new list starts a new rotation, as the old cursor could lie past its end.
void RoundRobinStorageLocationSelector::init(const std::vector<StorageLocationWrapper>& newLocations) {
  StorageLocationSelector::init(newLocations);
  cursor = 0;
}

// Walks locations and not candidates, because cursor is an index into the full list and has to
// keep its meaning when fewer candidates are passed.
VFileName RoundRobinStorageLocationSelector::findLocation(std::vector<StorageLocationWrapper>& candidates,
                                                          std::uint32_t, std::uint64_t required,
                                                          AbstractConnectionPolicy& policy,
                                                          DataObjects::StorageGroupType groupType, UsageRows& rows) {
  if (candidates.empty() || locations.empty()) return VFileName();
  // The cursor moves before the test, so the location chosen last is tried last. From 0 in a list
  // of three the order is 1, 2, 0; if all fail, the cursor is back where it began.
  const std::size_t start = cursor;
  do {
    cursor = (cursor + 1) % locations.size();
    auto location = locations.begin() + static_cast<std::ptrdiff_t>(cursor);
    // In a do-while, continue jumps to the condition, so a skipped location still counts towards
    // the full circle.
    if (std::find(candidates.begin(), candidates.end(), *location) == candidates.end()) continue;
    if (takesFile(location, required, policy, groupType, rows)) return VFileName(location->path());
  } while (cursor != start);
  return VFileName();
}

VFileName FirstOnlyStorageLocationSelector::findLocation(std::vector<StorageLocationWrapper>& candidates,
                                                         std::uint32_t, std::uint64_t required,
                                                         AbstractConnectionPolicy& policy,
                                                         DataObjects::StorageGroupType groupType, UsageRows& rows) {
  for (auto location = candidates.begin(); location != candidates.end(); ++location) {
    if (takesFile(location, required, policy, groupType, rows)) return VFileName(location->path());
  }
  return VFileName();
}

// Draws up to ten times and then walks the list in order, so a usable candidate is found even if
// every draw missed it.
VFileName RandomStorageLocationSelector::findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t,
                                                      std::uint64_t, AbstractConnectionPolicy& policy,
                                                      DataObjects::StorageGroupType groupType, UsageRows& rows) {
  if (candidates.empty()) return VFileName();
  // Read-only data takes nothing new: only writable, connected candidates
  // are answered.
  for (int tries = 0; tries < 10; ++tries) {
    const int index = generator.randomInt(0, static_cast<int>(candidates.size()) - 1);
    auto location = candidates.begin() + index;
    if (!location->readOnly() && connectPath(location, policy, groupType, rows)) return VFileName(location->path());
  }
  for (auto location = candidates.begin(); location != candidates.end(); ++location) {
    if (!location->readOnly() && connectPath(location, policy, groupType, rows)) return VFileName(location->path());
  }
  return VFileName();
}

// Takes the usable candidate with the lowest counter value. Values of 500, 200 and 200 choose the
// second, since an equal value doesn't replace an earlier one.
VFileName PerformanceCountersStorageLocationSelector::findLocation(std::vector<StorageLocationWrapper>& candidates,
                                                                   std::uint32_t, std::uint64_t,
                                                                   AbstractConnectionPolicy& policy,
                                                                   DataObjects::StorageGroupType groupType,
                                                                   UsageRows& rows) {
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  const StorageLocationWrapper* chosen = nullptr;
  for (auto location = candidates.begin(); location != candidates.end(); ++location) {
    if (location->readOnly() || !connectPath(location, policy, groupType, rows)) continue;
    std::int64_t value = 0;
    const std::string path = location->path();
    // A path without a counter instance keeps the value 0 and so ranks ahead of paths with a
    // positive value.
    if (std::shared_ptr<PerformanceCounterGroupInstance> instance =
            PerformanceInstanceCounterStorageLocations::instance().getGroupInstance(path)) {
      PerformanceCountersManager& counters = PerformanceCountersManager::instance();
      // The mask's bits add up: 1 takes the bytes read, 2 the bytes written, 3 the sum of both.
      if (counterMask & 1) value += counters.getRawInstanceCounterValue(kBytesRead, instance->getId());
      if (counterMask & 2) value += counters.getRawInstanceCounterValue(kBytesWritten, instance->getId());
      log_show(kModule, kInformation, "Read Counter %lld from the PerformanceCounters for path %s",
               static_cast<long long>(value), path.c_str());
    }
    if (value < best) {
      chosen = &*location;
      best = value;
      log_show(kModule, kInformation, "Try this location is %s", path.c_str());
    }
  }
  if (!chosen) return VFileName();
  log_show(kModule, kInformation, "Chosen location is %s", chosen->path().c_str());
  return VFileName(chosen->path());
}

}  // namespace StorageGroupsLocations
