/*
 * Carries the parts of location selection that the strategies share. selectStorageLocation splits
 * the group's locations by file type, hands them to the virtual findLocation, and turns an empty
 * result into the logged report and an exception. For a candidate, disk figures come from the
 * allocation table or the system, and the storage policy then cuts them down. That evaluation
 * leaves its policy name, quota kind and quota value in members which recordLocationUsage copies
 * into the report row, so the two must run in that order for the same location. The fill-level
 * methods at the end choose a selector policy from the configuration.
 */
#include "storage_locations/storage_location_selector.h"

#include <strings.h>

#include <algorithm>

#include <boost/lexical_cast.hpp>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "storage_io/file_services.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_allocation.h"
#include "storage_locations/storage_location_disk_usage.h"
#include "storage_locations/storage_policy_cache.h"

bool g_applyOptimizeStoragePolicy = false;

namespace StorageGroupsLocations {

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kPolicyTrace = 16387;
constexpr std::uint64_t kMegabyte = 1048576;
constexpr double kGigabyte = 1073741824.0;

bool sameText(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

StorageLocationSelector::StorageLocationSelector(PoolVersion version) {
  StoragePolicyCache::instance().getFileTypes(version, fileTypes);
}

StorageLocationSelector::~StorageLocationSelector() = default;

void StorageLocationSelector::init(const std::vector<StorageLocationWrapper>& newLocations) {
  locations = newLocations;
  // -1 means the setting has not been read yet; later calls of init, and copies of an initialized
  // selector, keep the value found first.
  if (verbose == -1) {
    unsigned value = 0;
    sys_getconfignum("VerboseStorageSelector", &value, 0);
    verbose = value != 0 ? 1 : 0;
  }
}

// A non-empty list replaces the policy cache altogether in getLocationPolicy; an empty one brings
// the cache back.
void StorageLocationSelector::setStoragePolicies(const std::vector<DataObjects::StoragePolicyDataObject>& policies) {
  storagePolicies = policies;
}

bool StorageLocationSelector::writableLocationExists() const {
  // An empty location list gives false, so selection from a group without locations fails before a
  // strategy is tried.
  return std::any_of(locations.begin(), locations.end(),
                     [](const StorageLocationWrapper& location) { return !location.readOnly(); });
}

std::string StorageLocationSelector::getFileExt(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz"; "a" and "a." both give an empty text, which getFileType reports as
  // NoFileType.
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

StorageLocationSelector::FileType StorageLocationSelector::getFileType(const std::string& name) const {
  const std::string extension = getFileExt(name);
  if (extension.empty()) return DataObjects::StoragePolicyDataObject::NoFileType;
  auto found = fileTypes.find(extension);
  return found == fileTypes.end() ? DataObjects::StoragePolicyDataObject::NoFileType : found->second;
}

// Splits the candidates without dropping one and keeps their relative order in both lists, which
// matters to strategies that depend on position. Both lists are appended to, not cleared.
void StorageLocationSelector::filterLocationByPolicy(const std::vector<StorageLocationWrapper>& candidates,
                                                     FileType fileType, std::vector<StorageLocationWrapper>& preferred,
                                                     std::vector<StorageLocationWrapper>& others) {
  for (const StorageLocationWrapper& location : candidates) {
    const DataObjects::StoragePolicyDataObject policy = getLocationPolicy(location);
    bool admitted = true;
    if (policy.restrictFileTypes) {
      switch (fileType) {
        case DataObjects::StoragePolicyDataObject::IndexFileType: admitted = policy.allowFileType1; break;
        case DataObjects::StoragePolicyDataObject::DataFileType: admitted = policy.allowFileType2; break;
        case DataObjects::StoragePolicyDataObject::LogFileType: admitted = policy.allowFileType3; break;
        // A file of another or unknown type is admitted even where the policy restricts types.
        default: break;
      }
    }
    (admitted ? preferred : others).push_back(location);
  }
}

void StorageLocationSelector::getPrefereedLocations(FileType fileType, std::vector<StorageLocationWrapper>& out) {
  std::vector<StorageLocationWrapper> others;
  filterLocationByPolicy(locations, fileType, out, others);
}

DataObjects::StoragePolicyDataObject StorageLocationSelector::getLocationPolicy(const StorageLocationWrapper& location) {
  DataObjects::StoragePolicyDataObject policy;
  // The cache is asked only while no alternative policies are set. Once they are, a name that
  // matches none of them yields a default-constructed policy and the cache is not tried.
  if (storagePolicies.empty()) {
    StoragePolicyCache::instance().getPolicy(location.storagePolicy(), policy);
    return policy;
  }
  for (const DataObjects::StoragePolicyDataObject& candidate : storagePolicies) {
    log_show(kModule, kPolicyTrace, "Verify alternative policy name %s", candidate.name.c_str());
    if (sameText(candidate.name, location.storagePolicy())) {
      log_show(kModule, kPolicyTrace, "Alternative policy %s is used", candidate.name.c_str());
      return candidate;
    }
  }
  return policy;
}

// Reduces the free space to what the policy leaves to the vault; the tightest rule wins and is
// remembered for the report. With 1000 GB in total, 400 free, 100 to be kept free and caps of 800
// GB and 90 percent, the results are 300, then 800 - 600 = 200, while 900 - 600 = 300 is not
// smaller, so 200 GB and AbsoluteUsageQuota remain. Policy sizes are in megabytes, and a zero
// switches its rule off. freeSpace must not exceed total, because the used figure is an unsigned
// difference.
std::uint64_t StorageLocationSelector::getLocationQuota(std::uint64_t freeSpace, std::uint64_t total,
                                                        const StorageLocationWrapper& location) {
  const DataObjects::StoragePolicyDataObject policy = getLocationPolicy(location);
  std::uint64_t result = freeSpace;
  // Id 0 marks a policy that could not be found. The location stays usable with its whole free
  // space, and the quota members are left as they were.
  if (policy.id == 0) {
    log_show(kModule, kWarning, "Failed to load storage policy %s from the data base, ignoring the policy",
             location.storagePolicy().c_str());
    return freeSpace;
  }
  policyName = policy.name;
  if (policy.minFreeSpace > 0) {
    const std::uint64_t keep = policy.minFreeSpace * kMegabyte;
    // The comparison comes before the subtraction because the unsigned result would wrap when less
    // than the reserve is free.
    const std::uint64_t candidate = freeSpace > keep ? freeSpace - keep : 0;
    if (candidate < freeSpace) {
      result = candidate;
      quotaKind = MinFreeSpaceQuota;
      quotaValue = policy.minFreeSpace;
    }
  }
  const std::uint64_t used = total - freeSpace;
  // Only a strictly smaller figure replaces the earlier rule's.
  auto limit = [&](std::uint64_t cap, QuotaKind kind, std::uint32_t value) {
    const std::uint64_t candidate = cap > used ? cap - used : 0;
    if (candidate < result) {
      result = candidate;
      quotaKind = kind;
      quotaValue = value;
    }
  };
  if (policy.absoluteUsageSize > 0) {
    limit(std::min<std::uint64_t>(total, policy.absoluteUsageSize * kMegabyte), AbsoluteUsageQuota,
          policy.absoluteUsageSize);
  }
  if (policy.relativeUsageSize > 0) {
    // Dividing before multiplying keeps large totals from overflowing, at the cost of rounding the
    // total down to a multiple of 100 bytes. The minimum holds percentages above 100 to the
    // device's size.
    limit(std::min<std::uint64_t>(total, total / 100 * policy.relativeUsageSize), RelativeUsageQuota,
          policy.relativeUsageSize);
  }
  return result;
}

void StorageLocationSelector::getDiskSpace(const StorageLocationWrapper& location, AllocationInShm* table,
                                           std::uint64_t& total, std::uint64_t& freeSpace) {
  FileServices files;
  std::string query = location.path();
  // A path that is not an existing directory is measured by its drive, so a location whose folder
  // has not been created still gets figures.
  if (!files.__PathIsDirectory(query.c_str())) query = VFileName(query).GetDrivePath();
  total = freeSpace = 0;
  if (table) freeSpace = table->getDiskSpace(query, total);
  // Zero from the table leads to the system being asked, so a device the table shows as full is
  // measured afresh.
  if (freeSpace != 0) {
    if (isVerbose()) {
      log_show(kModule, kInformation, "DiskSpace(StorageAllocator): Drive=%s    Size=%1.1fGB    Free=%1.1fGB",
               query.c_str(), total / kGigabyte, freeSpace / kGigabyte);
    }
    return;
  }
  ULARGE_INTEGER available{}, bytes{}, totalFree{};
  if (files.__GetDiskFreeSpaceEx(query.c_str(), &available, &bytes, &totalFree)) {
    freeSpace = available.QuadPart;
    total = bytes.QuadPart;
    if (isVerbose()) {
      log_show(kModule, kInformation, "DiskSpace(OS): Drive=%s    Size=%1.1fGB    Free=%1.1fGB", query.c_str(),
               total / kGigabyte, freeSpace / kGigabyte);
    }
    // Stores the fresh figures so that later lookups through the table can be answered without the
    // system call.
    if (table) table->updateAllocation(query, 0, freeSpace, total);
  } else {
    log_show(kModule, kWarning,
             "Could not obtain free space for '%s': OS returned error code %d. Treating this device as full",
             query.c_str(), static_cast<int>(GetLastError()));
    // Zero free space makes the location look full to callers, so a failed query ends in a refusal
    // and not in an exception.
    total = freeSpace = 0;
  }
}

std::uint64_t StorageLocationSelector::getAvailableDiskSpace(const StorageLocationWrapper& location, bool applyQuota,
                                                             std::uint64_t& physicalFree, std::uint64_t& total,
                                                             AllocationInShm* table) {
  getDiskSpace(location, table, total, physicalFree);
  // Cleared before each evaluation; otherwise a location without an effective quota would show the
  // limit of the one measured before it.
  quotaKind = NoQuota;
  policyName.clear();
  quotaValue = 0;
  return applyQuota ? getLocationQuota(physicalFree, total, location) : physicalFree;
}

std::uint64_t StorageLocationSelector::getTotalDiskSpace(const StorageLocationWrapper& location, bool applyQuota,
                                                         AllocationInShm* table) {
  std::uint64_t total = 0, freeSpace = 0;
  getDiskSpace(location, table, total, freeSpace);
  // Passing the total as free space makes the used figure zero, so the result is the share of an
  // empty device the policy grants: of 1000 GB with 100 to be kept free and a cap of 800, it is
  // 800. Unlike getAvailableDiskSpace, this does not clear the quota members first.
  return applyQuota ? getLocationQuota(total, total, location) : total;
}

bool StorageLocationSelector::connectPath(std::vector<StorageLocationWrapper>::iterator location,
                                          AbstractConnectionPolicy& policy, DataObjects::StorageGroupType groupType,
                                          UsageRows& rows) {
  // A standard exception becomes false plus a report row, so that one unreachable location does
  // not keep a strategy from trying the next.
  try {
    // A share held as a UNC location has its own credentials.
    if (VFileName::isUNC(location->path()) && location->getType() == DataObjects::UncStorageLocation) {
      UNCStorageLocation& unc = *location;
      DeviceShareManager::instance().connectPath(unc.path, policy, unc.credentials, nullptr, true);
    } else {
      DeviceShareManager::instance().connectPath(location->path(), policy, groupType, true);
    }
    return true;
  } catch (const std::exception& error) {
    log_show(kModule, kWarning, "%s", error.what());
    // No quota was evaluated for it: the row shows none.
    policyName = "N/A";
    quotaKind = NoQuota;
    quotaValue = 0;
    recordLocationUsage(rows, location->path(), 0, 0, 0, false, "Failed to connect");
    return false;
  }
}

void StorageLocationSelector::recordLocationUsage(UsageRows& rows, const std::string& location,
                                                  std::uint64_t physicalSize, std::uint64_t physicalFree,
                                                  std::uint64_t available, bool readOnly,
                                                  const std::string& information) {
  StorageLocationUsage row;
  row.location = location;
  row.physicalSize = physicalSize;
  row.physicalFree = physicalFree;
  row.available = available;
  row.readOnly = readOnly;
  row.information = information;
  // A read-only row keeps quota kind and value at zero. A writable one takes whatever the last
  // quota evaluation left in the members, so record it before measuring another location.
  if (readOnly) {
    row.policyName = "N/A";
  } else {
    row.policyName = policyName;
    row.quotaKind = quotaKind;
    row.quotaValue = quotaValue;
  }
  rows.push_back(row);
}

// The padding keeps the report's quota column aligned. Sizes arrive in megabytes and are shown in
// whole gigabytes, rounded down: 1536 appears as 1GB.
std::string StorageLocationSelector::quotaText(std::uint32_t kind, std::uint32_t value) {
  switch (kind) {
    case NoQuota: return "No Quota                   ";
    case MinFreeSpaceQuota: return VaultUtilities::formatMessage("Min Free Disk Space  = %uGB", value / 1024);
    case AbsoluteUsageQuota: return VaultUtilities::formatMessage("Max Disk Space Usage = %uGB", value / 1024);
    case RelativeUsageQuota: return VaultUtilities::formatMessage("Max Disk Space Usage = %u%% ", value);
    default: return "No Quota specified         ";
  }
}

// Ends in the exception even when there are no rows; the log then holds just the heading.
void StorageLocationSelector::reportVaultIsOutOfDiskSpace(const UsageRows& rows) {
  log_show(kModule, kInformation, "%s", "");
  log_show(kModule, kInformation, "%s",
           "PhysicalSize    PhysicalFree    Available       RO/RW   PolicyName           Quota                        "
           "    Information                       Location");
  for (const StorageLocationUsage& row : rows) {
    const std::string quota = row.readOnly ? "N/A                        " : quotaText(row.quotaKind, row.quotaValue);
    const std::string information =
        row.readOnly && row.information.empty() ? std::string("Location is ReadOnly") : row.information;
    log_show(kModule, kInformation, "%8.1fGB      %8.1fGB     %8.1fGB  %8s     %-14s  %s    %s      %s",
             row.physicalSize / kGigabyte, row.physicalFree / kGigabyte, row.available / kGigabyte,
             row.readOnly ? "RO" : "RW", row.policyName.c_str(), quota.c_str(), information.c_str(),
             row.location.c_str());
  }
  log_show(kModule, kInformation, "%s", "");
  throw VaultOutOfStorageException();
}

bool StorageLocationSelector::hasMinimumFreeWorkSpace(std::uint64_t physicalFree, std::string& information) {
  information.clear();
  unsigned minimum = 100;
  sys_getconfignum("MinimumFreeWorkSpace", &minimum, 100);
  // A setting outside 10 to 100000 is replaced by 100, not moved to the nearer bound: both 5 and
  // 200000 give 100 MB, or 104,857,600 bytes. The test uses physical free space, whatever the
  // quota allows.
  if (minimum < 10 || minimum > 100000) minimum = 100;
  if (physicalFree >= minimum * kMegabyte) return true;
  information = VaultUtilities::formatMessage("Physical Free Space is below %uMB", minimum);
  return false;
}

VFileName StorageLocationSelector::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                         AbstractConnectionPolicy& policy,
                                                         DataObjects::StorageGroupType groupType, FileType fileType,
                                                         DataObjects::TaskDataObject*) {
  // This stands outside the try block, so a group with nothing writable raises its own error and
  // not VaultOutOfStorageException.
  if (!writableLocationExists()) {
    throw std::runtime_error("Failed to allocate storage location, no writable location exists");
  }
  VFileName result;
  UsageRows rows;
  try {
    std::vector<StorageLocationWrapper> preferred, others;
    filterLocationByPolicy(locations, fileType, preferred, others);
    result = findLocation(preferred, pid, requiredSize, policy, groupType, rows);
    // Locations whose policy does not admit the file type are a fallback, tried only after the
    // preferred ones fail. Equal sizes mean there are no others. Both passes add to the same rows,
    // so the report covers them together.
    if (result.IsEmpty() && preferred.size() != locations.size()) {
      result = findLocation(others, pid, requiredSize, policy, groupType, rows);
    }
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
    result.Empty();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "%s", error.what());
    result.Empty();
  }
  if (result.IsEmpty()) reportVaultIsOutOfDiskSpace(rows);
  return result;
}

VFileName StorageLocationSelector::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                         AbstractConnectionPolicy& policy,
                                                         DataObjects::StorageGroupType groupType,
                                                         const std::string& fileName,
                                                         DataObjects::TaskDataObject* task) {
  // The call is virtual, so a subclass that overrides the file type variant also serves requests
  // made by file name.
  return selectStorageLocation(pid, requiredSize, policy, groupType, getFileType(fileName), task);
}

void StorageLocationSelector::usageLevels(unsigned warning, unsigned stop, bool& raised, bool& allStop) {
  raised = false;
  // With no locations the loop leaves this true and raised false, which is why callers see an
  // empty group as being at stop. One location at stop beside a normal one gives raised true and
  // allStop false.
  allStop = true;
  for (const StorageLocationWrapper& location : locations) {
    // Each location costs a full usage calculation, which loads the online area again, so this is
    // not a cheap query.
    const unsigned percent = VaultUtilities::StorageLocationDiskUsage::getUsagePercentage(
        location.path(), location.storagePolicy(), nullptr, nullptr);
    const auto level = VaultUtilities::StorageLocationDiskUsage::getUsageLevel(warning, stop, percent);
    raised = raised || level >= VaultUtilities::StorageLocationDiskUsage::Warning;
    allStop = allStop && level == VaultUtilities::StorageLocationDiskUsage::Stop;
  }
}

namespace {
void thresholds(unsigned& warning, unsigned& stop) {
  sys_getconfignum("StorageWarningThreshold", &warning, 80);
  sys_getconfignum("StorageStopBackupsThreshold", &stop, 98);
}
}  // namespace

// The setting holds one policy number each for normal, warning and stop. The default "4,0,5" means
// OneLocationPolicyKind while no location is raised, GreedyPolicy once some location reaches
// warning, and NoSpacePolicy when all are at stop.
StorageLocationSelector::LOCATION_SELECTOR_POLICY StorageLocationSelector::getLocationSelectorPolicy() {
  unsigned warning = 80, stop = 98;
  thresholds(warning, stop);
  std::string text;
  sys_getconfigstr("StoragePolicySetting", text, "4,0,5");
  // Starting with one field makes the count one more than the number of commas: an empty text
  // gives one field and "4,0,5," gives four, and both are rejected.
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (fields.size() != 3) throw std::runtime_error("Failed to load StoragePolicySetting.");
  bool raised = false, allStop = true;
  usageLevels(warning, stop, raised, allStop);
  int policy = 0;
  // Only the fields that decide are converted.
  if (raised) policy = boost::lexical_cast<int>(fields[1]);
  // Locations that are all at stop have set raised as well, so the stop field has to replace the
  // warning field's value here.
  if (allStop) {
    policy = boost::lexical_cast<int>(fields[2]);
  } else if (!raised) {
    policy = boost::lexical_cast<int>(fields[0]);
  }
  // Another number would name no policy and leave callers without a location.
  if (policy < GreedyPolicy || policy > SeparateIdxPoolPolicyKind) {
    throw std::runtime_error("Failed to load StoragePolicySetting.");
  }
  return static_cast<LOCATION_SELECTOR_POLICY>(policy);
}

void StorageLocationSelector::getStorageMgmtSettings(STORAGE_MONITOR_MODE& mode, unsigned& warning, unsigned& stop) {
  warning = 80;
  stop = 98;
  thresholds(warning, stop);
  bool raised = false, allStop = true;
  usageLevels(warning, stop, raised, allStop);
  // allStop is tested first because raised is normally true along with it.
  mode = allStop ? MonitorStop : raised ? MonitorWarning : MonitorNormal;
}

}  // namespace StorageGroupsLocations
