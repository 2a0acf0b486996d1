/*
 * Reads and changes one account's operating modes, updates the account in the vault and loads the
 * vault's replication types. The four mode accessors go through the property object that modes()
 * builds over the types and the record. They therefore depend on init or fill having supplied the
 * types, and a changed mode reaches the vault only with update.
 */
#include "account_component/account.h"

#include "account_component/error_model.h"
#include "account_component/object_update.h"
#include "account_component/replication_roles.h"
#include "account_component/vault_session.h"

namespace Tolvern {
namespace {

const char* source() { return kClass_CAccount.prog_id; }

}  // namespace

HRESULT CAccount::update(IDispatch* vaultInfo) {
  return runUpdate(vaultInfo, OTE_ACCOUNT, 0, record_.id, source(),
                   [this](DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId) {
                     changeAccount(session, parentId, record_);
                   });
}

OperatingModeProperty CAccount::modes() {
  return OperatingModeProperty{types_, record_.propertySets, record_.operatingMode, "account", source()};
}

HRESULT CAccount::getOperatingMode(VaultReplicationType replMode, OperatingModeType* opMode) {
  return modes().get(replMode, opMode);
}

HRESULT CAccount::setOperatingMode(VaultReplicationType replMode, OperatingModeType opMode) {
  return modes().set(replMode, opMode);
}

HRESULT CAccount::get_OperatingMode(OperatingModeType* value) { return modes().getOnly(value); }

HRESULT CAccount::put_OperatingMode(OperatingModeType value) { return modes().setOnly(value); }

HRESULT CAccount::init(IDispatch* vaultInfo) {
  if (!vaultInfo) return pointerFailure();
  return runGuarded(
      [&] {
        auto session = openSession(vaultInfo);
        // Cleared only once the session is open; if fetching then throws, the list stays empty
        // instead of keeping the former types.
        types_.clear();
        types_ = Tolvern::replicationTypes(*session);
      },
      nullptr, source());
}

}  // namespace Tolvern
