#pragma once
// The record of the vault itself.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class VaultDataObject : public DataObject {
 public:
  std::string hostName;           // compared with the computer's name
  std::string domain;             // carried
  std::string networkAddress;     // carried
  std::string description;        // carried
  std::int64_t creationDate = 0;  // carried
  std::string guid;               // carried
};

}  // namespace DataObjects
