#pragma once
// The record of one pool of the vault.

#include <cstdint>
#include <string>
#include <vector>

#include "database/data_object.h"
#include "foundation/big_int.h"

namespace DataObjects {

class PoolDataObject : public DataObject {
 public:
  std::string poolGuid;
  bool poolFlag = false;           // the secondary flag; not carried by the protocol
  std::int32_t poolVersion = 50;   // a PoolVersion value
  VBigInt physicalSize;
  VBigInt usedSize;
  std::vector<std::string> storageLocations = std::vector<std::string>(3);  // the index locations
  std::vector<std::int32_t> locationValues = std::vector<std::int32_t>(3, 4);  // not carried by the protocol
};

}  // namespace DataObjects
