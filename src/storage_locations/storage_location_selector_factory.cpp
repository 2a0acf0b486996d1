/*
 * Creates selectors by a strategy number from the settings and uses one to ask whether the vault
 * is out of storage. The number is held in keptMode across calls, while each call builds a new
 * selector that still needs init with its locations. The out-of-storage check does this with the
 * first storage group's locations and then reads the monitor mode back from the selector.
 */
#include "storage_locations/storage_location_selector_factory.h"

#include "foundation/settings.h"
#include "logging/log_show.h"
#include "storage_locations/am_storage_location_selector.h"
#include "storage_locations/storage_location_selectors.h"
#include "storage_locations/storage_locations.h"

namespace StorageGroupsLocations {

namespace {
// Holds -1 until the setting has been read, so that 0 can be a real mode.
int keptMode = -1;
}  // namespace

boost::shared_ptr<StorageLocationSelector> storageLocationSelectorFactory() {
  if (keptMode == -1) {
    unsigned mode = 0;
    sys_getconfignum("StorageSelectorMode", &mode, 0);
    keptMode = static_cast<int>(mode);
  }
  if (g_applyOptimizeStoragePolicy) {
    keptMode = 0;
    log_show(1, 16385, "Using optimize mode storage policy.");
  }
  switch (keptMode) {
    case 1: return boost::shared_ptr<StorageLocationSelector>(new RoundRobinStorageLocationSelector);
    case 2: return boost::shared_ptr<StorageLocationSelector>(new FirstOnlyStorageLocationSelector);
    case 3: return boost::shared_ptr<StorageLocationSelector>(new RandomStorageLocationSelector);
    case 4: return boost::shared_ptr<StorageLocationSelector>(new AMStorageLocationSelector);
    case 5: return boost::shared_ptr<StorageLocationSelector>(new PerformanceCountersStorageLocationSelector(1));
    case 6: return boost::shared_ptr<StorageLocationSelector>(new PerformanceCountersStorageLocationSelector(2));
    case 7: return boost::shared_ptr<StorageLocationSelector>(new PerformanceCountersStorageLocationSelector(3));
    // Mode 0 and numbers without a case of their own, such as 8, end here.
    default: return boost::shared_ptr<StorageLocationSelector>(new GreedyStorageLocationSelector);
  }
}

// A failure while loading or asking is logged and answered with false, so false can also mean that
// the state is unknown.
bool StorageLocations::isVaultOutOfStorage() {
  try {
    const std::vector<PoolStorageGroup> area = loadRaidArea();
    boost::shared_ptr<StorageLocationSelector> selector = storageLocationSelectorFactory();
    selector->init(area.front().locations);
    StorageLocationSelector::STORAGE_MONITOR_MODE mode = StorageLocationSelector::MonitorNormal;
    unsigned warning = 0, stop = 0;
    selector->getStorageMgmtSettings(mode, warning, stop);
    return mode > 1;
  } catch (const std::exception& error) {
    log_show(54, 4099, "Couldn't determine if the vault is out of storage: %s", error.what());
  } catch (...) {
    log_show(54, 4099, "Couldn't determine if the vault is out of storage.");
  }
  return false;
}

}  // namespace StorageGroupsLocations
