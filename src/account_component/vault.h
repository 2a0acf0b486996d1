#pragma once
// CVault: one vault entry and its four replication role states (active,
// passive, satellite, base), read-only.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/replication_config.h"
#include "vault_protocol/vault_records.h"

namespace Tolvern {

class CVault : public CVaultSurface {
 public:
  explicit CVault(platform::ModuleCount* module = nullptr) : CVaultSurface(module) {}

  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  TOLVERN_TEXT_GETTER(HostName, record_.hostName)
  TOLVERN_TEXT_GETTER(Domain, record_.domain)
  TOLVERN_TEXT_GETTER(NetworkAddress, record_.networkAddress)
  TOLVERN_TEXT_GETTER(Description, record_.description)
  // The record's yyyymmdd and hhmmss numbers as a DATE; 0x80040058 for a
  // date 0 or numbers that are no calendar date and time.
  HRESULT get_CreationDate(DATE* value) override;
  TOLVERN_TEXT_GETTER(GUID, record_.guid)
  // Base On: Unknown while active or passive is not Off, else Base_Vault;
  // then active (On: Active, Unconfigured: 1To1_Unconfig), passive (On:
  // Passive, Unconfigured: 1To1_Not_Coupled_Yet), satellite; else None.
  HRESULT get_ReplicationType(VaultReplicationType* value) override;
  HRESULT get_ActiveRoleState(RoleState* value) override { return getValue(roles_.activeRoleState, value); }
  HRESULT get_PassiveRoleState(RoleState* value) override { return getValue(roles_.passiveRoleState, value); }
  HRESULT get_SatelliteRoleState(RoleState* value) override { return getValue(roles_.satelliteRoleState, value); }
  HRESULT get_BaseRoleState(RoleState* value) override { return getValue(roles_.baseRoleState, value); }

  void fill(const DIVA::DIVAVault& record, const DIVA::DIVAReplicationRoles& roles) {
    record_ = record;
    roles_ = roles;
  }

  static constexpr HRESULT kNoDate = static_cast<HRESULT>(0x80040058u);

 private:
  DIVA::DIVAVault record_;
  DIVA::DIVAReplicationRoles roles_;
};

}  // namespace Tolvern
