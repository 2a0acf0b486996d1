#pragma once
// DeviceShareManager: the process's keeper of share connections. It
// serialises the connects of the process's threads (a named mutex with the
// process id), skips shares that are connected already, and keeps every
// share it connected until the process ends.

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/storage_group_data_object.h"
#include "foundation/file_name.h"
#include "foundation/lockable.h"
#include "storage_locations/abstract_connection_policy.h"
#include "storage_locations/user_credentials.h"

class DeviceShareManager {
 public:
  // Made on first use, ended at process exit (which disconnects its shares).
  static DeviceShareManager& instance();
  virtual ~DeviceShareManager();
  DeviceShareManager(const DeviceShareManager&) = delete;
  DeviceShareManager& operator=(const DeviceShareManager&) = delete;

  // Connects the share of a UNC `path` through `policy` with the
  // credentials stored for it in the area `type` (none found: empty), or
  // with `credentials`; the share the policy connected (an operator may
  // choose another) is written back into `path`. With `createDirectory` the
  // path's missing directories are made, UNC or not.
  void connectPath(std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                   DataObjects::StorageGroupType type, bool* permanent, bool createDirectory);
  void connectPath(std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                   StorageGroupsLocations::UserCredentials& credentials, bool* permanent, bool createDirectory);
  // The same on a copy of the path: the caller's path never changes.
  void connectPath(const char* path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                   DataObjects::StorageGroupType type, bool createDirectory);
  void connectPath(const std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                   DataObjects::StorageGroupType type, bool createDirectory);
  void connectPath(const VFileName& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                   DataObjects::StorageGroupType type, bool createDirectory);
  void connectPath(const std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                   StorageGroupsLocations::UserCredentials& credentials, bool createDirectory);

  // "ConnectionLogLevel", read when the manager is made: 1 or more writes
  // the "UNCConnect:" progress messages.
  static unsigned int connectionLogLevel;

 private:
  DeviceShareManager();
  bool isAlreadyConnected(const char* path);
  // Shared by both full forms: `given` null for stored credentials.
  void connect(std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
               DataObjects::StorageGroupType type, const StorageGroupsLocations::UserCredentials* given,
               bool* permanent, bool createDirectory);

  std::vector<boost::shared_ptr<VaultUtilities::DeviceShare>> shares;
  OS::NamedLockableImpl<OS::Traits::NamedMutex> lock;
};
