/*
 * Opens a session from vaultInfo and saves the held fields through it, inside runGuarded; a null
 * vaultInfo is refused first.
 */
#include "account_component/storage_location.h"

#include "account_component/error_model.h"
#include "account_component/vault_session.h"

namespace Tolvern {

HRESULT CStorageLocation::update(IDispatch* vaultInfo) {
  if (!vaultInfo) return pointerFailure();
  return runGuarded(
      [&] {
        auto session = openSession(vaultInfo);
        saveLocation(*session, fields_);
      },
      nullptr, kClass_CStorageLocation.prog_id);
}

}  // namespace Tolvern
