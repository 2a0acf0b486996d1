#pragma once
// The vault's replication roles and types, the operating modes that
// account and task records keep per replication type, and the checks an
// operating-mode change must pass before an account or task is updated.

#include <cstdint>
#include <vector>

#include "account_component/tolvern_types.h"
#include "vault_protocol/account_records.h"
#include "vault_protocol/replication_config.h"

namespace DIVA {
namespace DIVAInterface {
class DIVAInterface2;
}
}  // namespace DIVA

namespace Tolvern {

constexpr HRESULT kRolesUnreadable = static_cast<HRESULT>(0x8004005Au);
constexpr HRESULT kBaseVaultRequired = static_cast<HRESULT>(0x80040038u);
constexpr HRESULT kModeNotSupported = static_cast<HRESULT>(0x80040042u);
constexpr HRESULT kPassiveVaultMode = static_cast<HRESULT>(0x80040043u);
constexpr HRESULT kNoChangesOnVault = static_cast<HRESULT>(0x80040044u);
constexpr HRESULT kGlobalModeOverwrite = static_cast<HRESULT>(0x80040045u);

// The roles of the session's vault: from getReplicationRoles on vaults
// 7.0.0 or later, else mapped from getReplicationStatus; all Off on vaults
// before 5.6.0, which do not replicate. False (all roles Off) when the
// vault answered a negative result.
bool readReplicationRoles(DIVA::DIVAInterface::DIVAInterface2& session, DIVA::DIVAReplicationRoles& roles);
// A replication status code as roles: 0 active, 1 passive, 2 base, 3
// satellite On; 4 and 5 active Unconfigured; anything else all Off.
DIVA::DIVAReplicationRoles rolesOfStatus(long status);

// Active or else passive when On; then base or else satellite when On.
std::vector<VaultReplicationType> replicationTypes(const DIVA::DIVAReplicationRoles& roles);
// The same from the vault's roles; a failed read gives no types.
std::vector<VaultReplicationType> replicationTypes(DIVA::DIVAInterface::DIVAInterface2& session);

// ManagerException 0x8004005A when the roles cannot be read, 0x80040038
// "BAV is required for this operation" unless the base role is On.
void requireBaseVault(DIVA::DIVAInterface::DIVAInterface2& session);

// Operating modes on a record: per replication type a property set (key 3
// the type, missing 255; key 1 the mode, missing -1), and a default mode.
// The mode of the first set of type `type` unless it has none (-1);
// else the default mode.
std::int32_t operatingMode(const DIVA::DIVAPropertySets& sets, std::uint32_t defaultMode, std::int32_t type);
// Writes key 1 of the type's set (made when missing); the base-vault type
// also sets the default mode.
void setOperatingMode(DIVA::DIVAPropertySets& sets, std::uint32_t& defaultMode, std::int32_t type, std::int32_t mode);
// Whether the two records' modes differ for one of `types`.
bool operatingModesDiffer(const DIVA::DIVAPropertySets& changed, std::uint32_t changedDefault,
                          const DIVA::DIVAPropertySets& stored, std::uint32_t storedDefault,
                          const std::vector<VaultReplicationType>& types);

// The checks an operating-mode change of an account (OTE_ACCOUNT) or task
// (OTE_TASK) record must pass on the session's vault, for each of `types`
// in order; the first failure raises its ManagerException (0x80040042 to
// 0x80040045, 0x8004005A when the roles cannot be read).
void checkOperatingModeChange(DIVA::DIVAInterface::DIVAInterface2& session, int objectType,
                              const DIVA::DIVAPropertySets& sets, std::uint32_t defaultMode, bool flag,
                              const std::vector<VaultReplicationType>& types);

}  // namespace Tolvern
