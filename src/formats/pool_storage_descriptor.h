#pragma once
// Pool::PoolStorageDescriptor: where the files of one pool of one task live
// (the location of the next pool file, the pool index locations, the
// largest pool file, how names are formed and paths connected), as the
// pool library describes it to the pool engine and the synchronisation set.
// Three kinds exist, in the pool library: online, secondary and
// disconnected pools.
//
// Virtual operations in the engine's slot order. Sizes are in bytes.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "database/storage_group_data_object.h"
#include "database/task_data_object.h"
#include "storage_locations/abstract_connection_policy.h"
#include "storage_locations/path_storage_strategy.h"

namespace Pool {

class PoolStorageDescriptor {
 public:
  PoolStorageDescriptor() = default;
  PoolStorageDescriptor(const DataObjects::TaskDataObject& task, StorageGroupsLocations::PathStorageStrategy strategy)
      : task_(task), pathStrategy_(strategy) {}
  PoolStorageDescriptor(const PoolStorageDescriptor&) = default;
  PoolStorageDescriptor& operator=(const PoolStorageDescriptor&) = default;
  virtual ~PoolStorageDescriptor() = default;

  virtual std::string getPoolGuid() const = 0;
  // The directory for a new pool file `fileName` of `size` bytes.
  virtual std::string getNextPoolFileLocation(const std::string& fileName, std::uint64_t size) = 0;
  // The directory of the pool's index location `locationNumber` (0 to 2).
  virtual std::string getPoolIndexLocation(std::int32_t locationNumber, std::uint64_t size) = 0;
  virtual void updateDbPoolLocations() = 0;
  virtual std::uint64_t getMaxPoolFileSize() = 0;
  // By the path strategy: 1 the name unchanged; 2 with `fullPath` a bare
  // name gets the pool file location in front (a name with a backslash
  // stays), without it the part after the last backslash. Another strategy
  // raises std::runtime_error.
  virtual std::string formatPoolFileName(const std::string& name, bool fullPath);
  // Connects a UNC path with this descriptor's connection policy and group type.
  virtual void connectPath(const std::string& path);
  virtual DataObjects::StorageGroupType getStorageGroupType() const = 0;
  virtual std::string getTaskGuid() const { return task_.guid; }
  virtual boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy> getConnectPolicy() = 0;

  void setPathStrategy(StorageGroupsLocations::PathStorageStrategy strategy) { pathStrategy_ = strategy; }
  StorageGroupsLocations::PathStorageStrategy getCurrentPathStrategy() const { return pathStrategy_; }

 protected:
  DataObjects::TaskDataObject task_;
  StorageGroupsLocations::PathStorageStrategy pathStrategy_ = StorageGroupsLocations::UnchangedFileNames;
};

}  // namespace Pool
