#pragma once
// CReplicationSatelliteConfig: one satellite's replication settings. A put
// that changes a value is taken only where the object was read on a base
// vault or the satellite's settings are allowed ("Yes"); update sends the
// entry when something changed, never from a passive base vault.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/satellite_records.h"

namespace Tolvern {

constexpr HRESULT kSatelliteChangeRefused = static_cast<HRESULT>(0x80040046u);
constexpr HRESULT kAllowFlagOnSatellite = static_cast<HRESULT>(0x80040047u);
constexpr HRESULT kCustomerOnlyKept = static_cast<HRESULT>(0x8004004Au);
constexpr HRESULT kCustomerOnlyRefused = static_cast<HRESULT>(0x8004004Bu);
constexpr HRESULT kPassiveBaseVault = static_cast<HRESULT>(0x80040060u);

class CReplicationSatelliteConfig : public CReplicationSatelliteConfigSurface {
 public:
  explicit CReplicationSatelliteConfig(platform::ModuleCount* module = nullptr)
      : CReplicationSatelliteConfigSurface(module) {}

  HRESULT get_Id(UINT* v) override { return getValue(entry().id, v); }
  HRESULT get_CustomerId(UINT* v) override { return getValue(entry().customerId, v); }
  TOLVERN_TEXT_GETTER(otrk, entry().otrk)
  HRESULT get_OTRKExpiry(DATE* v) override { return getDateOf(entry().otrkExpiry, v); }
  HRESULT put_OTRKExpiry(DATE v) override;
  HRESULT get_LastHeartbeat(DATE* v) override { return getDateOf(entry().lastHeartbeat, v); }
  HRESULT get_HeartbeatInterval(UINT* v) override { return getValue(entry().heartbeatInterval, v); }
  HRESULT put_HeartbeatInterval(UINT v) override {
    return change(entry().heartbeatInterval, static_cast<std::int32_t>(v));
  }
  HRESULT get_BackupOption(SatelliteOperatingMode* v) override { return getValue(entry().backupOption, v); }
  HRESULT put_BackupOption(SatelliteOperatingMode v) override;
  HRESULT get_SafesetPolicy(INT* v) override { return getValue(entry().safesetPolicy, v); }
  HRESULT put_SafesetPolicy(INT v) override { return change(entry().safesetPolicy, v); }
  HRESULT get_RetentionDays(INT* v) override { return getValue(entry().retentionDays, v); }
  HRESULT put_RetentionDays(INT v) override { return change(entry().retentionDays, v); }
  HRESULT get_RetentionCopies(INT* v) override { return getValue(entry().retentionCopies, v); }
  HRESULT put_RetentionCopies(INT v) override { return change(entry().retentionCopies, v); }
  HRESULT get_DateInstalled(DATE* v) override { return getDateOf(entry().dateInstalled, v); }
  HRESULT get_DateUpgraded(DATE* v) override { return getDateOf(entry().dateUpgraded, v); }
  HRESULT get_DisableReplication(UINT* v) override { return getValue(entry().disableReplication, v); }
  HRESULT put_DisableReplication(UINT v) override {
    return change(entry().disableReplication, static_cast<std::int32_t>(v));
  }
  HRESULT get_RetryCount(UINT* v) override { return getValue(entry().retryCount, v); }
  HRESULT get_RetryTimeoutMin(UINT* v) override { return getValue(entry().retryTimeoutMin, v); }
  TOLVERN_TEXT_GETTER(TransferProtocol, entry().transferProtocol)
  HRESULT get_UseDataEncryption(VARIANT_BOOL* v) override { return getFlag(record_.useDataEncryption, v); }
  HRESULT put_UseDataEncryption(VARIANT_BOOL v) override {
    return change(record_.useDataEncryption, v == VARIANT_TRUE);
  }
  HRESULT get_DisableThrottling(VARIANT_BOOL* v) override { return getFlag(record_.disableThrottling, v); }
  HRESULT put_DisableThrottling(VARIANT_BOOL v) override {
    return change(record_.disableThrottling, v == VARIANT_TRUE);
  }
  HRESULT get_ThrottleLimit(FLOAT* v) override { return getValue(record_.throttleLimit, v); }
  HRESULT put_ThrottleLimit(FLOAT v) override { return change(record_.throttleLimit, v); }
  HRESULT get_UseThrottlingAllDay(VARIANT_BOOL* v) override { return getFlag(record_.useThrottlingAllDay, v); }
  HRESULT put_UseThrottlingAllDay(VARIANT_BOOL v) override {
    return change(record_.useThrottlingAllDay, v == VARIANT_TRUE);
  }
  HRESULT get_StartThrottleTime(DATE* v) override { return getDateOf(record_.startThrottleTime, v); }
  HRESULT put_StartThrottleTime(DATE v) override { return changeTimeOfDay(record_.startThrottleTime, v); }
  HRESULT get_EndThrottleTime(DATE* v) override { return getDateOf(record_.endThrottleTime, v); }
  HRESULT put_EndThrottleTime(DATE v) override { return changeTimeOfDay(record_.endThrottleTime, v); }
  HRESULT get_ThrottleDays(BYTE* v) override { return getValue(record_.throttleDays, v); }
  HRESULT put_ThrottleDays(BYTE v) override { return change(record_.throttleDays, v); }
  HRESULT get_WarmReplication(VARIANT_BOOL* v) override { return getFlag(record_.warmReplication, v); }
  HRESULT put_WarmReplication(VARIANT_BOOL v) override { return change(record_.warmReplication, v == VARIANT_TRUE); }
  HRESULT get_AllowSatelliteSettings(AllowSatelliteSettingsState* v) override {
    return getValue(entry().allowSatelliteSettings, v);
  }
  HRESULT put_AllowSatelliteSettings(AllowSatelliteSettingsState v) override;
  HRESULT get_SatelliteMode(SatelliteMode* v) override { return getValue(entry().satelliteMode, v); }
  TOLVERN_TEXT_GETTER(GUID, entry().vaultGuid)
  TOLVERN_TEXT_GETTER(BavGuid, record_.bavGuid)
  HRESULT update(IDispatch* vaultInfo) override;

  // Filled by the manager: the entry, and whether it was read on a base
  // vault (and that one passive too).
  void fill(const DIVA::DIVAReplicationGlobalConfigNto1& record, bool onBaseVault, bool passiveBase) {
    record_ = record;
    onBaseVault_ = onBaseVault;
    passiveBase_ = passiveBase;
  }
  DIVA::DIVAReplicationGlobalConfigNto1& record() { return record_; }
  bool modified() const { return modified_; }

  // A vault time as a DATE: the empty time is 0.0, a year below 1900 counts
  // as 1900; E_INVALIDARG for fields that are no calendar time.
  static HRESULT getDateOf(const isotime& time, DATE* value);
  // A DATE as a vault time: within half a second of 0.0 the empty time;
  // false for a value that is no automation date.
  static bool timeOf(DATE date, isotime& time);

 private:
  DataObjects::ReplicationSatelliteDataObject& entry() { return record_.satellite; }
  static HRESULT getFlag(bool flag, VARIANT_BOOL* value) {
    return getValue(flag ? VARIANT_TRUE : VARIANT_FALSE, value);
  }
  // The put rule: S_FALSE for the same value; 0x80040046 where changes
  // are not allowed; else the value is taken.
  template <class Field, class Value>
  HRESULT change(Field& field, Value value) {
    if (field == static_cast<Field>(value)) return S_FALSE;
    if (!changeAllowed()) return refuseChange();
    field = static_cast<Field>(value);
    modified_ = true;
    return S_OK;
  }
  HRESULT changeTimeOfDay(isotime& field, DATE value);
  bool changeAllowed() { return onBaseVault_ || entry().allowSatelliteSettings == Yes; }
  HRESULT refuseChange();

  DIVA::DIVAReplicationGlobalConfigNto1 record_;
  bool onBaseVault_ = false;
  bool passiveBase_ = false;
  bool modified_ = false;
};

}  // namespace Tolvern
