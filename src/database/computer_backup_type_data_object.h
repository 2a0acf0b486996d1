#pragma once
// A backup type that a computer uses. The database library fills the fields;
// the vault only copies them into the record's replication key.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ComputerBackupTypeDataObject : public DataObject {
 public:
  std::string backupType;
  std::string computerGuid;
  std::uint32_t claimCount = 0;  // units of the type the computer reported
};

}  // namespace DataObjects
