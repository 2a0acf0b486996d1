#pragma once
// The record of one storage group.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

// The storage area a group belongs to.
enum StorageGroupType : std::int32_t {
  OnlineStorageGroup = 0,     // the online (primary) pool area
  SecondaryStorageGroup = 1,  // the secondary pool area
  ArchiveStorageGroup = 2,
  NoStorageGroup = 255,
};

class StorageGroupDataObject : public DataObject {
 public:
  // The key order of a storage area's save map: vault id, then name byte by
  // byte, then type; the id and the pool figures play no part.
  bool operator<(const StorageGroupDataObject& other) const;

  std::uint32_t vaultId = 0;
  std::int32_t type = NoStorageGroup;  // StorageGroupType
  std::string name;
  std::uint32_t poolFileSizeLimit = 512;  // MB, pool groups
  std::uint32_t minPoolUsage = 85;        // percent, pool groups
};

}  // namespace DataObjects
