#pragma once
// Pool::DisconnectedPoolStorageDescriptor: a pool kept in one plain
// directory (a task exported to or mounted from it). Its pool GUID and task
// record are empty; every location is the directory; path strategy 2.

#include <string>

#include "formats/pool_storage_descriptor.h"

namespace Pool {

class DisconnectedPoolStorageDescriptor : public PoolStorageDescriptor {
 public:
  // The directory gets a trailing backslash.
  explicit DisconnectedPoolStorageDescriptor(const std::string& directory);
  DisconnectedPoolStorageDescriptor(const DisconnectedPoolStorageDescriptor&) = default;
  DisconnectedPoolStorageDescriptor& operator=(const DisconnectedPoolStorageDescriptor&) = default;

  std::string getPoolGuid() const override { return std::string(); }
  std::string getNextPoolFileLocation(const std::string& fileName, std::uint64_t size) override;
  std::string getPoolIndexLocation(std::int32_t locationNumber, std::uint64_t size) override;
  void updateDbPoolLocations() override {}
  // The global setting "DisconnectedPoolFileSize" (default 536870912), read
  // once per process.
  std::uint64_t getMaxPoolFileSize() override;
  void connectPath(const std::string&) override {}
  DataObjects::StorageGroupType getStorageGroupType() const override { return DataObjects::NoStorageGroup; }
  // std::runtime_error "Not Implemented:  Pool::DisconnectedPoolStorageDescriptor::getConnectPolicy".
  boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy> getConnectPolicy() override;

 private:
  std::string directory_;
};

}  // namespace Pool
