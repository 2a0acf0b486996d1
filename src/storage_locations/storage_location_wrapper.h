#pragma once
// StorageLocationWrapper: one storage location of any kind, as groups hold
// them and selectors and other deliverables pass them around. It keeps a
// member of each location class side by side and the kind of the held one;
// the accessors use the plain member for kind 0, the UNC member for 1, the
// REST member for 4 and the RSM member for every other code, so an empty
// wrapper (kind 255) answers with a new location's defaults.

#include <cstdint>
#include <string>

#include "database/storage_location_data_object.h"
#include "storage_locations/storage_location.h"

namespace StorageGroupsLocations {

class StorageLocationWrapper {
 public:
  StorageLocationWrapper();
  // The argument goes into the member of its class; the kind is 0, 1, 2 or 4.
  StorageLocationWrapper(const StorageLocation& location);
  StorageLocationWrapper(const UNCStorageLocation& location);
  StorageLocationWrapper(const RsmStorageLocation& location);
  StorageLocationWrapper(const RestStorageLocation& location);
  // A copy holds only the member of the source's kind; the others start at
  // their defaults. Assignment copies every member.
  StorageLocationWrapper(const StorageLocationWrapper& other);
  StorageLocationWrapper& operator=(const StorageLocationWrapper& other);
  ~StorageLocationWrapper();

  std::string path() const;
  void path(const char* path);
  void path(const std::string& path);
  bool readOnly() const;
  void readOnly(bool readOnly);
  std::string storagePolicy() const;
  unsigned pathFormattingPolicy() const;
  unsigned getLocationId() const;
  DataObjects::StorageLocationType getType() const;

  // The member of that class, whatever the kind: callers check getType first.
  operator StorageLocation&();
  operator const StorageLocation&() const;
  operator UNCStorageLocation&();
  operator const UNCStorageLocation&() const;
  operator RsmStorageLocation&();
  operator const RsmStorageLocation&() const;
  operator RestStorageLocation&();
  operator const RestStorageLocation&() const;

  // Kind first (plain, UNC, RSM, REST), then the lower-cased paths.
  bool operator<(const StorageLocationWrapper& other) const;
  // The same kind and the same path ignoring case.
  bool operator==(const StorageLocationWrapper& other) const;
  bool operator!=(const StorageLocationWrapper& other) const;
  // The held path equals `path` ignoring case, whatever the kind.
  bool operator==(const std::string& path) const;
  bool operator!=(const std::string& path) const;

 private:
  const StorageLocation& held() const;
  StorageLocation& held();

  UNCStorageLocation uncLocation;
  StorageLocation plainLocation;
  RsmStorageLocation rsmLocation;
  RestStorageLocation restLocation;
  std::int32_t type;
};

}  // namespace StorageGroupsLocations
