/*
 * Builds one counter-group instance per storage location and finds the instance that a file path
 * belongs to. An installed lister supplies the paths; init runs it once, fills the map and then
 * sets ready_, after which the map is only read. Lookups walk from the full path up through its
 * parents until a location matches. init must have finished before a lookup gives anything but
 * null.
 */
#include "logging/performance_instance_counter_storage_locations.h"

#include <cctype>
#include <stdexcept>

namespace {

// Guards the installed lister only; the map is protected by once_ and ready_.
std::mutex listerMutex;

// Built on first use: the storage model installs its lister while the
// shared library's statics are still being made.
PerformanceInstanceCounterStorageLocations::StorageLocationLister& installedLister() {
  static PerformanceInstanceCounterStorageLocations::StorageLocationLister lister;
  return lister;
}

std::string lowerCase(const std::string& text) {
  std::string lower(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string withoutTrailingSeparators(std::string path) {
  while (!path.empty() && isSeparator(path.back())) path.pop_back();
  return path;
}

}  // namespace

const char* const PerformanceInstanceCounterStorageLocations::defaultLocation = "default";
std::atomic<bool> PerformanceInstanceCounterStorageLocations::pc_inited_{false};

PerformanceInstanceCounterStorageLocations::StorageLocationLister
PerformanceInstanceCounterStorageLocations::setStorageLocationLister(const StorageLocationLister& lister) {
  std::lock_guard<std::mutex> lock(listerMutex);
  StorageLocationLister previous = installedLister();
  installedLister() = lister;
  return previous;
}

PerformanceInstanceCounterStorageLocations::~PerformanceInstanceCounterStorageLocations() {
  // Runs before the members are destroyed, so the flag is already down when the map goes.
  pc_inited_.store(false, std::memory_order_release);
}

void PerformanceInstanceCounterStorageLocations::init() {
  // If init_from_db throws, call_once leaves the flag unset and the next caller runs it again; a
  // normal return, even one that made nothing, is final.
  std::call_once(once_, [this] { init_from_db(); });
}

void PerformanceInstanceCounterStorageLocations::init_from_db() {
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  if (!manager.isDllLoaded()) {
    // Counts as a finished init: lookups then return the null defaultInstance, and the lister is
    // not run.
    ready_.store(true, std::memory_order_release);
    return;
  }
  // An attempt that threw part way may have left entries behind. No lookup reads them, as ready_
  // is still false.
  locations.clear();
  defaultInstance.reset();

  StorageLocationLister lister;
  {
    std::lock_guard<std::mutex> lock(listerMutex);
    // Copied under the lock and called outside it, so a slow listing does not block
    // setStorageLocationLister.
    lister = installedLister();
  }
  if (!lister) throw std::runtime_error("The storage locations of the vault database cannot be listed");
  const StorageGroupPaths groups = lister();

  // Without storage groups nothing is made and nothing is deleted: an empty
  // list of names to keep would take every storage-location instance of the
  // library away, those that other processes still count under among them.
  if (!groups.empty()) {
    defaultInstance = std::make_shared<PerformanceCounterGroupInstance>(Tibbolt::StorageLocationGroup, defaultLocation);
    std::vector<std::string> keep(1, defaultLocation);
    for (const std::vector<std::string>& group : groups) {
      for (const std::string& path : group) {
        const std::string name = lowerCase(path);
        keep.push_back(name);
        // The instance name keeps a trailing separator but the key drops it: "C:\Loc2\" is named
        // "c:\loc2\" and found under "c:\loc2". Paths that share a key share the first one's
        // instance.
        std::shared_ptr<PerformanceCounterGroupInstance>& slot = locations[withoutTrailingSeparators(name)];
        if (!slot)
          slot = std::make_shared<PerformanceCounterGroupInstance>(Tibbolt::StorageLocationGroup, name.c_str());
      }
    }
    // Comes after the instances are made; keep holds their names and "default", so these survive.
    manager.deleteOrphanInstances(Tibbolt::StorageLocationInstances, keep);
  }
  // The release store publishes the filled map to lookups, whose acquire load lets them read it
  // without a lock.
  ready_.store(true, std::memory_order_release);
  pc_inited_.store(manager.isEnabled() && defaultInstance != nullptr, std::memory_order_release);
}

std::shared_ptr<PerformanceCounterGroupInstance> PerformanceInstanceCounterStorageLocations::getGroupInstance(
    const std::string& path) const {
  if (!ready_.load(std::memory_order_acquire)) return nullptr;
  std::string key = withoutTrailingSeparators(lowerCase(path));
  // For "c:\vault\loc1\task\1.dat" the keys tried are the whole path, "c:\vault\loc1\task" and
  // "c:\vault\loc1". Cutting at separators keeps "c:\vault\loc10" from matching "loc1", and going
  // from longest to shortest makes the deepest location win.
  while (!key.empty()) {
    auto found = locations.find(key);
    if (found != locations.end()) return found->second;
    const std::size_t cut = key.find_last_of("\\/");
    if (cut == std::string::npos) break;
    // Each round shortens the key by at least the separator, so the loop ends.
    key = withoutTrailingSeparators(key.substr(0, cut));
  }
  return defaultInstance;
}
