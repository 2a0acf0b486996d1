/*
 * Works out how full a location is by borrowing the disk-space and quota arithmetic of
 * StorageLocationSelector through a small local subclass. A path and policy name are wrapped as a
 * plain location, measured through one allocation table shared by the calls in this process, and
 * turned into a percentage. The level is a separate step: callers pass that percentage back in
 * with their thresholds.
 */
#include "storage_locations/storage_location_disk_usage.h"

#include <vector>

#include "foundation/settings.h"
#include "logging/log_show.h"
#include "storage_locations/storage_allocation.h"
#include "storage_locations/storage_location_selector.h"
#include "storage_locations/storage_locations.h"

namespace VaultUtilities {

namespace {

constexpr int kModule = 53;
constexpr int kTrace = 16385;

// Reaches the disk-space and quota operations of the selectors for one location.
class DiskSpaceInformation : public StorageGroupsLocations::StorageLocationSelector {
 protected:
  // The base declares this pure virtual; the empty answer only makes the class instantiable, as no
  // selection is run through it.
  VFileName findLocation(std::vector<StorageGroupsLocations::StorageLocationWrapper>&, std::uint32_t, std::uint64_t,
                         StorageGroupsLocations::AbstractConnectionPolicy&, DataObjects::StorageGroupType,
                         UsageRows&) override {
    return VFileName();
  }
};

AllocationInShm& usageTable() {
  static AllocationInShm table;
  return table;
}

}  // namespace

StorageLocationDiskUsage::DiskUsageLevel StorageLocationDiskUsage::getUsageLevel(unsigned warning, unsigned stop,
                                                                                 unsigned percent) {
  // A missing setting counts as enabled. With thresholds 80 and 98, 79 is Normal, 80 to 97 Warning
  // and 98 Stop; the stop threshold is not looked at below the warning one.
  unsigned enabled = 1;
  sys_getconfignum("EnableStorageMonitor", &enabled, 1);
  if (enabled == 0) return Normal;
  if (percent < warning) return Normal;
  return percent < stop ? Warning : Stop;
}

unsigned StorageLocationDiskUsage::getUsagePercentage(const std::string& path, const std::string& policyName,
                                                      std::uint64_t* used, std::uint64_t* available) {
  using StorageGroupsLocations::StorageLocationWrapper;
  AllocationInShm& table = usageTable();
  DiskSpaceInformation information;
  StorageGroupsLocations::StorageLocation plain;
  plain.path = path;
  plain.storagePolicy = policyName;
  const StorageLocationWrapper location(plain);
  const std::vector<StorageGroupsLocations::PoolStorageGroup> area =
      StorageGroupsLocations::StorageLocations::loadRaidArea();
  // The measurements below take their location as an argument, so the list does not affect them;
  // init also reads the verbose setting that getDiskSpace logs by.
  information.init(area.empty() ? std::vector<StorageLocationWrapper>() : area.front().locations);

  std::uint64_t freeSpace = 0, total = 0;
  const std::uint64_t avail = information.getAvailableDiskSpace(location, true, freeSpace, total, &table);
  information.getDiskSpace(location, &table, total, freeSpace);
  const std::uint64_t usedBytes = total - freeSpace;
  const std::uint64_t quotaTotal = information.getTotalDiskSpace(location, true, &table);
  // Space held back by a quota counts neither as used nor as available. With a total of 1000, 400
  // free and 100 to be kept free, 600 are used and 300 available, giving 60000 / 900 = 66 percent,
  // rounded down. The test for zero also prevents a division by zero on a device that reports no
  // space.
  const std::uint64_t percent = avail > 0 ? usedBytes * 100 / (usedBytes + avail) : 100;
  if (logCheckTraceLevel(kTrace)) {
    log_show(kModule, kTrace,
             "Location '%s' :   usage = %u%%,   allocated space = %lld,   available space = %lld,   total space = "
             "%lld,   physical disk size = %lld",
             path.c_str(), static_cast<unsigned>(percent), static_cast<long long>(usedBytes),
             static_cast<long long>(avail), static_cast<long long>(quotaTotal),
             static_cast<long long>(information.getTotalDiskSpace(location, false, &table)));
  }
  if (used) *used = usedBytes;
  if (available) *available = avail;
  return static_cast<unsigned>(percent);
}

unsigned StorageLocationDiskUsage::getUsagePercentage(const VFileName& path, const std::string& policyName,
                                                      std::uint64_t* used, std::uint64_t* available) {
  return getUsagePercentage(path.GetPath(), policyName, used, available);
}

}  // namespace VaultUtilities
