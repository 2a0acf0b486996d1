#pragma once
// Pool::OnlinePoolStorageDescriptor: a task's pool on the online (RAID)
// storage area. New pool files go where the configured location selector
// puts them; the pool's three index locations are those recorded in its
// pool record, or chosen on first use and written to the database. The
// engine's path formatter (factory slot 21) lays out the directories under
// a location.
//
// Built once from the database and the storage area; not copied (it owns
// its storage groups). The destructor writes index locations not yet
// written (logged, never raised). One thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/pool_data_object.h"
#include "formats/pool_storage_descriptor.h"
#include "storage_locations/storage_group.h"
#include "storage_locations/storage_location_selector.h"

namespace Pool {

class PoolPathFormatter;

class OnlinePoolStorageDescriptor : public PoolStorageDescriptor {
 public:
  // The pool of that GUID among the task's pools (GUIDs compared ignoring
  // case); VaultUtilities::Error "Pool '%s' is not associated with job '%s'
  // (db id %d)" when the task has none.
  OnlinePoolStorageDescriptor(const std::string& poolGuid, const DataObjects::TaskDataObject& task);
  OnlinePoolStorageDescriptor(const DataObjects::PoolDataObject& pool, const DataObjects::TaskDataObject& task);
  ~OnlinePoolStorageDescriptor() override;
  OnlinePoolStorageDescriptor(const OnlinePoolStorageDescriptor&) = delete;
  OnlinePoolStorageDescriptor& operator=(const OnlinePoolStorageDescriptor&) = delete;

  std::string getPoolGuid() const override { return pool_.poolGuid; }
  // A size of 0 reserves the largest pool file for a ".PF" file (any case),
  // else 1 MiB.
  std::string getNextPoolFileLocation(const std::string& fileName, std::uint64_t size) override;
  // std::out_of_range for a location number outside 0 to 2.
  std::string getPoolIndexLocation(std::int32_t locationNumber, std::uint64_t size) override;
  void updateDbPoolLocations() override;
  // The storage group's limit in bytes (64-bit: limits of 4096 MiB and more fit).
  std::uint64_t getMaxPoolFileSize() override { return maxPoolFileSize_; }
  DataObjects::StorageGroupType getStorageGroupType() const override { return DataObjects::OnlineStorageGroup; }
  boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy> getConnectPolicy() override {
    return connectionPolicy_;
  }

  const DataObjects::PoolDataObject& getPoolRecord() const { return pool_; }

  // The folders this descriptor gave for the pool's files and index files
  // so far (getNextPoolFileLocation, getPoolIndexLocation), each once, in
  // the order given: all that an engine wrote through it lies in them.
  const std::vector<std::string>& foldersGiven() const { return given_; }

 protected:
  struct WithoutDefaults {};
  OnlinePoolStorageDescriptor(const DataObjects::PoolDataObject& pool, const DataObjects::TaskDataObject& task,
                              WithoutDefaults);
  // The task's pool record of that GUID.
  static DataObjects::PoolDataObject taskPool(const std::string& poolGuid, const DataObjects::TaskDataObject& task);
  // The selector takes the group's locations; the group's limit becomes the largest pool file.
  void useGroup(const StorageGroupsLocations::PoolStorageGroup& group);
  unsigned formattingPolicyOf(const std::string& location) const;

  boost::shared_ptr<StorageGroupsLocations::StorageLocationSelector> selector_;
  boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy> connectionPolicy_;
  DataObjects::PoolDataObject pool_;
  boost::shared_ptr<PoolPathFormatter> pathFormatter_;
  std::unique_ptr<std::vector<StorageGroupsLocations::PoolStorageGroup>> groups_;
  std::uint64_t maxPoolFileSize_ = 0;
  bool dirty_ = false;

 private:
  void applyOnlineDefaults();
  void noteGiven(const std::string& folder);

  std::vector<std::string> given_;
};

}  // namespace Pool
