/*
 * Answers requests for policies and extension tables from two maps and opens a database interface
 * only for a key they lack. Each request takes the mutex, lets refreshIfDue drop old entries, then
 * looks the key up, reads and stores it if missing, and copies the entry out. The mutex stays held
 * during the database read, so a second request for the same key waits and then finds the entry.
 */
#include "storage_locations/storage_policy_cache.h"

#include <memory>
#include <stdexcept>

#include "foundation/os_time.h"
#include "foundation/settings.h"

namespace {

constexpr unsigned kDefaultRefreshMinutes = 5;

// The administrator interface of a new factory; both go with the holder.
struct Administrator {
  Administrator()
      : factory(DatabaseInterfaces::getVaultInfoFactoryInstance(true)),
        administrator(factory ? factory->createAdministratorInterface() : nullptr) {}
  // Declared before the interface it creates, so it is built first and destroyed last.
  std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory;
  std::unique_ptr<DatabaseInterfaces::AdministratorInterface> administrator;
};

}  // namespace

StoragePolicyCache::StoragePolicyCache() {
  unsigned minutes = kDefaultRefreshMinutes;
  sys_getconfignum("LocationPolicyRefreshMin", &minutes, kDefaultRefreshMinutes);
  // Minutes to milliseconds: the default 5 gives 300000.
  refreshInterval = minutes * 60000u;
}

void StoragePolicyCache::refreshIfDue() {
  const std::uint64_t now = getTickCount64();
  // Strictly greater: with lastRefresh 0 and 300000, tick 300000 keeps the entries and 300001
  // drops them.
  if (now > lastRefresh + refreshInterval) {
    policies.clear();
    fileTypesByPoolVersion.clear();
    lastRefresh = now;
  }
}

void StoragePolicyCache::getPolicy(const std::string& name, DataObjects::StoragePolicyDataObject& out) {
  std::lock_guard<std::mutex> guard(mutex);
  refreshIfDue();
  auto found = policies.find(name);
  if (found == policies.end()) {
    Administrator database;
    if (database.administrator) {
      DataObjects::StoragePolicyDataObject policy;
      // An unknown name is kept as the default policy until the next refresh.
      database.administrator->getStoragePolicy(name, policy);
      found = policies.emplace(name, policy).first;
    }
  }
  // Reached without an entry only when no administrator interface could be had; an exception from
  // the read leaves earlier, before anything is stored.
  if (found == policies.end()) throw std::runtime_error("Failed to retreive StoragePolicy from cache.");
  out = found->second;
}

void StoragePolicyCache::getFileTypes(PoolVersion version, DatabaseInterfaces::FileTypeTable& out) {
  std::lock_guard<std::mutex> guard(mutex);
  refreshIfDue();
  auto found = fileTypesByPoolVersion.find(version);
  if (found == fileTypesByPoolVersion.end()) {
    Administrator database;
    if (database.administrator) {
      DatabaseInterfaces::FileTypeTable table;
      database.administrator->getFileTypes(version, table);
      found = fileTypesByPoolVersion.emplace(version, table).first;
    }
  }
  if (found != fileTypesByPoolVersion.end()) out = found->second;
}
