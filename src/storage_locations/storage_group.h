#pragma once
// The storage groups of the vault's storage areas: a name and its locations
// in the database's order. Groups of the online and the secondary pool area
// are PoolStorageGroup records; archive groups are plain StorageGroup ones.

#include <cstdint>
#include <string>
#include <vector>

#include "database/database_interfaces.h"
#include "storage_locations/storage_location_wrapper.h"

namespace StorageGroupsLocations {

struct StorageGroup {
  StorageGroup() = default;
  explicit StorageGroup(const std::string& name) : name(name) {}
  // The record's name and its locations as `administrator` lists them.
  StorageGroup(DataObjects::StorageGroupDataObject& record, DatabaseInterfaces::AdministratorInterface& administrator);
  StorageGroup(const StorageGroup&) = default;
  StorageGroup& operator=(const StorageGroup&) = default;
  virtual ~StorageGroup() = default;

  // The names equal ignoring case; the locations play no part.
  bool operator==(const StorageGroup& other) const;

  std::string name;
  std::vector<StorageLocationWrapper> locations;
};

struct PoolStorageGroup : public StorageGroup {
  static constexpr unsigned POOL_MIN_FILESIZE_LIMIT = 8;
  static constexpr unsigned POOL_DEF_FILESIZE_LIMIT = 512;
  static constexpr unsigned POOL_DEF_MINPOOLUSAGE = 75;

  PoolStorageGroup() = default;
  explicit PoolStorageGroup(const std::string& name) : StorageGroup(name) {}
  // As StorageGroup's, with the pool figures of the record.
  PoolStorageGroup(DataObjects::StorageGroupDataObject& record,
                   DatabaseInterfaces::AdministratorInterface& administrator);
  PoolStorageGroup(const PoolStorageGroup&) = default;
  PoolStorageGroup& operator=(const PoolStorageGroup&) = default;

  std::uint32_t minPoolUsage = POOL_DEF_MINPOOLUSAGE;  // percent
  // Megabytes: the largest pool file is this many times 1,048,576 bytes.
  std::uint32_t poolFileSizeLimit = POOL_DEF_FILESIZE_LIMIT;
  // Copied with the group, not interpreted here.
  std::uint32_t thirdSetting = 1;
};

}  // namespace StorageGroupsLocations
