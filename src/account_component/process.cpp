/*
 * Turns a vault process record into the description, start time and status that clients read. The
 * operation texts come from an included table, and the description joins one of them with the
 * replication role and the task name.
 */
#include "account_component/process.h"

#include "account_component/error_model.h"
#include "vault_protocol/diva_procedures.h"

namespace Tolvern {
namespace {

struct DescriptionRow {
  std::uint32_t code;
  const char* text;
};

const DescriptionRow kDescriptions[] = {
#define PROCESS_DESCRIPTION(code, text) {code, text},
#include "account_component/process_descriptions.inc"
#undef PROCESS_DESCRIPTION
};

}  // namespace

std::string operationDescription(std::uint32_t operation) {
  std::string text;
  for (const DescriptionRow& row : kDescriptions)
    if (row.code == operation) text = row.text;
  return text;
}

std::string CProcess::description() const {
  std::string text = operationDescription(record_.operationCode);
  if (!record_.taskName.empty()) text += " - " + record_.taskName;
  return DIVA::getReplicationRoleName(static_cast<DIVA::DIVAProgramMiscCodes>(record_.miscCode)) + " " + text;
}

HRESULT CProcess::get_StartedAt(DATE* value) {
  if (!value) return E_POINTER;
  const HRESULT hr = getDate(record_.startedAt, value);
  // Just this code gets error information of its own; other results go back unchanged.
  if (hr == E_INVALIDARG)
    return reportFailure({hr, "The process's start time is no calendar time"}, kClass_CProcess.prog_id);
  return hr;
}

HRESULT CProcess::get_Status(ProcessStatus* value) {
  const std::uint32_t raw = record_.processStatus;
  // Zero is tested before the bit: raw 0 is Inactive, 1 is Running, and 2 or 3 is RequestPending.
  return getValue(raw == 0 ? Inactive : (raw & 2) ? RequestPending : Running, value);
}

}  // namespace Tolvern
