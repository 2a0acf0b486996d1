#pragma once
// How a storage area's share is connected (stored credentials, operator
// prompts): what DeviceShareManager::connectPath is given.

#include <string>

#include <boost/shared_ptr.hpp>

#include "storage_locations/device_share.h"

namespace StorageGroupsLocations {

class AbstractConnectionPolicy {
 public:
  virtual ~AbstractConnectionPolicy() = default;

  // Connects the share `path` ("\\machine\share"; an operator may change
  // it) as `user` (empty: none given) with `password` (stored form). The
  // connection lasts as long as the returned share; failures raise.
  virtual boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string& path, const std::string& user,
                                                                 const std::string& password, bool* permanent) = 0;
};

}  // namespace StorageGroupsLocations
