#pragma once
// StorageLocationSelector: picks the storage location of a group for a new
// file. The base class holds the group's locations, prefers those whose
// storage policy admits the file type, applies the policies' quotas to the
// disk figures (from the system or the shared allocation table) and, when its
// strategy (findLocation) finds nothing, logs a table of every location with
// why it was refused and raises VaultOutOfStorageException.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "database/database_interfaces.h"
#include "database/storage_group_data_object.h"
#include "database/storage_policy_data_object.h"
#include "database/task_data_object.h"
#include "foundation/file_name.h"
#include "storage_locations/abstract_connection_policy.h"
#include "storage_locations/storage_location_wrapper.h"

struct AllocationInShm;

// Set by a host that runs an optimize job: quotas are then ignored and the
// factory makes greedy selectors only.
extern bool g_applyOptimizeStoragePolicy;

namespace StorageGroupsLocations {

class VaultOutOfStorageException : public std::exception {
 public:
  VaultOutOfStorageException() = default;
  VaultOutOfStorageException(const VaultOutOfStorageException&) = default;
  const char* what() const noexcept override { return "Vault is out of storage"; }
};

class StorageLocationSelector {
 public:
  typedef DataObjects::StoragePolicyDataObject::FileType FileType;

  // One row of the out-of-storage report.
  struct StorageLocationUsage {
    std::string location;
    std::uint64_t physicalSize = 0;
    std::uint64_t physicalFree = 0;
    std::uint64_t available = 0;
    bool readOnly = false;
    std::string information;
    std::string policyName;
    std::uint32_t quotaKind = 0;
    std::uint32_t quotaValue = 0;
  };
  typedef std::vector<StorageLocationUsage> UsageRows;

  // Kinds of the quota that limited the last evaluated location.
  enum QuotaKind : std::uint32_t { NoQuota = 0, MinFreeSpaceQuota = 1, AbsoluteUsageQuota = 2, RelativeUsageQuota = 3 };

  // What the policy-switching selector does at a fill level.
  enum LOCATION_SELECTOR_POLICY : std::int32_t {
    GreedyPolicy = 0,
    RoundRobinPolicy = 1,
    FirstLocationPolicy = 2,
    RandomPolicy = 3,
    OneLocationPolicyKind = 4,
    NoSpacePolicy = 5,
    SeparateIdxPoolPolicyKind = 6,
  };
  enum STORAGE_MONITOR_MODE : std::int32_t { MonitorNormal = 0, MonitorWarning = 1, MonitorStop = 3 };

  explicit StorageLocationSelector(PoolVersion version = static_cast<PoolVersion>(50));
  StorageLocationSelector(const StorageLocationSelector&) = default;
  StorageLocationSelector& operator=(const StorageLocationSelector&) = default;
  virtual ~StorageLocationSelector();

  virtual void init(const std::vector<StorageLocationWrapper>& locations);

  // The chosen location; VaultOutOfStorageException after the report when
  // none fits, std::exception when no location is writable. `requiredSize`
  // is 64-bit so that files of 4 GiB and more can be asked for.
  virtual VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                          AbstractConnectionPolicy& policy, DataObjects::StorageGroupType groupType,
                                          FileType fileType, DataObjects::TaskDataObject* task);
  virtual VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                          AbstractConnectionPolicy& policy, DataObjects::StorageGroupType groupType,
                                          const std::string& fileName, DataObjects::TaskDataObject* task);

  void setStoragePolicies(const std::vector<DataObjects::StoragePolicyDataObject>& policies);
  bool writableLocationExists() const;
  static std::string getFileExt(const std::string& name);
  FileType getFileType(const std::string& name) const;
  void getPrefereedLocations(FileType fileType, std::vector<StorageLocationWrapper>& out);
  void filterLocationByPolicy(const std::vector<StorageLocationWrapper>& candidates, FileType fileType,
                              std::vector<StorageLocationWrapper>& preferred,
                              std::vector<StorageLocationWrapper>& others);
  DataObjects::StoragePolicyDataObject getLocationPolicy(const StorageLocationWrapper& location);
  std::uint64_t getLocationQuota(std::uint64_t freeSpace, std::uint64_t total, const StorageLocationWrapper& location);
  void getDiskSpace(const StorageLocationWrapper& location, AllocationInShm* table, std::uint64_t& total,
                    std::uint64_t& freeSpace);
  std::uint64_t getAvailableDiskSpace(const StorageLocationWrapper& location, bool applyQuota,
                                      std::uint64_t& physicalFree, std::uint64_t& total, AllocationInShm* table);
  std::uint64_t getTotalDiskSpace(const StorageLocationWrapper& location, bool applyQuota, AllocationInShm* table);
  bool connectPath(std::vector<StorageLocationWrapper>::iterator location, AbstractConnectionPolicy& policy,
                   DataObjects::StorageGroupType groupType, UsageRows& rows);
  void recordLocationUsage(UsageRows& rows, const std::string& location, std::uint64_t physicalSize,
                           std::uint64_t physicalFree, std::uint64_t available, bool readOnly,
                           const std::string& information);
  [[noreturn]] void reportVaultIsOutOfDiskSpace(const UsageRows& rows);
  bool hasMinimumFreeWorkSpace(std::uint64_t physicalFree, std::string& information);

  // The policy of "StoragePolicySetting" for the locations' fill levels;
  // std::exception "Failed to load StoragePolicySetting." for a setting
  // without three fields or a policy outside 0-6, boost::bad_lexical_cast
  // for a field that decides and is no number.
  LOCATION_SELECTOR_POLICY getLocationSelectorPolicy();
  // Stop when every location is at stop (or there is none), warning when
  // some location is at warning or above, else normal; with the thresholds.
  void getStorageMgmtSettings(STORAGE_MONITOR_MODE& mode, unsigned& warning, unsigned& stop);

  // The quota column of the report for a kind and value.
  static std::string quotaText(std::uint32_t kind, std::uint32_t value);

  std::uint32_t getQuotaKind() const { return quotaKind; }
  std::uint32_t getQuotaValue() const { return quotaValue; }
  const std::string& getPolicyName() const { return policyName; }
  const std::vector<StorageLocationWrapper>& getLocations() const { return locations; }

 protected:
  // The strategy: a candidate's path, or an empty name with rows that say why.
  virtual VFileName findLocation(std::vector<StorageLocationWrapper>& candidates, std::uint32_t pid,
                                 std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                 DataObjects::StorageGroupType groupType, UsageRows& rows) = 0;
  bool isVerbose() const { return verbose > 0; }
  // Round-robin's and first-only's test of one candidate: writable,
  // connected, more than `required` available and the minimum work space
  // kept; otherwise a row says why.
  bool takesFile(std::vector<StorageLocationWrapper>::iterator location, std::uint64_t required,
                 AbstractConnectionPolicy& policy, DataObjects::StorageGroupType groupType, UsageRows& rows);

  // Whether some location is at warning or above, and every one at stop.
  void usageLevels(unsigned warning, unsigned stop, bool& raised, bool& allStop);

  std::vector<StorageLocationWrapper> locations;
  std::vector<DataObjects::StoragePolicyDataObject> storagePolicies;
  std::int32_t verbose = -1;
  std::uint32_t quotaKind = NoQuota;
  std::string policyName;
  std::uint32_t quotaValue = 0;
  DatabaseInterfaces::FileTypeTable fileTypes;
};

}  // namespace StorageGroupsLocations
