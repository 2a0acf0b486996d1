/*
 * Exposes a safeset record to callers and sends it to the vault on update. The getters read
 * record_ directly, two of them by picking bits out of its peripheral word. put_RetentionOption
 * changes the held record alone; the vault learns of it when update runs.
 */
#include "account_component/safeset.h"

#include "account_component/object_update.h"

namespace Tolvern {

HRESULT CSafeset::get_FileName(BSTR* value) { return getText(record_.FileName.GetPath(), value); }

HRESULT CSafeset::get_RetentionOption(NuvRetentionOpt* value) {
  if (!value) return E_POINTER;
  const DIVA::DIVARetentionOption& held = record_.RetentionOption;
  // Copied field by field because the two structs differ in signedness; a -1 put in is held as
  // 4294967295 and reads back as -1.
  value->on_generation = static_cast<LONG>(held.on_generation);
  value->on_retention = static_cast<LONG>(held.on_retention);
  value->nr_generation = static_cast<LONG>(held.nr_generation);
  value->nr_retention = static_cast<LONG>(held.nr_retention);
  value->of_retention = static_cast<LONG>(held.of_retention);
  return S_OK;
}

HRESULT CSafeset::put_RetentionOption(NuvRetentionOpt value) {
  DIVA::DIVARetentionOption& held = record_.RetentionOption;
  held.on_generation = static_cast<std::uint32_t>(value.on_generation);
  held.on_retention = static_cast<std::uint32_t>(value.on_retention);
  held.nr_generation = static_cast<std::uint32_t>(value.nr_generation);
  held.nr_retention = static_cast<std::uint32_t>(value.nr_retention);
  held.of_retention = static_cast<std::uint32_t>(value.of_retention);
  return S_OK;
}

HRESULT CSafeset::get_IsOnline(VARIANT_BOOL* value) {
  // Masked to one byte so that bit 24 does not disturb the test: 0x01010000 shifts to 0x101 and
  // masks to 1, online. 0x00020000 gives 2, not online.
  return getValue(((record_.Peripheral >> 16) & 0xFF) == 1 ? VARIANT_TRUE : VARIANT_FALSE, value);
}

HRESULT CSafeset::get_IsReplicated(VARIANT_BOOL* value) {
  return getValue((record_.Peripheral & 0x01000000u) ? VARIANT_TRUE : VARIANT_FALSE, value);
}

HRESULT CSafeset::update(IDispatch* vaultInfo, ULONG parentId) {
  // No change flag is kept, so an update without a prior put also goes to runUpdate.
  return runUpdate(vaultInfo, OTE_SAFESET, parentId, record_.SynchNum, kClass_CSafeset.prog_id,
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned taskId) {
                     changeSafeset(session, taskId, record_);
                   });
}

}  // namespace Tolvern
