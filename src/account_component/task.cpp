/*
 * Sends the task's held record through runUpdate, whose callback passes the session and parent id
 * on to changeTask.
 */
#include "account_component/task.h"

#include "account_component/object_update.h"

namespace Tolvern {

HRESULT CTask::update(IDispatch* vaultInfo) {
  return runUpdate(vaultInfo, OTE_TASK, 0, record_.id, kClass_CTask.prog_id,
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeTask(session, parentId, record_);
                   });
}

}  // namespace Tolvern
