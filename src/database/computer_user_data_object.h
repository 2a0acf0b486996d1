#pragma once
// The link between a computer and a user who may use it. The database
// library fills the fields; the vault reads the user id and copies the mode
// and the computer's GUID text into the link's replication key.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ComputerUserDataObject : public DataObject {
 public:
  std::uint32_t userId = 0;
  std::uint32_t mode = 0;  // 1 for the user who registered the computer
  std::uint32_t computerId = 0;
  std::string computerGuid;
};

}  // namespace DataObjects
