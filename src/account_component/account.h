#pragma once
// CAccount: one vault account and the vault's replication types (filled by
// init or by the manager; empty in a new object, when every operating-mode
// access fails). Names hold 1 to 40 UTF-16 units.

#include <vector>

#include "account_component/data_object_text.h"
#include "account_component/operating_mode_property.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/account_records.h"

namespace Tolvern {

class CAccount : public CAccountSurface {
 public:
  explicit CAccount(platform::ModuleCount* module = nullptr) : CAccountSurface(module) {}

  HRESULT get_Name(BSTR* value) override { return getText(record_.name, value); }
  HRESULT put_Name(BSTR value) override { return putText(record_.name, value, 1, 40, kEmptyName, kLongName); }
  TOLVERN_TEXT_PROPERTY(Description, record_.description)
  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  TOLVERN_TEXT_PROPERTY(SecondaryGroup, record_.secondaryGroup)
  TOLVERN_TEXT_PROPERTY(ArchivePath, record_.archivePath)
  TOLVERN_TEXT_GETTER(RaidPath, record_.raidPath)
  TOLVERN_TEXT_GETTER(WorkPath, record_.workPath)
  HRESULT update(IDispatch* vaultInfo) override;
  // The mode for the only replication type of the list.
  HRESULT get_OperatingMode(OperatingModeType* value) override;
  HRESULT put_OperatingMode(OperatingModeType value) override;
  HRESULT get_LocationId(ULONG* value) override { return getValue(record_.locationId, value); }
  HRESULT get_IsActive(VARIANT_BOOL* value) override { return getActive(record_.active, value); }
  HRESULT getOperatingMode(VaultReplicationType replMode, OperatingModeType* opMode) override;
  // Stored unchecked (update checks it); the base-vault type also sets the default mode.
  HRESULT setOperatingMode(VaultReplicationType replMode, OperatingModeType opMode) override;
  // Replaces the replication types with the vault's.
  HRESULT init(IDispatch* vaultInfo) override;

  // Filled from the vault: the record and the vault's types.
  void fill(const DIVA::DIVAAccount& record, const std::vector<VaultReplicationType>& types) {
    record_ = record;
    types_ = types;
  }
  const DIVA::DIVAAccount& record() const { return record_; }
  const std::vector<VaultReplicationType>& replicationTypes() const { return types_; }

  static constexpr HRESULT kLongName = static_cast<HRESULT>(0x80040025u);
  static constexpr HRESULT kEmptyName = static_cast<HRESULT>(0x80040026u);

 private:
  OperatingModeProperty modes();

  DIVA::DIVAAccount record_;
  std::vector<VaultReplicationType> types_;
};

}  // namespace Tolvern
