/*
 * Sends the held customer record to the vault: runUpdate receives its id and a callback that hands
 * the record to changeCustomer.
 */
#include "account_component/customer.h"

#include "account_component/object_update.h"

namespace Tolvern {

HRESULT CCustomer::update(IDispatch* vaultInfo) {
  return runUpdate(vaultInfo, OTE_CUSTOMER, 0, record_.id, kClass_CCustomer.prog_id,
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeCustomer(session, parentId, record_);
                   });
}

}  // namespace Tolvern
