#pragma once
// The credentials stored in the storage areas for a path on a network share
// or on REST storage. Each lookup of an area kind (0 online, 1 secondary,
// 2 archive; any other answers false without reading) loads the area
// afresh. Passwords come out in their stored, enciphered form. The outputs
// stay untouched when the answer is false.

#include <string>

#include "database/storage_group_data_object.h"
#include "foundation/file_name.h"
#include "storage_locations/storage_group.h"

namespace StorageGroupsLocations {

// The first UNC location on the share of `path` (ignoring case) gives its
// logon name (domain\user) and password; a matching location of another
// kind gives empty ones. Raises for a UNC location path without a share.
bool lookupShareCredentials(DataObjects::StorageGroupType area, const VFileName& path, std::string& user,
                            std::string& password);
bool lookupShareCredentials(const StorageGroup& group, const VFileName& path, std::string& user,
                            std::string& password);

// The first REST location whose path begins `path` gives its credentials.
bool lookupRestCredentials(DataObjects::StorageGroupType area, const VFileName& path, std::string& domain,
                           std::string& user, std::string& password);

}  // namespace StorageGroupsLocations
