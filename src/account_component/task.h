#pragma once
// CTask: one backup task of a computer and the vault's replication types
// (given by the list or lookup that made it). The secondary group, archive
// path and operating modes change in the object; update sends them.
// CTaskPath: one storage path of a task.

#include <string>
#include <vector>

#include "account_component/data_object_text.h"
#include "account_component/operating_mode_property.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/computer_records.h"

namespace Tolvern {

class CTask : public CTaskSurface {
 public:
  explicit CTask(platform::ModuleCount* module = nullptr) : CTaskSurface(module) {}

  TOLVERN_TEXT_GETTER(Name, record_.name)
  // The pool files lie with the vault; their path is never shown.
  HRESULT get_PoolFilesPath(BSTR* value) override { return getText(std::string(), value); }
  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  HRESULT get_IsActive(VARIANT_BOOL* value) override { return getActive(record_.status, value); }
  HRESULT get_PoolVersion(POOL_VERSION_ENUM* value) override { return getValue(record_.poolVersion, value); }
  HRESULT get_PhysicalPoolSize(LONGLONG* value) override {
    return getValue(record_.physicalPoolSize.GetInt64(), value);
  }
  HRESULT get_UsedPoolSize(LONGLONG* value) override { return getValue(record_.usedPoolSize.GetInt64(), value); }
  TOLVERN_TEXT_PROPERTY(SecondaryGroup, record_.secondaryGroup)
  TOLVERN_TEXT_PROPERTY(ArchivePath, record_.archivePath)
  TOLVERN_TEXT_GETTER(RaidPath, record_.raidPath)
  TOLVERN_TEXT_GETTER(WorkPath, record_.workPath)
  HRESULT update(IDispatch* vaultInfo) override;
  HRESULT get_OperatingMode(OperatingModeType* value) override { return modes().getOnly(value); }
  HRESULT put_OperatingMode(OperatingModeType value) override { return modes().setOnly(value); }
  TOLVERN_TEXT_GETTER(GUID, record_.guid)
  HRESULT get_Status(WorkingStatus* value) override { return getValue(record_.status, value); }
  HRESULT get_ComputerId(ULONG* value) override { return getValue(record_.computerId, value); }
  HRESULT getOperatingMode(VaultReplicationType replMode, OperatingModeType* opMode) override {
    return modes().get(replMode, opMode);
  }
  HRESULT setOperatingMode(VaultReplicationType replMode, OperatingModeType opMode) override {
    return modes().set(replMode, opMode);
  }

  void fill(const DIVA::DIVAComputerTask& record, const std::vector<VaultReplicationType>& types) {
    record_ = record;
    types_ = types;
  }
  const DIVA::DIVAComputerTask& record() const { return record_; }
  const std::vector<VaultReplicationType>& replicationTypes() const { return types_; }

 private:
  OperatingModeProperty modes() {
    return OperatingModeProperty{types_, record_.propertySets, record_.operatingMode, "task", kClass_CTask.prog_id};
  }

  DIVA::DIVAComputerTask record_;
  std::vector<VaultReplicationType> types_;
};

class CTaskPath : public CTaskPathSurface {
 public:
  explicit CTaskPath(platform::ModuleCount* module = nullptr) : CTaskPathSurface(module) {}

  TOLVERN_TEXT_GETTER(Path, path_)
  void fill(const std::string& path) { path_ = path; }

 private:
  std::string path_;
};

}  // namespace Tolvern
