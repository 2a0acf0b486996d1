#pragma once
// A further GUID under which a vault is known.

#include <string>

#include "database/data_object.h"

namespace DataObjects {

class VaultAliasDataObject : public DataObject {
 public:
  std::string vaultGuid;  // the alias GUID text
};

}  // namespace DataObjects
