#pragma once
// The counter-group instances of the storage locations, made once per
// process from the vault database, and the instance a path is counted
// under. The file services count while pc_inited_ is set.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/static_singleton.h"
#include "logging/performance_counter_group_instance.h"

class PerformanceInstanceCounterStorageLocations
    : public StaticSingleton::CStaticSingleton<PerformanceInstanceCounterStorageLocations> {
 public:
  // The storage groups of the vault database, each with the paths of its
  // storage locations, in the database's order.
  typedef std::vector<std::vector<std::string>> StorageGroupPaths;
  typedef std::function<StorageGroupPaths()> StorageLocationLister;

  // The name of the instance that unknown paths are counted under.
  static const char* const defaultLocation;  // "default"
  // True while the file services count (set by init with counting on).
  static std::atomic<bool> pc_inited_;

  // Installs how init lists the storage locations (the storage model
  // installs its own when the library loads; empty: none) and returns the
  // one it replaces.
  // Without a lister init raises std::runtime_error.
  static StorageLocationLister setStorageLocationLister(const StorageLocationLister& lister);

  PerformanceInstanceCounterStorageLocations(const PerformanceInstanceCounterStorageLocations&) = delete;
  PerformanceInstanceCounterStorageLocations& operator=(const PerformanceInstanceCounterStorageLocations&) = delete;

  // Makes the instances once in the process; the others wait for it. The
  // lister's errors pass to the caller, and a later call tries again.
  void init();

  // The instance of the storage location that holds `path` (compared in
  // lower case, the deepest location whose path begins it at a separator),
  // else the default instance; null before init or when none was made.
  std::shared_ptr<PerformanceCounterGroupInstance> getGroupInstance(const std::string& path) const;

 private:
  friend class StaticSingleton::CStaticSingleton<PerformanceInstanceCounterStorageLocations>;
  PerformanceInstanceCounterStorageLocations() = default;
  ~PerformanceInstanceCounterStorageLocations();

  void init_from_db();

  // Lower-case location path without trailing separators -> its instance.
  std::map<std::string, std::shared_ptr<PerformanceCounterGroupInstance>> locations;
  std::shared_ptr<PerformanceCounterGroupInstance> defaultInstance;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
};
