#include "database/storage_group_data_object.h"

#include <tuple>

namespace DataObjects {

bool StorageGroupDataObject::operator<(const StorageGroupDataObject& other) const {
  // std::string compares as unsigned bytes, a prefix first.
  return std::tie(vaultId, name, type) < std::tie(other.vaultId, other.name, other.type);
}

}  // namespace DataObjects
