#pragma once
// The process's cache of storage policies by name and of extension tables by
// pool version, read from the vault database on first use and emptied at a
// fixed interval ("LocationPolicyRefreshMin", minutes) so that changes there
// are picked up.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "database/database_interfaces.h"
#include "database/storage_policy_data_object.h"
#include "foundation/static_singleton.h"

class StoragePolicyCache : public StaticSingleton::CStaticSingleton<StoragePolicyCache> {
 public:
  // A copy of the policy of that name (case counts); a name the database
  // does not know gives the default policy (id 0). Database errors travel.
  void getPolicy(const std::string& name, DataObjects::StoragePolicyDataObject& out);
  // A copy of the extension table of that pool version.
  void getFileTypes(PoolVersion version, DatabaseInterfaces::FileTypeTable& out);

  std::uint32_t getRefreshInterval() const { return refreshInterval; }

 private:
  friend class StaticSingleton::CStaticSingleton<StoragePolicyCache>;
  StoragePolicyCache();
  // Empties both maps once the interval has passed; with the mutex held.
  void refreshIfDue();

  std::map<std::string, DataObjects::StoragePolicyDataObject> policies;
  std::map<PoolVersion, DatabaseInterfaces::FileTypeTable> fileTypesByPoolVersion;
  std::uint64_t lastRefresh = 0;
  std::uint32_t refreshInterval = 0;
  std::mutex mutex;
};
