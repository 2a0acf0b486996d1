/*
 * Reads and sets a record's operating mode for one replication type and refuses types the vault
 * does not list. get and set work inside runGuarded, which receives their ManagerException;
 * getOnly and setOnly first require exactly one listed type and then pass it to them.
 */
#include "account_component/operating_mode_property.h"

#include <algorithm>
#include <string>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "account_component/replication_roles.h"

namespace Tolvern {
namespace {

bool listed(const std::vector<VaultReplicationType>& types, VaultReplicationType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

HRESULT OperatingModeProperty::get(VaultReplicationType type, OperatingModeType* mode) const {
  if (!mode) return pointerFailure();
  return runGuarded(
      [&] {
        if (!listed(types, type)) throw ManagerException("Invalid Replication Mode", kBadModeRead);
        *mode = static_cast<OperatingModeType>(operatingMode(sets, defaultMode, type));
      },
      nullptr, source);
}

HRESULT OperatingModeProperty::set(VaultReplicationType type, OperatingModeType mode) const {
  return runGuarded(
      [&] {
        if (!listed(types, type)) throw ManagerException("Invalid Replication Mode", kBadModeWrite);
        // The struct holds references, so this const method still changes the caller's record.
        setOperatingMode(sets, defaultMode, type, mode);
      },
      nullptr, source);
}

HRESULT OperatingModeProperty::getOnly(OperatingModeType* mode) const {
  if (!mode) return pointerFailure();
  // The count is tested before front(), which must not be called on an empty list.
  if (types.size() != 1)
    return reportFailure({kBadModeRead, std::string("Invalid property operation on ") + object}, source);
  return get(types.front(), mode);
}

HRESULT OperatingModeProperty::setOnly(OperatingModeType mode) const {
  if (types.size() != 1)
    return reportFailure({kBadModeWrite, std::string("Invalid property operation on ") + object}, source);
  return set(types.front(), mode);
}

}  // namespace Tolvern
