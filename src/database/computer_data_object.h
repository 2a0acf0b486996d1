#pragma once
// The computer record of the vault database: a customer's computer (agent).

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ComputerDataObject : public DataObject {
 public:
  std::uint32_t locationId = 0;  // the customer location the computer belongs to
  std::string hostName;          // unique per location; names the computer's directory
  std::string systemName;        // carried
  std::string domain;            // carried
  std::string networkAddress;    // carried
  std::string osType;            // carried
  std::string osVersion;         // carried
  std::string agentVersion;      // carried
  std::uint32_t agentType = 1;   // 1, a server agent; carried
  std::uint32_t extraValue = 1;  // carried
  std::string storageLocation;   // path of the computer's storage location
  std::uint32_t storageLocationPathPolicy = 4;
  std::string guid;
  bool extraFlag = false;  // carried
};

}  // namespace DataObjects
