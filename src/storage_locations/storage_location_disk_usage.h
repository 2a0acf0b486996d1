#pragma once
// How full a storage location is: its usage percentage (used bytes against
// used plus what its quotas leave to the vault, through the shared
// allocation table) and the level that percentage stands at.

#include <cstdint>
#include <string>

#include "foundation/file_name.h"

namespace VaultUtilities {

class StorageLocationDiskUsage {
 public:
  enum DiskUsageLevel : std::int32_t { Normal = 0, Warning = 1, Stop = 3 };

  // Normal below `warning` percent, Warning below `stop`, else Stop; always
  // Normal with "EnableStorageMonitor" 0.
  static DiskUsageLevel getUsageLevel(unsigned warning, unsigned stop, unsigned percent);
  // 100 when nothing is available to the vault. `used` and `available` may be null.
  static unsigned getUsagePercentage(const std::string& path, const std::string& policyName, std::uint64_t* used,
                                     std::uint64_t* available);
  static unsigned getUsagePercentage(const VFileName& path, const std::string& policyName, std::uint64_t* used,
                                     std::uint64_t* available);
};

}  // namespace VaultUtilities
