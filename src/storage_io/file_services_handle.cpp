/*
 * Stores an OS handle with its provider and creation record, and reports the counter instance it
 * belongs to.
 */
#include "storage_io/file_services_handle.h"

#include "storage_io/file_services_counters.h"
#include "storage_io/file_services_if.h"

FileServicesHandle::FileServicesHandle(const boost::shared_ptr<VaultStorageApi::FileServicesIf>& api,
                                       const HandleRecreationInfo& info, HANDLE handle) {
  handle_.api = api;
  handle_.handle = handle;
  handle_.info = info;
}

FileServicesHandle::FileServicesHandle(const VaultHandle& handle) : handle_(handle) {}

FileServicesHandle& FileServicesHandle::operator=(HANDLE handle) {
  handle_.handle = handle;
  group_ = nullptr;
  return *this;
}

void FileServicesHandle::setCurrFilePointer(LONG low, LONG high) {
  // The unsigned casts stop a negative low part from spreading into the high one: high 1 and low
  // -1 give 0x1FFFFFFFF.
  handle_.info.currFilePointer = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | static_cast<std::uint32_t>(low));
}

unsigned FileServicesHandle::getInstanceId() const {
  return group_ ? VaultStorageApi::counters::groupId(group_) : kNoInstance;
}
