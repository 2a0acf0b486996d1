#pragma once
// The record of a task's pool on secondary storage: where it is, how much of
// it the task fills, and the pool that holds it.

#include <cstdint>
#include <string>

#include "database/data_object.h"
#include "foundation/big_int.h"

namespace DataObjects {

class SecondaryStorageDataObject : public DataObject {
 public:
  std::uint32_t secondaryStorageId = 0;  // the record id updates name
  std::uint32_t taskId = 0;
  std::string path;  // the secondary location
  VBigInt physicalSize;
  VBigInt usedSize;
  // Non-zero: the record is not current (a detached location) and stays
  // out of location-prefix matching.
  std::uint32_t status = 0;
  std::string poolGuid;
};

}  // namespace DataObjects
