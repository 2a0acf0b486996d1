#pragma once
// Pool::SecondaryPoolStorageDescriptor: a task's pool on a secondary
// storage location. All its files, index files included, lie in one
// directory: the path of the pool's secondary storage record, or, for a
// pool without one, a new in-place directory under "vault<id>\" and the
// task's path on the first location of the task's secondary group.

#include <string>

#include "pool/online_pool_storage_descriptor.h"

namespace Pool {

class SecondaryPoolStorageDescriptor : public OnlinePoolStorageDescriptor {
 public:
  // std::runtime_error "Could not find storage group: '%s'" when the
  // secondary area has no group of the task's secondary group name.
  SecondaryPoolStorageDescriptor(const std::string& poolGuid, const DataObjects::TaskDataObject& task);
  SecondaryPoolStorageDescriptor(const DataObjects::PoolDataObject& pool, const DataObjects::TaskDataObject& task);

  // The pool's directory, connected when it is a UNC path, found or made
  // on first use; the name and size play no part.
  std::string getNextPoolFileLocation(const std::string& fileName, std::uint64_t size) override;
  std::string getPoolIndexLocation(std::int32_t locationNumber, std::uint64_t size) override;
  void updateDbPoolLocations() override {}
  DataObjects::StorageGroupType getStorageGroupType() const override { return DataObjects::SecondaryStorageGroup; }

 private:
  void applySecondaryDefaults();

  std::string directory_;
};

}  // namespace Pool
