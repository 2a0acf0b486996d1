#pragma once
// CSafeset: one safeset of a task. Only the retention option changes;
// update sends it with the task id the caller gives.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/safeset_records.h"

namespace Tolvern {

class CSafeset : public CSafesetSurface {
 public:
  explicit CSafeset(platform::ModuleCount* module = nullptr) : CSafesetSurface(module) {}

  HRESULT get_synchNum(ULONG* value) override { return getValue(record_.SynchNum, value); }
  HRESULT get_BackupTime(DATE* value) override { return getDate(record_.BackupTime, value); }
  HRESULT get_IsActive(VARIANT_BOOL* value) override { return getActive(record_.state, value); }
  HRESULT get_StorageBytes(LONGLONG* value) override { return getValue(record_.StorageBytes.GetInt64(), value); }
  HRESULT get_Peripheral(ULONG* value) override { return getValue(record_.Peripheral, value); }
  HRESULT get_SynchCmp(ULONG* value) override { return getValue(record_.SynchCmp, value); }
  HRESULT get_SerialNumber(ULONG* value) override { return getValue(record_.SerialNumber, value); }
  HRESULT get_OriginalBytes(LONGLONG* value) override { return getValue(record_.OriginalBytes.GetInt64(), value); }
  HRESULT get_TotalComprBytes(LONGLONG* value) override { return getValue(record_.TotalComprBytes.GetInt64(), value); }
  HRESULT get_DeltaComprBytes(LONGLONG* value) override { return getValue(record_.DeltaComprBytes.GetInt64(), value); }
  HRESULT get_FileName(BSTR* value) override;
  HRESULT get_RetentionOption(NuvRetentionOpt* value) override;
  // Stored as given; the vault judges it at update.
  HRESULT put_RetentionOption(NuvRetentionOpt value) override;
  // Bits 16-23 of the peripheral word equal to 1.
  HRESULT get_IsOnline(VARIANT_BOOL* value) override;
  // Bit 24 of the peripheral word.
  HRESULT get_IsReplicated(VARIANT_BOOL* value) override;
  HRESULT get_IsEmbeddedOptimizedIndex(VARIANT_BOOL* value) override {
    return getValue(record_.IsEmbeddedOptimizedIndex ? VARIANT_TRUE : VARIANT_FALSE, value);
  }
  // `parentId` is the task id the vault gets, taken as given.
  HRESULT update(IDispatch* vaultInfo, ULONG parentId) override;

  void fill(const DIVA::DIVATaskSafeset& record) { record_ = record; }
  const DIVA::DIVATaskSafeset& record() const { return record_; }

 private:
  DIVA::DIVATaskSafeset record_;
};

}  // namespace Tolvern
