/*
 * Gives runUpdate a callback that hands the user's held record to changeUser, with the session and
 * parent id it receives.
 */
#include "account_component/user.h"

#include "account_component/object_update.h"

namespace Tolvern {

HRESULT CUser::update(IDispatch* vaultInfo) {
  return runUpdate(vaultInfo, OTE_USER, 0, record_.id, kClass_CUser.prog_id,
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeUser(session, parentId, record_);
                   });
}

}  // namespace Tolvern
