#pragma once
// Makes a path of the vault's storage usable before files are opened on it:
// an unconnected UNC share is connected with given or stored credentials
// (or with the operator's help), and a missing device is asked for.

#include <string>

#include "database/storage_group_data_object.h"
#include "database/task_data_object.h"
#include "storage_locations/device_share.h"

namespace StorageGroupsLocations {

// Returns when `path` is usable, else raises. `task` (may be null) is
// named in the connectivity mail; `user` and `password` (stored form) may
// be null; without `allowPrompts` nobody is asked. When the operator
// chooses another share, `path`'s machine and share become it.
void networkPathConnect(const DataObjects::TaskDataObject* task, DataObjects::StorageGroupType area, std::string& path,
                        VaultUtilities::DeviceShare& share, const char* user, const char* password, bool allowPrompts,
                        bool* permanent);
// The same on a copy of `path`, without the permanent flag.
void networkPathConnect(const DataObjects::TaskDataObject* task, DataObjects::StorageGroupType area, const char* path,
                        VaultUtilities::DeviceShare& share, const char* user, const char* password, bool allowPrompts);

}  // namespace StorageGroupsLocations
