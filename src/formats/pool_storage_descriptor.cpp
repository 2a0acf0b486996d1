/*
 * Forms pool file names by the path strategy and connects paths through the shared
 * DeviceShareManager, with the policy and group type that the derived descriptor supplies.
 */
#include "formats/pool_storage_descriptor.h"

#include <stdexcept>

#include "storage_io/path_helpers.h"
#include "storage_locations/device_share_manager.h"

namespace Pool {

std::string PoolStorageDescriptor::formatPoolFileName(const std::string& name, bool fullPath) {
  switch (pathStrategy_) {
    case StorageGroupsLocations::UnchangedFileNames:
      return name;
    case StorageGroupsLocations::OneDirectoryFiles: {
      const std::string::size_type slash = name.rfind('\\');
      if (!fullPath) return slash == std::string::npos ? name : name.substr(slash + 1);
      if (slash != std::string::npos) return name;
      // Reached only for a bare name. The derived class chooses the directory without knowing the
      // file, as it gets an empty name and size 0.
      std::string location = getNextPoolFileLocation(std::string(), 0);
      AddTrailingSlash(location);
      return location + name;
    }
  }
  // The switch has no default, so a strategy without a case ends here.
  throw std::runtime_error("Unknown path strategy passed to the Disconnected Pool Storage Descriptor");
}

void PoolStorageDescriptor::connectPath(const std::string& path) {
  DeviceShareManager::instance().connectPath(path, *getConnectPolicy(), getStorageGroupType(), true);
}

}  // namespace Pool
