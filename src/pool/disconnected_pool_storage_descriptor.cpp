/*
 * Answers each location question with one fixed directory, whatever file name, location number or
 * size is given. The file size limit is the one value looked up, and all descriptors in the
 * process share it.
 */
#include "pool/disconnected_pool_storage_descriptor.h"

#include <mutex>
#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "storage_io/path_helpers.h"

namespace Pool {

namespace {
constexpr std::uint32_t kDefaultDisconnectedPoolFileSize = 536870912;
}  // namespace

DisconnectedPoolStorageDescriptor::DisconnectedPoolStorageDescriptor(const std::string& directory)
    : PoolStorageDescriptor(DataObjects::TaskDataObject(), StorageGroupsLocations::OneDirectoryFiles),
      directory_(directory) {
  AddTrailingSlash(directory_);
}

std::string DisconnectedPoolStorageDescriptor::getNextPoolFileLocation(const std::string&, std::uint64_t) {
  return directory_;
}

std::string DisconnectedPoolStorageDescriptor::getPoolIndexLocation(std::int32_t, std::uint64_t) { return directory_; }

std::uint64_t DisconnectedPoolStorageDescriptor::getMaxPoolFileSize() {
  // Read once: threads that ask meanwhile wait for the setting, never the default.
  static std::once_flag read;
  static std::uint32_t size = 0;
  // If reading the setting throws, the flag stays unset and the next call tries again. size is
  // assigned last, so no caller gets its initial 0 in place of the setting.
  std::call_once(read, [] {
    std::uint32_t value = kDefaultDisconnectedPoolFileSize;
    CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting("DisconnectedPoolFileSize", value,
                                                                          kDefaultDisconnectedPoolFileSize);
    size = value;
  });
  return size;
}

// No storage group stands behind a plain directory, so callers must do without a policy or handle
// the exception.
boost::shared_ptr<StorageGroupsLocations::AbstractConnectionPolicy>
DisconnectedPoolStorageDescriptor::getConnectPolicy() {
  throw std::runtime_error("Not Implemented:  Pool::DisconnectedPoolStorageDescriptor::getConnectPolicy");
}

}  // namespace Pool
