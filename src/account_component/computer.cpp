/*
 * Sends the held computer record to the vault: runUpdate receives its id and a callback that hands
 * the record to changeComputer.
 */
#include "account_component/computer.h"

#include "account_component/object_update.h"

namespace Tolvern {

HRESULT CComputer::update(IDispatch* vaultInfo) {
  return runUpdate(vaultInfo, OTE_COMPUTER, 0, record_.id, kClass_CComputer.prog_id,
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeComputer(session, parentId, record_);
                   });
}

}  // namespace Tolvern
