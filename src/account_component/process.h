#pragma once
// CProcess: one running vault process with its progress, as the process
// list shows it (read-only).

#include <string>

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/process_records.h"

namespace Tolvern {

// The text of an operation code: the last row of the description table
// with that code; "" for a code without a row.
std::string operationDescription(std::uint32_t operation);

class CProcess : public CProcessSurface {
 public:
  explicit CProcess(platform::ModuleCount* module = nullptr) : CProcessSurface(module) {}

  // "<role> <operation>[ - <task>]"; the role is empty for misc code 0.
  HRESULT get_Description(BSTR* value) override { return getText(description(), value); }
  HRESULT get_ProcessId(ULONG* value) override { return getValue(record_.processId, value); }
  HRESULT get_ThreadId(ULONG* value) override { return getValue(record_.threadId, value); }
  TOLVERN_TEXT_GETTER(SessionGUID, record_.sessionGuid)
  TOLVERN_TEXT_GETTER(TaskName, record_.taskName)
  HRESULT get_taskId(ULONG* value) override { return getValue(record_.taskId, value); }
  HRESULT get_StartedAt(DATE* value) override;
  TOLVERN_TEXT_GETTER(StatusMessage, record_.progress.statusMessage)
  HRESULT get_TotalBytes(LONGLONG* value) override { return getValue(record_.progress.totalBytes.GetInt64(), value); }
  HRESULT get_TotalFiles(ULONG* value) override { return getValue(record_.progress.totalFiles, value); }
  HRESULT get_SafesetBytes(LONGLONG* value) override {
    return getValue(record_.progress.safesetBytes.GetInt64(), value);
  }
  HRESULT get_Operation(OperationCode* value) override { return getValue(record_.operationCode, value); }
  // Inactive for a raw status 0, RequestPending when its bit 1 is set, else Running.
  HRESULT get_Status(ProcessStatus* value) override;
  HRESULT get_MiscCode(ProcessMiscCode* value) override { return getValue(record_.miscCode, value); }

  void fill(const DIVA::DIVAProcessProgressInfo& record) { record_ = record; }
  std::string description() const;

 private:
  DIVA::DIVAProcessProgressInfo record_;
};

}  // namespace Tolvern
