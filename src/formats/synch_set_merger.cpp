/*
 * Brings one safeset bank in line with a secondary pool and replaces file paths in entries by pool
 * GUIDs. The merge overloads narrow a pool descriptor to a directory and then to an opened set,
 * and the last one compares the two sets. They change the online set in memory only, so its owner
 * must still call Close with save. The VSynchSet members below work on a set's own entries:
 * upgradePoolGuids asks poolGuidOfLocation which pool the opened folder belongs to, then records
 * each rewritten entry as a change.
 */
#include "formats/synch_set_merger.h"

#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "database/db_interface_manager.h"
#include "database/pool_data_object.h"
#include "database/secondary_storage_data_object.h"
#include "database/storage_group_data_object.h"
#include "foundation/file_name.h"
#include "logging/log_show.h"
#include "storage_io/volume_helpers.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_connection_policies.h"

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr int kTrace = 16385;
constexpr const char* kTaskLabelFile = "TaskLabel.cfg";

int asInt(std::uint32_t number) { return static_cast<int>(number); }

// Takes bits 16 to 23 of the peripheral word: 0x00020001 gives 0x02.
unsigned storageClassByte(const VSynchEntry& entry) { return (entry.peripheral >> 16) & 0xFF; }

// The suffix test ignores case. Callers pass the suffix's own length, so a bare ".pool" (5
// characters) fails and "a.pool" passes.
bool endsWithLonger(const std::string& text, const char* suffix, std::size_t longerThan) {
  return text.size() > longerThan && boost::algorithm::iends_with(text, suffix);
}

}  // namespace

void SynchSetMerger::mergeWithSecondaryEntries(boost::shared_ptr<VSynchSet> online,
                                               boost::shared_ptr<Pool::PoolStorageDescriptor> secondaryPool) {
  mergeWithSecondaryEntries(online, secondaryPool->getPoolIndexLocation(0, 0), secondaryPool->getPoolGuid());
}

void SynchSetMerger::mergeWithSecondaryEntries(boost::shared_ptr<VSynchSet> online,
                                               const std::string& secondaryDirectory, const std::string& poolGuid) {
  if (logCheckTraceLevel(kTrace)) {
    log_show(kModule, kTrace, "Merge Online and Secondary Synch.dat from %s", secondaryDirectory.c_str());
  }
  // A network path has to be connected before Open can read the files there.
  if (VFileName::isUNC(secondaryDirectory)) {
    StorageGroupsLocations::SecondaryStorageConnectionPolicy policy;
    DeviceShareManager::instance().connectPath(secondaryDirectory, policy, DataObjects::StorageGroupType(1), true);
  }
  // The default mode leaves partial entries out of a current-format load, so a metadata-only
  // safeset of the secondary counts as absent in the merge. Open raises on failure, before the
  // online set has been touched.
  boost::shared_ptr<VSynchSet> secondary(new VSynchSet);
  secondary->Open(secondaryDirectory);
  mergeWithSecondaryEntries(online, secondary, poolGuid);
}

void SynchSetMerger::mergeWithSecondaryEntries(boost::shared_ptr<VSynchSet> online,
                                               boost::shared_ptr<VSynchSet> secondary, const std::string& poolGuid) {
  for (auto it = secondary->begin(); it != secondary->end(); ++it) {
    const VSynchEntry& found = *it->second;
    if (const VSynchEntry* present = online->FindEntry(it->first)) {
      // The online entry wins: only its location is switched to the pool. FindEntry hands out a
      // const entry, so the change goes through a copy and update, which also records it for the
      // save. A GUID differing only in case causes no change.
      if (!poolGuid.empty() && !boost::algorithm::iequals(present->location.GetPath(), poolGuid)) {
        VSynchEntry moved(*present);
        moved.location.SetName(poolGuid);
        online->update(moved);
      }
      continue;
    }
    log_show(kModule, kInformation, "Incorporating secondary safeset %08d into the safeset bank.", asInt(it->first));
    // AddEntry takes ownership, and the secondary set deletes its own entries, so the online set
    // needs a separate copy.
    VSynchEntry* incorporated = new VSynchEntry(found);
    if (!poolGuid.empty()) incorporated->location.SetName(poolGuid);
    incorporated->peripheral = (incorporated->peripheral & ~VSynchEntry::ONLINE) | VSynchEntry::SECONDARY;
    online->AddEntry(incorporated);
  }
  // Second pass, the other way round: entries of class 0x02 located in this pool that the
  // secondary set no longer has as active are collected for removal.
  std::vector<std::uint32_t> gone;
  for (auto it = online->begin(); it != online->end(); ++it) {
    const VSynchEntry& kept = *it->second;
    if (storageClassByte(kept) != 0x02 || !boost::algorithm::iequals(kept.location.GetPath(), poolGuid)) continue;
    if (!secondary->FindEntry(it->first)) gone.push_back(it->first);
  }
  // Deleting changes the map the walk above went over, so it comes after.
  for (std::uint32_t number : gone) {
    log_show(kModule, kInformation, "Removing non-existing secondary safeset %08d from safeset bank.", asInt(number));
    online->deleteSyncAndRelink(number, VSynchSet::SilentRelinking);
  }
}

// Answers an empty string when no pool fits. Inside the task's own synchronisation folder only the
// task's pools are considered, with no fall-through to the secondary storages.
std::string VSynchSet::poolGuidOfLocation() {
  // Every path starts with an empty string, so without the emptiness check a task lacking a
  // synchLocation would match here.
  if (!task_->synchLocation.empty() && boost::algorithm::istarts_with(location_, task_->synchLocation)) {
    DatabaseInterfaces::DbInterfaceManager manager;
    std::vector<DataObjects::PoolDataObject> pools;
    manager.administratorInterface()->getTaskPools(task_->id, pools);
    for (const DataObjects::PoolDataObject& pool : pools) {
      if (boost::algorithm::istarts_with(pool.poolGuid, VSynchEntry::UPGRADED_POOL_PREFIX)) return pool.poolGuid;
    }
    return std::string();
  }
  // The name is appended without a separator, so location_ must already end in one.
  if (qo_FileExists(nullptr, (location_ + kTaskLabelFile).c_str())) {
    DatabaseInterfaces::DbInterfaceManager manager;
    std::vector<DataObjects::SecondaryStorageDataObject> storages;
    manager.applicationInterface()->getTaskSecondaryStorages(task_->id, storages);
    for (const DataObjects::SecondaryStorageDataObject& storage : storages) {
      if (boost::algorithm::iequals(storage.path, location_)) return storage.poolGuid;
    }
  }
  return std::string();
}

void VSynchSet::upgradePoolGuids() {
  // The helper and the queries below dereference task_, which a set opened by directory alone may
  // not have.
  if (!task_ || task_->standalone) return;
  const std::string guid = poolGuidOfLocation();
  std::vector<VSynchEntry*> upgraded;
  for (auto& item : entries_) {
    VSynchEntry& entry = *item.second;
    const unsigned storageClass = storageClassByte(entry);
    const std::string& location = entry.location.GetPath();
    // With a known GUID, classes 0x01 and 0x11 are settled here whether rewritten or not. With
    // none, they go on to the secondary test.
    if (!guid.empty() && (storageClass == 0x01 || storageClass == 0x11)) {
      if (endsWithLonger(location, ".pool", 5)) {
        entry.location = VFileName(guid);
        log_show(kModule, kTrace, "Adjusting safeset %08d Pool Guid to: %s", asInt(item.first), guid.c_str());
        upgraded.push_back(&entry);
      }
      continue;
    }
    if ((entry.peripheral & VSynchEntry::SECONDARY) == 0 || storageClass == 0x06 ||
        !endsWithLonger(location, ".SECONDARY", 10)) {
      continue;
    }
    DatabaseInterfaces::DbInterfaceManager manager;
    std::vector<DataObjects::SecondaryStorageDataObject> storages;
    manager.applicationInterface()->getTaskSecondaryStorages(task_->id, storages);
    for (const DataObjects::SecondaryStorageDataObject& storage : storages) {
      // The first storage with status 0 whose path begins the location wins; without a match the
      // entry keeps its path.
      if (storage.status != 0 || !boost::algorithm::istarts_with(location, storage.path)) continue;
      // The reference named location may point into entry.location, so it must not be read after
      // this call; the break ensures that.
      entry.location.SetName(storage.poolGuid);
      log_show(kModule, kTrace, "Adjusting secondary safeset %08d Pool Guid to: %s", asInt(item.first),
               storage.poolGuid.c_str());
      upgraded.push_back(&entry);
      break;
    }
  }
  // The entries are already changed in place; update records them so that a save carries them into
  // the files. Passing a copy keeps update from overwriting an entry with itself.
  for (VSynchEntry* entry : upgraded) update(VSynchEntry(*entry));
}
