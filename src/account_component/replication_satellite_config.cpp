/*
 * Applies changes to a satellite's replication settings held in record_ and sends them to the
 * vault. Each put here compares with the held value and checks whether the change is permitted; an
 * accepted change sets modified_. update relies on that flag to decide whether there is anything
 * to send. Dates cross the interface as DATE values and are converted by getDateOf and timeOf.
 */
#include "account_component/replication_satellite_config.h"

#include <cmath>

#include "account_component/error_model.h"
#include "account_component/object_update.h"
#include "platform/automation_date.h"

namespace Tolvern {
namespace {

const char* source() { return kClass_CReplicationSatelliteConfig.prog_id; }

// Half a second, in days.
constexpr double kHalfSecond = 5.787037037037037e-6;

bool sameDate(const isotime& a, const isotime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

}  // namespace

HRESULT CReplicationSatelliteConfig::getDateOf(const isotime& time, DATE* value) {
  if (!value) return E_POINTER;
  if (time == NULL_ISOTIME) {
    *value = 0.0;
    return S_OK;
  }
  // The year is raised in a copy, so the record keeps its own: 1850-05-06 is shown as 1900-05-06.
  isotime shown = time;
  if (shown.year < 1900) shown.year = 1900;
  return getDate(shown, value);
}

bool CReplicationSatelliteConfig::timeOf(DATE date, isotime& time) {
  // Half a second is 0.5 / 86400 of a day, so 4e-6 (about 0.35 s) is the empty time. NaN fails
  // this comparison and goes on to the conversion, which rejects it.
  if (std::fabs(date) <= kHalfSecond) {
    time = NULL_ISOTIME;
    return true;
  }
  SYSTEMTIME fields{};
  if (!VariantTimeToSystemTime(date, &fields)) return false;
  time = isotime(fields.wYear, fields.wMonth, fields.wDay, fields.wHour, fields.wMinute, fields.wSecond);
  return true;
}

HRESULT CReplicationSatelliteConfig::refuseChange() {
  return reportFailure({kSatelliteChangeRefused, "Update of replication configuration is not allowed on this vault"},
                       source());
}

HRESULT CReplicationSatelliteConfig::put_OTRKExpiry(DATE value) {
  isotime time;
  // Markers for an unconvertible date would reach the vault as a date.
  if (!timeOf(value, time)) return E_INVALIDARG;
  isotime& field = entry().otrkExpiry;
  // The empty time is compared separately, so equal fields do not hide a change between an empty
  // and a real time.
  if (sameDate(field, time) && (field == NULL_ISOTIME) == (time == NULL_ISOTIME)) return S_FALSE;
  if (!changeAllowed()) return refuseChange();
  field = time;
  modified_ = true;
  return S_OK;
}

HRESULT CReplicationSatelliteConfig::changeTimeOfDay(isotime& field, DATE value) {
  isotime time;
  if (!timeOf(value, time)) return E_INVALIDARG;
  // Only the time of day counts as a change, but the full value is stored. With 2020-01-01
  // 08:00:00 held, 2024-06-01 08:00:00 gives S_FALSE and the 2020 date stays.
  if (field.hour == time.hour && field.minute == time.minute && field.second == time.second) return S_FALSE;
  if (!changeAllowed()) return refuseChange();
  field = time;
  modified_ = true;
  return S_OK;
}

HRESULT CReplicationSatelliteConfig::put_BackupOption(SatelliteOperatingMode value) {
  const std::int32_t current = entry().backupOption;
  // These two tests come before the general permission rule in change, so customer-only cases get
  // their own codes even where satellite settings are allowed.
  if (value != current && !onBaseVault_) {
    if (current == ReplicateCustomerOnly) {
      return reportFailure({kCustomerOnlyKept,
                            "Updating of [OperatingMode] flag is not allowed when existing [OperatingMode] is "
                            "'Customer Only'"},
                           source());
    }
    if (value == ReplicateCustomerOnly) {
      return reportFailure({kCustomerOnlyRefused, "Satellite cannot change [Operating Mode] to 'Customer Only'"},
                           source());
    }
  }
  return change(entry().backupOption, static_cast<std::int32_t>(value));
}

HRESULT CReplicationSatelliteConfig::put_AllowSatelliteSettings(AllowSatelliteSettingsState value) {
  if (entry().allowSatelliteSettings == value) return S_OK;
  // changeAllowed is not asked: a satellite whose flag is Yes still cannot alter the flag itself.
  // An equal value gives S_OK here, not the S_FALSE of change.
  if (!onBaseVault_) {
    return reportFailure({kAllowFlagOnSatellite, "Update [AllowSatelliteSettings] flag is not allowed on Satellite"},
                         source());
  }
  entry().allowSatelliteSettings = value;
  modified_ = true;
  return S_OK;
}

HRESULT CReplicationSatelliteConfig::update(IDispatch* vaultInfo) {
  // Tested before the passive check, so an unchanged object on a passive base vault still
  // succeeds.
  if (!modified_) return S_OK;
  if (passiveBase_) {
    return reportFailure({kPassiveBaseVault, "Satellite replication configuration cannot be modified on Passive BAV"},
                         source());
  }
  return runUpdate(vaultInfo, OTE_SATELLITE_CFG, 0, entry().id, source(),
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeSatelliteConfig(session, parentId, record_);
                   });
}

}  // namespace Tolvern
