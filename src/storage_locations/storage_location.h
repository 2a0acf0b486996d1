#pragma once
// The storage locations of the vault, one class per kind: plain paths (0),
// UNC shares (1), RSM locations (2) and REST storage (4). Plain values,
// copied field by field; the pool library and the host programs build them
// too, so their members stay as they are.

#include <cstdint>
#include <string>

#include "storage_locations/user_credentials.h"

namespace StorageGroupsLocations {

class StorageLocation {
 public:
  StorageLocation() = default;
  StorageLocation(const StorageLocation&) = default;
  StorageLocation& operator=(const StorageLocation&) = default;
  virtual ~StorageLocation() = default;

  // A drive path, "\\machine\share..." or "cloud:...".
  std::string path;
  std::uint32_t locationId = 0;  // its row in the vault database
  bool readOnly = false;         // takes no new data
  // A PathFormattingPolicy::FormattingPolicy; 0 is the in-place policy.
  std::uint32_t pathFormattingPolicy = 4;
  std::string storagePolicy;
};

class UNCStorageLocation : public StorageLocation {
 public:
  UserCredentials credentials;
  // Loading replaces the credentials by the default UNC account.
  bool usesDefaultCredentials = true;
};

class RsmStorageLocation : public StorageLocation {
 public:
  // Carried between record and model, not interpreted; 1 as the record's default.
  std::uint32_t rsmValue = 1;
};

class RestStorageLocation : public StorageLocation {
 public:
  UserCredentials credentials;
};

}  // namespace StorageGroupsLocations
