#pragma once
// The record of a user of a vault account.

#include <cstdint>
#include <string>
#include <vector>

#include "database/data_object.h"

namespace DataObjects {

class UserDataObject : public DataObject {
 public:
  // Kinds of access restriction.
  enum RestrictionType : std::uint32_t { RestrictByAddress = 1, RestrictByNode = 2, NoRestriction = 999 };

  std::uint32_t vaultAccountId = 0;
  std::string name;
  std::string password;                  // carried, in the form the database library keeps
  std::string description;               // carried
  std::string archiveGroup;              // carried
  std::int64_t creationDate = 0;         // carried
  std::uint32_t isActive = 0;            // nonzero when the user is active
  std::uint32_t restrictionTypeId = 0;   // RestrictionType; carried
  std::string restrictionValue;          // carried
  std::vector<std::uint8_t> extraBytes;  // carried
  std::string secondaryGroup;            // carried
};

}  // namespace DataObjects
