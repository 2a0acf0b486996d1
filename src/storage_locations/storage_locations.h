#pragma once
// StorageLocations: the storage areas of the vault database read into the
// storage model and written back. Area kinds: 0 the online (primary) pool
// area, 1 the secondary pool area, 2 the archive area. Nothing is cached:
// each load reads the database and each save writes the whole area. Errors
// of the database library pass to the caller.

#include <string>
#include <vector>

#include "database/database_interfaces.h"
#include "storage_locations/storage_group.h"

namespace StorageGroupsLocations {

class StorageLocations {
 public:
  // The online area; raises std::runtime_error "There is no Primary Pool
  // Area storage group" when it is empty and logs a warning when it holds
  // more than one group (callers use the first).
  static std::vector<PoolStorageGroup> loadRaidArea();
  static std::vector<PoolStorageGroup> loadSecondaryArea();
  // The archive area without its groups that have no location.
  static std::vector<StorageGroup> loadArchiveArea();

  // True when a selector of the first online group reports the storage
  // monitor mode stop; false, after logging, when that cannot be told.
  static bool isVaultOutOfStorage();

  // The area becomes the given groups, through an interface of their own or
  // the caller's (left to the caller). Nothing is written when a location
  // has no known kind, two groups share a name (exactly), or this vault's
  // id is not known; each raises std::runtime_error.
  static void saveOnlineArea(std::vector<PoolStorageGroup>& groups);
  static void saveOnlineArea(std::vector<PoolStorageGroup>& groups,
                             DatabaseInterfaces::AdministratorInterface* administrator);
  static void saveSecondaryArea(std::vector<PoolStorageGroup>& groups);
  static void saveArchiveArea(std::vector<StorageGroup>& groups);
  static void saveArchiveArea(std::vector<StorageGroup>& groups,
                              DatabaseInterfaces::AdministratorInterface* administrator);

  // The path formatting policy of the location `location` (with or without
  // its trailing backslash, ignoring case, of any kind). When no location
  // matches: 0, the in-place policy, with `useDefault` (logged as a trace),
  // else std::runtime_error. Built for StorageGroup and PoolStorageGroup.
  template <class Group>
  static unsigned getPathFormattingPolicy(const std::vector<Group>& groups, const std::string& location,
                                          bool useDefault);
};

}  // namespace StorageGroupsLocations
