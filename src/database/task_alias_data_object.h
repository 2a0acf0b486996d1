#pragma once
// A further GUID under which a task is known on another vault.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class TaskAliasDataObject : public DataObject {
 public:
  std::uint32_t vaultId = 0;  // the vault that knows the task by this GUID
  std::string guid;           // the alias GUID text
};

}  // namespace DataObjects
