#pragma once
// FileServicesHandle: an OS handle together with the provider that made it,
// the parameters it was created with (so a provider can create it again)
// and the performance-counter group it is counted under. A value: copies
// share the provider and the OS handle, and no copy ever closes it.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/win_types.h"

namespace VaultStorageApi {
class FileServicesIf;
}
class PerformanceCounterGroupInstance;

struct HandleRecreationInfo {
  std::string fileName;  // empty: the record holds nothing
  std::int64_t currFilePointer = 0;
  DWORD desiredAccess = 0;
  DWORD shareMode = 0;
  SECURITY_ATTRIBUTES securityAttributes = {0, nullptr, 0};
  DWORD creationDisposition = 0;
  DWORD flagsAndAttributes = 0;
  HANDLE templateFile = nullptr;
};

struct VaultHandle {
  boost::shared_ptr<VaultStorageApi::FileServicesIf> api;
  HANDLE handle = nullptr;  // null: no handle; a failed create leaves INVALID_HANDLE_VALUE
  HandleRecreationInfo info;
};

class FileServicesHandle {
 public:
  // The instance id of a handle counted under no group.
  static constexpr unsigned kNoInstance = 0xFFFFFFFFu;

  FileServicesHandle() = default;
  FileServicesHandle(const boost::shared_ptr<VaultStorageApi::FileServicesIf>& api, const HandleRecreationInfo& info,
                     HANDLE handle);
  explicit FileServicesHandle(const VaultHandle& handle);
  FileServicesHandle(const FileServicesHandle&) = default;
  FileServicesHandle& operator=(const FileServicesHandle&) = default;
  ~FileServicesHandle() = default;

  // Sets the OS handle and drops the counter group; provider and record stay.
  FileServicesHandle& operator=(HANDLE handle);

  operator void*() const { return handle_.handle; }
  boost::shared_ptr<VaultStorageApi::FileServicesIf> api() const { return handle_.api; }
  const std::string& fileName() const { return handle_.info.fileName; }
  const HandleRecreationInfo& getHandleRecreationInfo() const { return handle_.info; }
  bool hasRecreationInfo() const { return !handle_.info.fileName.empty(); }
  void resetRectreationInfo() { handle_.info.fileName.clear(); }
  void setCurrFilePointer(LONG low, LONG high);

  unsigned getInstanceId() const;
  void setPerformanceCounterGroupInstance(const PerformanceCounterGroupInstance* group) { group_ = group; }
  const PerformanceCounterGroupInstance* getPerformanceCounterGroupInstance() const { return group_; }

  // The three parts, for FileServicesAutoHandle.
  const VaultHandle& vaultHandle() const { return handle_; }

 private:
  const PerformanceCounterGroupInstance* group_ = nullptr;
  VaultHandle handle_;
};
