/*
 * Passes a location's record and code text to the shared runUpdate, with changeLocation as the
 * step that applies them.
 */
#include "account_component/location.h"

#include "account_component/object_update.h"

namespace Tolvern {

HRESULT CLocation::update(IDispatch* vaultInfo, VARIANT_BOOL isBillingCodeChanged) {
  // Stored before runUpdate because the lambda reads the member, not the argument.
  codeChanged_ = isBillingCodeChanged == VARIANT_TRUE;
  return runUpdate(vaultInfo, OTE_LOCATION, record_.customerId, record_.id, kClass_CLocation.prog_id,
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeLocation(session, parentId, record_, code_, codeChanged_);
                   });
}

}  // namespace Tolvern
