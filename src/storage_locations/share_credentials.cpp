/*
 * Searches the configured storage areas for the credentials that belong to a path. An area is
 * loaded into plain groups, and their locations are tried in order until one's share, or for REST
 * its whole path, is a prefix of the path asked for. Both sides get a closing backslash before the
 * comparison, so only whole path components match.
 */
#include "storage_locations/share_credentials.h"

#include <locale>
#include <vector>

#include "storage_locations/storage_locations.h"

namespace StorageGroupsLocations {

namespace {

// The closing backslash keeps similar names apart: "\\srv\data\" is no prefix of "\\srv\data2\x\",
// while "\\srv\data" would be. An empty text becomes a single backslash.
std::string withBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

// Compares one char at a time under the global C++ locale, so characters stored as several bytes
// are not case-folded as a unit. The length check must come first, as the loop indexes `text` by
// the prefix's length.
bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(text[i], locale) != std::toupper(prefix[i], locale)) return false;
  }
  return true;
}

// The area of `kind` as plain groups; false for a kind without an area.
bool loadGroups(DataObjects::StorageGroupType kind, std::vector<StorageGroup>& groups) {
  switch (kind) {
    case DataObjects::OnlineStorageGroup: {
      const std::vector<PoolStorageGroup> pool = StorageLocations::loadRaidArea();
      // Each pool group is converted to a StorageGroup, which is enough because the searches read
      // only the locations.
      groups.assign(pool.begin(), pool.end());
      return true;
    }
    case DataObjects::SecondaryStorageGroup: {
      const std::vector<PoolStorageGroup> pool = StorageLocations::loadSecondaryArea();
      groups.assign(pool.begin(), pool.end());
      return true;
    }
    case DataObjects::ArchiveStorageGroup: groups = StorageLocations::loadArchiveArea(); return true;
    default: return false;
  }
}

// Expects `path` to end in a backslash already. The result points into `group`, so it is valid
// only while that group lives and its locations are unchanged.
const StorageLocationWrapper* findShare(const StorageGroup& group, const std::string& path) {
  for (const StorageLocationWrapper& location : group.locations) {
    const std::string locationPath = location.path();
    // Must precede getMachineAndShare, which needs a UNC path with a share.
    if (!VFileName::isUNC(locationPath)) continue;
    if (startsWithIgnoringCase(path, withBackslash(VFileName::getMachineAndShare(locationPath)))) return &location;
  }
  return nullptr;
}

// Always true, so callers can return it directly as "found". For other kinds the outputs are
// cleared, which also wipes values the caller passed in.
bool giveShareCredentials(const StorageLocationWrapper& location, std::string& user, std::string& password) {
  if (location.getType() == DataObjects::UncStorageLocation) {
    const UNCStorageLocation& share = location;
    user = share.credentials.combineDomainAndUser();
    password = share.credentials.password;
  } else {
    user.clear();
    password.clear();
  }
  return true;
}

}  // namespace

bool lookupShareCredentials(DataObjects::StorageGroupType area, const VFileName& path, std::string& user,
                            std::string& password) {
  std::vector<StorageGroup> groups;
  if (!loadGroups(area, groups)) return false;
  // Lets a bare share match too: "\\srv\data" becomes "\\srv\data\", equal to the prefix built
  // from a location on that share.
  const std::string text = withBackslash(path.GetPath());
  for (const StorageGroup& group : groups) {
    if (const StorageLocationWrapper* found = findShare(group, text)) return giveShareCredentials(*found, user, password);
  }
  return false;
}

bool lookupShareCredentials(const StorageGroup& group, const VFileName& path, std::string& user,
                            std::string& password) {
  // The group is already loaded, so no area is read; a null result short-circuits and leaves the
  // outputs alone.
  const StorageLocationWrapper* found = findShare(group, withBackslash(path.GetPath()));
  return found && giveShareCredentials(*found, user, password);
}

bool lookupRestCredentials(DataObjects::StorageGroupType area, const VFileName& path, std::string& domain,
                           std::string& user, std::string& password) {
  std::vector<StorageGroup> groups;
  if (!loadGroups(area, groups)) return false;
  const std::string text = withBackslash(path.GetPath());
  for (const StorageGroup& group : groups) {
    for (const StorageLocationWrapper& location : group.locations) {
      const std::string locationPath = location.path();
      if (!VFileName::isRest(locationPath)) continue;
      // The whole location path has to match here, not just machine and share. The first match
      // wins even if a later one is longer, so a location ending in "\a" listed before one ending
      // in "\a\b" also answers for files under "\a\b".
      if (!startsWithIgnoringCase(text, withBackslash(locationPath))) continue;
      const RestStorageLocation& rest = location;
      domain = rest.credentials.domain;
      user = rest.credentials.user;
      password = rest.credentials.password;
      return true;
    }
  }
  return false;
}

}  // namespace StorageGroupsLocations
