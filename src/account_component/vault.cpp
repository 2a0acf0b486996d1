/*
 * Derives two values from the vault's stored records: a DATE from two packed decimal numbers, and
 * a single replication type from four role states. Both write the result only once it is settled,
 * so the date getter leaves the caller's value untouched when it reports a failure.
 */
#include "account_component/vault.h"

#include "account_component/error_model.h"
#include "platform/automation_date.h"

namespace Tolvern {

HRESULT CVault::get_CreationDate(DATE* value) {
  if (!value) return pointerFailure();
  const std::uint32_t date = record_.creationDate, time = record_.creationTime;
  SYSTEMTIME fields{};
  // For example, 20240315 splits into 2024, 3 and 15, and a time of 93005 into 9, 30 and 5.
  fields.wYear = static_cast<WORD>(date / 10000);
  fields.wMonth = static_cast<WORD>(date % 10000 / 100);
  fields.wDay = static_cast<WORD>(date % 100);
  fields.wHour = static_cast<WORD>(time / 10000);
  fields.wMinute = static_cast<WORD>(time % 10000 / 100);
  fields.wSecond = static_cast<WORD>(time % 100);
  // Numbers that are no calendar date would turn into a wrong DATE silently.
  DATE converted = 0;
  // The range checks catch numbers the WORD casts would cut: a time of 655360000 would give hour
  // 65536, which wraps to 0.
  if (date == 0 || date / 10000 > 0xFFFF || time >= 240000 || !SystemTimeToVariantTime(&fields, &converted)) {
    return reportFailure({kNoDate, "Failed to retrieve valid date or unsupported vault version"},
                         kClass_CVault.prog_id);
  }
  *value = converted;
  return S_OK;
}

HRESULT CVault::get_ReplicationType(VaultReplicationType* value) {
  if (!value) return E_POINTER;
  VaultReplicationType type = Replication_None;
  // The order decides when several roles are set: base wins over active, active over passive, and
  // passive over satellite.
  if (roles_.baseRoleState == On) {
    type =
        roles_.activeRoleState != Off || roles_.passiveRoleState != Off ? Replication_Unknown : Replication_Base_Vault;
  } else if (roles_.activeRoleState == On) {
    type = Replication_Active;
  } else if (roles_.activeRoleState == Unconfigured) {
    type = Replication_1To1_Unconfig;
  } else if (roles_.passiveRoleState == On) {
    type = Replication_Passive;
  } else if (roles_.passiveRoleState == Unconfigured) {
    type = Replication_1To1_Not_Coupled_Yet;
  } else if (roles_.satelliteRoleState == On) {
    type = Replication_Satellite_Vault;
  }
  *value = type;
  return S_OK;
}

}  // namespace Tolvern
