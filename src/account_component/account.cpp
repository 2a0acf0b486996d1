#include "account_component/account.h"

#include <algorithm>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "account_component/object_update.h"
#include "account_component/replication_roles.h"
#include "account_component/vault_session.h"

namespace Tolvern {
namespace {

const char* source() { return kClass_CAccount.prog_id; }

}  // namespace

bool CAccount::listed(VaultReplicationType type) const {
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

HRESULT CAccount::update(IDispatch* vaultInfo) {
  return runUpdate(vaultInfo, OTE_ACCOUNT, 0, record_.id, source(),
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeAccount(session, parentId, record_);
                   });
}

HRESULT CAccount::getOperatingMode(VaultReplicationType replMode, OperatingModeType* opMode) {
  if (!opMode) return pointerFailure();
  return runGuarded(
      [&] {
        if (!listed(replMode)) throw ManagerException("Invalid Replication Mode", kBadModeRead);
        *opMode = static_cast<OperatingModeType>(operatingMode(record_.propertySets, record_.operatingMode, replMode));
      },
      nullptr, source());
}

HRESULT CAccount::setOperatingMode(VaultReplicationType replMode, OperatingModeType opMode) {
  return runGuarded(
      [&] {
        if (!listed(replMode)) throw ManagerException("Invalid Replication Mode", kBadModeWrite);
        Tolvern::setOperatingMode(record_.propertySets, record_.operatingMode, replMode, opMode);
      },
      nullptr, source());
}

HRESULT CAccount::get_OperatingMode(OperatingModeType* value) {
  if (!value) return pointerFailure();
  if (types_.size() != 1) {
    return reportFailure({kBadModeRead, "Invalid property operation on account"}, source());
  }
  return getOperatingMode(types_.front(), value);
}

HRESULT CAccount::put_OperatingMode(OperatingModeType value) {
  if (types_.size() != 1) {
    return reportFailure({kBadModeWrite, "Invalid property operation on account"}, source());
  }
  return setOperatingMode(types_.front(), value);
}

HRESULT CAccount::init(IDispatch* vaultInfo) {
  if (!vaultInfo) return pointerFailure();
  return runGuarded(
      [&] {
        auto session = openSession(vaultInfo);
        types_.clear();
        types_ = Tolvern::replicationTypes(*session);
      },
      nullptr, source());
}

}  // namespace Tolvern
