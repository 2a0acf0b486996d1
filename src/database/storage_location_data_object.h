#pragma once
// The record of one storage location of a group.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

// The kind of a storage location; 3 names no kind.
enum StorageLocationType : std::uint32_t {
  PlainStorageLocation = 0,
  UncStorageLocation = 1,
  RsmStorageLocation = 2,
  RestStorageLocation = 4,
  NoStorageLocation = 255,
};

class StorageLocationDataObject : public DataObject {
 public:
  std::uint32_t storageGroupId = 0;
  std::uint32_t type = NoStorageLocation;  // StorageLocationType
  std::string path;
  bool readOnly = false;  // no new data goes here
  std::uint32_t rsmValue = 1;
  bool usesDefaultCredentials = true;  // a UNC location connects with the settings' default credentials
  std::string domain;                  // credentials of a UNC or REST location
  std::string user;
  std::string password;                    // in the stored, enciphered form
  std::uint32_t pathFormattingPolicy = 0;  // how task directories are laid out under the location
  std::string storagePolicy;               // name of the location's storage policy
};

}  // namespace DataObjects
