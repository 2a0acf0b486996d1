/*
 * Moves storage areas between the database and vectors of groups, and looks up a path's formatting
 * policy in such vectors. Loading fetches the records of one area kind and lets each group's
 * constructor fetch its own locations through the same session. Saving goes the other way: it
 * turns the groups into one complete payload and hands it over in a single call, so a refusal on
 * the way leaves the database untouched. The public functions choose the kind and the group class,
 * and the two templates do the work. The policy lookup does not use the database.
 */
#include "storage_locations/storage_locations.h"

#include <memory>
#include <stdexcept>

#include "database/administrator_session.h"
#include "database/db_interface_manager.h"
#include "foundation/error.h"
#include "logging/log_show.h"
#include "storage_locations/location_records.h"

namespace StorageGroupsLocations {

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;
constexpr int kTrace = 16385;

// The session has to outlive the loop, because each group is constructed with its interface. If
// one group fails to load, the exception drops the groups already built and the caller gets none.
template <class Group>
std::vector<Group> loadArea(DataObjects::StorageGroupType kind) {
  AdministratorSession administrator;
  std::vector<DataObjects::StorageGroupDataObject> records;
  administrator->getStorageGroupsByType(kind, records);
  std::vector<Group> groups;
  groups.reserve(records.size());
  for (DataObjects::StorageGroupDataObject& record : records) groups.push_back(Group(record, *administrator));
  return groups;
}

// The group's id is not filled in, so the record goes out with a new record's id. Kind and vault
// id are added by saveArea.
DataObjects::StorageGroupDataObject groupRecord(const StorageGroup& group) {
  DataObjects::StorageGroupDataObject record;
  record.name = group.name;
  return record;
}

DataObjects::StorageGroupDataObject groupRecord(const PoolStorageGroup& group) {
  // The cast selects the overload for plain groups; without it this function would call itself
  // without end.
  DataObjects::StorageGroupDataObject record = groupRecord(static_cast<const StorageGroup&>(group));
  record.poolFileSizeLimit = group.poolFileSizeLimit;
  record.minPoolUsage = group.minPoolUsage;
  return record;
}

template <class Group>
void saveArea(DataObjects::StorageGroupType kind, const std::vector<Group>& groups,
              DatabaseInterfaces::AdministratorInterface* administrator) {
  // Stays empty when the caller supplies an interface. Otherwise it owns the session that
  // `administrator` points into, and it must live until saveStorageGroups has returned.
  std::unique_ptr<AdministratorSession> own;
  if (!administrator) {
    own.reset(new AdministratorSession);
    administrator = own->get();
  }
  // Rows of vault 0 would belong to no vault.
  const std::uint32_t vaultId = DatabaseInterfaces::getVaultID(administrator);
  if (vaultId == 0) throw std::runtime_error("Can not save the storage area: the id of this vault is not known");

  DatabaseInterfaces::StorageGroupSaveMap payload;
  for (const Group& group : groups) {
    DataObjects::StorageGroupDataObject record = groupRecord(group);
    record.type = kind;
    record.vaultId = vaultId;
    std::vector<DataObjects::StorageLocationDataObject> locations;
    locations.reserve(group.locations.size());
    // recordFromLocation throws for a location of unknown kind, which ends the save before
    // anything is handed over.
    for (const StorageLocationWrapper& location : group.locations) locations.push_back(recordFromLocation(location));
    // The map keeps one group of a name; the other's locations would vanish.
    if (!payload.emplace(record, std::move(locations)).second) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Can not save storage group '%s': another group of the area has the same name", group.name.c_str()));
    }
  }
  // Reached with an empty payload too when there are no groups.
  administrator->saveStorageGroups(kind, payload);
}

// The first match in group order wins, whatever its kind, and null means none. The pointer leads
// into the caller's vector, so it is valid only while that vector is unchanged.
template <class Group>
const StorageLocationWrapper* findLocation(const std::vector<Group>& groups, const std::string& path) {
  for (const Group& group : groups) {
    for (const StorageLocationWrapper& location : group.locations) {
      if (location == path) return &location;
    }
  }
  return nullptr;
}

}  // namespace

// The result has at least one group, so callers may take the first without checking. Extra groups
// are logged but still returned.
std::vector<PoolStorageGroup> StorageLocations::loadRaidArea() {
  std::vector<PoolStorageGroup> groups = loadArea<PoolStorageGroup>(DataObjects::OnlineStorageGroup);
  if (groups.empty()) throw std::runtime_error("There is no Primary Pool Area storage group");
  if (groups.size() > 1) log_show(kModule, kWarning, "There should be only one Online Pool Area storage group");
  return groups;
}

std::vector<PoolStorageGroup> StorageLocations::loadSecondaryArea() {
  return loadArea<PoolStorageGroup>(DataObjects::SecondaryStorageGroup);
}

std::vector<StorageGroup> StorageLocations::loadArchiveArea() {
  std::vector<StorageGroup> loaded = loadArea<StorageGroup>(DataObjects::ArchiveStorageGroup);
  std::vector<StorageGroup> groups;
  // Moves the groups that have locations and keeps their order. The others are missing from the
  // result, so a save of that list does not include them.
  for (StorageGroup& group : loaded) {
    if (!group.locations.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

void StorageLocations::saveOnlineArea(std::vector<PoolStorageGroup>& groups) {
  saveArea(DataObjects::OnlineStorageGroup, groups, nullptr);
}

void StorageLocations::saveOnlineArea(std::vector<PoolStorageGroup>& groups,
                                      DatabaseInterfaces::AdministratorInterface* administrator) {
  saveArea(DataObjects::OnlineStorageGroup, groups, administrator);
}

void StorageLocations::saveSecondaryArea(std::vector<PoolStorageGroup>& groups) {
  saveArea(DataObjects::SecondaryStorageGroup, groups, nullptr);
}

void StorageLocations::saveArchiveArea(std::vector<StorageGroup>& groups) {
  saveArea(DataObjects::ArchiveStorageGroup, groups, nullptr);
}

void StorageLocations::saveArchiveArea(std::vector<StorageGroup>& groups,
                                       DatabaseInterfaces::AdministratorInterface* administrator) {
  saveArea(DataObjects::ArchiveStorageGroup, groups, administrator);
}

template <class Group>
unsigned StorageLocations::getPathFormattingPolicy(const std::vector<Group>& groups, const std::string& location,
                                                   bool useDefault) {
  std::string path = location;
  if (path.empty() || path.back() != '\\') path += '\\';
  const StorageLocationWrapper* found = findLocation(groups, path);
  // The path ends in a backslash here in either case, so exactly one is removed. The messages
  // below therefore show the path without it.
  path.pop_back();
  if (!found) found = findLocation(groups, path);
  if (found) return found->pathFormattingPolicy();
  if (!useDefault) {
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Unable to find the path formatting policy for the location: %s", path.c_str()));
  }
  log_show(kModule, kTrace,
           "Unable to find the path formatting policy for the location: %s. Using In Place Location policy",
           path.c_str());
  return 0;
}

// The template's body is in this source file, so other sources can link just the versions built
// here. Another group class needs its own line.
template unsigned StorageLocations::getPathFormattingPolicy<StorageGroup>(const std::vector<StorageGroup>&,
                                                                          const std::string&, bool);
template unsigned StorageLocations::getPathFormattingPolicy<PoolStorageGroup>(const std::vector<PoolStorageGroup>&,
                                                                              const std::string&, bool);

}  // namespace StorageGroupsLocations
