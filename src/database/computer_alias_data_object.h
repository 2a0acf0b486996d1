#pragma once
// A further GUID under which a computer is known on another vault.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class ComputerAliasDataObject : public DataObject {
 public:
  std::uint32_t vaultId = 0;  // the vault that knows the computer by this GUID
  std::string guid;           // the alias GUID text
};

}  // namespace DataObjects
