#pragma once
// The record of a vault account of a customer location.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class VaultAccountDataObject : public DataObject {
 public:
  std::uint32_t customerLocationId = 0;
  std::uint32_t vaultId = 0;
  std::string shortName;            // names the account directory under the account/user layout
  std::string extraText;            // carried
  std::string description;          // carried
  std::string archiveGroup;         // carried
  std::int64_t creationDate = 0;    // carried
  std::uint32_t isActive = 0;       // nonzero when the account is active
  std::string secondaryGroup;       // carried
  std::uint32_t operatingMode = 0;  // same values as the task's; carried
};

}  // namespace DataObjects
