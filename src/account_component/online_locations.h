#pragma once
// The vault's online storage groups as the manager edits them: the check of
// a location's path, finding a group and a location, reading, saving and
// removing a location, and the share location the UNC tests send.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "storage_locations/storage_group.h"
#include "storage_locations/storage_location.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

constexpr HRESULT kLocationSaveRefused = static_cast<HRESULT>(0x80040056u);
constexpr HRESULT kNoSuchGroup = static_cast<HRESULT>(0x80040062u);
constexpr HRESULT kBadLocation = static_cast<HRESULT>(0x80040063u);

// One location as the client sees it; the password in clear, wiped when
// the fields go.
struct LocationFields {
  LocationFields() = default;
  LocationFields(const LocationFields&) = default;
  LocationFields& operator=(const LocationFields&) = default;
  ~LocationFields() { std::fill(password.begin(), password.end(), '\0'); }

  std::uint32_t id = 0;
  std::string group;
  std::string path;
  std::string policy;
  std::string user;
  std::string domain;
  std::string password;
};

// A "cloud:" path passes; else no "?", "*" or "/", and absolute as Windows
// reads it: a drive letter, colon and backslash, or "\\server\". Raises
// ManagerException 0x80040063 with the reason.
void checkLocationPath(const std::string& path);
// Whether two paths name one location: equal after a Unicode upper case.
bool sameLocationPath(const std::string& a, const std::string& b);

// The share location of a UNC test: the path checked and made to end in a
// backslash, the object's credentials (the password protected) and
// use-default-credentials as asked. 0x80040063 "Path %s is not an UNC
// location" for another kind of path.
StorageGroupsLocations::UNCStorageLocation uncLocationForTest(const LocationFields& fields, bool defaultCredentials);

// The online groups; the read's status is not looked at.
std::vector<StorageGroupsLocations::PoolStorageGroup> readOnlineGroups(DIVA::DIVAInterface::DIVAInterface2& session);
// The group of exactly that name; 0x80040062 "Failed to locate Group".
StorageGroupsLocations::PoolStorageGroup& findGroup(std::vector<StorageGroupsLocations::PoolStorageGroup>& groups,
                                                    const std::string& name);
// The location's position; 0x80040063 "Failed to locate location".
std::size_t findLocation(const StorageGroupsLocations::PoolStorageGroup& group, const std::string& path);
// A location's fields with its credentials deciphered; the id only with `withId`.
LocationFields locationFields(const std::string& group, const StorageGroupsLocations::StorageLocationWrapper& location,
                              bool withId);

// Builds the location from `fields` (tested by the vault when a share or
// REST store), puts it in its group in place of one of the same path and
// saves the groups: 0x80040056 with the vault's last error when refused.
// Save and remove fail with 0x80040062 when the groups cannot be read.
void saveLocation(DIVA::DIVAInterface::DIVAInterface2& session, const LocationFields& fields);
// Takes the location out of its group and saves the groups.
void removeLocation(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& group, const std::string& path);

}  // namespace Tolvern
