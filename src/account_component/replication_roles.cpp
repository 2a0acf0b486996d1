/*
 * Reads which replication roles a vault holds, turns them into replication types, and decides
 * whether an operating mode may be stored for an account or task. Roles come from one of two vault
 * calls chosen by version, and both end in the same DIVAReplicationRoles. Modes are kept in
 * property sets as decimal text, with a default mode for types that have none.
 * checkOperatingModeChange works out the mode each type would end up with and hands it to
 * checkType, while one VaultFacts shares the vault's answers between the types. Refusals leave as
 * ManagerException through refuse.
 */
#include "account_component/replication_roles.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "account_component/manager_exception.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {
namespace {

constexpr unsigned kTypeKey = 3;
constexpr unsigned kModeKey = 1;
// A set whose type is absent or unreadable counts as type 255; a mode of -1 sends operatingMode to
// the default mode.
constexpr std::int32_t kNoType = 255;
constexpr std::int32_t kNoMode = -1;

// A decimal property value; `missing` when absent or not a number.
std::int32_t property(const DIVA::DIVAPropertySet& set, unsigned key, std::int32_t missing) {
  const auto found = set.properties.find(key);
  if (found == set.properties.end()) return missing;
  const char* text = found->second.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so it is reset first. The
  // whole text must be a number: "12" gives 12, while "", "12x" and a value too large for long
  // give `missing`.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end || errno) return missing;
  return static_cast<std::int32_t>(value);
}

DIVA::DIVAPropertySet* setOfType(DIVA::DIVAPropertySets& sets, std::int32_t type) {
  for (DIVA::DIVAPropertySet& set : sets)
    if (property(set, kTypeKey, kNoType) == type) return &set;
  return nullptr;
}

[[noreturn]] void refuse(HRESULT code, const std::string& text) { throw ManagerException(text, code); }

const DIVA::DIVAVersion kModesFrom{6, 2, 0};
const DIVA::DIVAVersion kRolesCallFrom{7, 0, 0};
// Vaults before this one do not replicate (and refuse the replication calls).
const DIVA::DIVAVersion kReplicationFrom{5, 6, 0};

// Roles and the vault's own satellite entry, each read once and only when a check needs it.
class VaultFacts {
 public:
  explicit VaultFacts(DIVA::DIVAInterface::DIVAInterface2& session) : session_(session) {}
  const DIVA::DIVAReplicationRoles& roles() {
    if (!rolesRead_) {
      // The throw comes before rolesRead_ is set, so a failed read is not kept as an answer.
      if (!readReplicationRoles(session_, roles_)) refuse(kRolesUnreadable, "Failed to get vault replication role(s)");
      rolesRead_ = true;
    }
    return roles_;
  }
  const DataObjects::ReplicationSatelliteDataObject& satellite() {
    if (!satelliteRead_) {
      session_.getSatellite(0, satellite_);  // the result tells nothing the entry does not
      satelliteRead_ = true;
    }
    return satellite_.satellite;
  }

 private:
  DIVA::DIVAInterface::DIVAInterface2& session_;
  DIVA::DIVAReplicationRoles roles_;
  DIVA::DIVAReplicationGlobalConfigNto1 satellite_;
  bool rolesRead_ = false;
  bool satelliteRead_ = false;
};

// The tests run in order: version, active role, no role, passive role, satellite role. A plain
// return accepts the change, so a vault whose active role is On does not reach the passive or
// satellite tests.
void checkType(DIVA::DIVAInterface::DIVAInterface2& session, VaultFacts& facts, int objectType, std::int32_t mode,
               bool flag, std::int32_t type) {
  const DIVA::DIVAVersion version = session.getVersion();
  const std::string versionName = versionText(version);
  if (olderThan(version, kModesFrom)) {
    refuse(kModeNotSupported, VaultUtilities::formatMessage(
                                  "Operating mode is not supported for vaults with version %s", versionName.c_str()));
  }
  // Older versions were refused above, so this block applies to 6.2.0 exactly: it lets through
  // Default and PausedReplication, and those for tasks but not accounts. A 6.2.1 vault skips it.
  if (!newerThan(version, kModesFrom)) {
    if (mode != Default && mode != PausedReplication) {
      refuse(kModeNotSupported,
             VaultUtilities::formatMessage("%s Vault doesn't support operating mode: %d", versionName.c_str(), mode));
    }
    if (objectType == OTE_ACCOUNT) {
      refuse(kModeNotSupported,
             VaultUtilities::formatMessage("%s Vault doesn't support changing operating mode for account",
                                           versionName.c_str()));
    }
  }
  const DIVA::DIVAReplicationRoles& roles = facts.roles();
  if (roles.activeRoleState == On) {
    if (mode == RedirectedBackups && type == Replication_Active)
      refuse(kModeNotSupported, "[Bypass Satellite] mode is not supported in 1:1 replication");
    return;
  }
  // Unconfigured is not Off: a vault with status 4 or 5 passes this block and the role tests below
  // without a refusal.
  if (roles.activeRoleState == Off && roles.passiveRoleState == Off && roles.satelliteRoleState == Off) {
    if (roles.baseRoleState == Off) refuse(kModeNotSupported, "No operating mode changes allowed on this vault");
    return;
  }
  if (roles.passiveRoleState == On) {
    if (type == Replication_Passive) refuse(kPassiveVaultMode, "No operating mode changes allowed on passive vault");
    return;
  }
  if (roles.satelliteRoleState == On && type == Replication_Satellite_Vault) {
    const DataObjects::ReplicationSatelliteDataObject& satellite = facts.satellite();
    if (satellite.allowSatelliteSettings == No) refuse(kNoChangesOnVault, "No changes allowed on this vault");
    // Default passes under any backup option, and NormalReplication leaves the mode free. Under
    // another option RedirectedBackups needs the flag: with DontReplicate, RedirectedBackups and
    // flag false, the change is refused.
    const bool allowed =
        mode == Default || satellite.backupOption == NormalReplication || (mode == RedirectedBackups && flag);
    if (!allowed) refuse(kGlobalModeOverwrite, "Overwrite of global operating mode is not supported");
  }
}

}  // namespace

DIVA::DIVAReplicationRoles rolesOfStatus(long status) {
  DIVA::DIVAReplicationRoles roles;  // all Off
  switch (status) {
    case 0:
      roles.activeRoleState = On;
      break;
    case 1:
      roles.passiveRoleState = On;
      break;
    case 2:
      roles.baseRoleState = On;
      break;
    case 3:
      roles.satelliteRoleState = On;
      break;
    case 4:
    case 5:
      // Neither On nor Off, so replicationTypes gives no type for it, yet checkType does not treat
      // the vault as one without roles.
      roles.activeRoleState = Unconfigured;
      break;
    default:
      break;
  }
  return roles;
}

bool readReplicationRoles(DIVA::DIVAInterface::DIVAInterface2& session, DIVA::DIVAReplicationRoles& roles) {
  // Cleared first, so the caller sees all roles Off on a false return and on a vault too old to
  // replicate, which counts as a successful read.
  roles = DIVA::DIVAReplicationRoles();
  if (olderThan(session.getVersion(), kReplicationFrom)) return true;
  if (atLeast(session.getVersion(), kRolesCallFrom)) {
    // Read into a local, so whatever a failed call leaves behind does not reach the caller.
    DIVA::DIVAReplicationRoles read;
    if (session.getReplicationRoles(read) < 0) return false;
    roles = read;
    return true;
  }
  const long status = session.getReplicationStatus();
  if (status < 0) return false;
  roles = rolesOfStatus(status);
  return true;
}

std::vector<VaultReplicationType> replicationTypes(const DIVA::DIVAReplicationRoles& roles) {
  std::vector<VaultReplicationType> types;
  // The two pairs are tested separately, so a vault can have two types: active and satellite both
  // On give Replication_Active, then Replication_Satellite_Vault.
  if (roles.activeRoleState == On) {
    types.push_back(Replication_Active);
  } else if (roles.passiveRoleState == On) {
    types.push_back(Replication_Passive);
  }
  if (roles.baseRoleState == On) {
    types.push_back(Replication_Base_Vault);
  } else if (roles.satelliteRoleState == On) {
    types.push_back(Replication_Satellite_Vault);
  }
  return types;
}

std::vector<VaultReplicationType> replicationTypes(DIVA::DIVAInterface::DIVAInterface2& session) {
  DIVA::DIVAReplicationRoles roles;
  readReplicationRoles(session, roles);  // a failed read leaves every role Off: no types
  return replicationTypes(roles);
}

void requireBaseVault(DIVA::DIVAInterface::DIVAInterface2& session) {
  DIVA::DIVAReplicationRoles roles;
  if (!readReplicationRoles(session, roles)) refuse(kRolesUnreadable, "Failed to get vault replication role(s)");
  // A vault before 5.6.0 ends here, not at the unreadable error, because its read succeeds with
  // all roles Off.
  if (roles.baseRoleState != On) refuse(kBaseVaultRequired, "BAV is required for this operation");
}

std::int32_t operatingMode(const DIVA::DIVAPropertySets& sets, std::uint32_t defaultMode, std::int32_t type) {
  for (const DIVA::DIVAPropertySet& set : sets) {
    if (property(set, kTypeKey, kNoType) != type) continue;
    // The first set of the type settles the answer. If its mode is unreadable the default is used,
    // and later sets of the same type are not looked at.
    const std::int32_t mode = property(set, kModeKey, kNoMode);
    return mode == kNoMode ? static_cast<std::int32_t>(defaultMode) : mode;
  }
  return static_cast<std::int32_t>(defaultMode);
}

void setOperatingMode(DIVA::DIVAPropertySets& sets, std::uint32_t& defaultMode, std::int32_t type, std::int32_t mode) {
  DIVA::DIVAPropertySet* set = setOfType(sets, type);
  if (!set) {
    sets.emplace_back();
    // The pointer is taken after the new set is in place, and the type is written at once so that
    // later searches find the set.
    set = &sets.back();
    set->properties[kTypeKey] = std::to_string(type);
  }
  set->properties[kModeKey] = std::to_string(mode);
  // Types without a mode of their own follow this default, so a base-vault change to mode 2 makes
  // them read as 2 as well.
  if (type == Replication_Base_Vault) defaultMode = static_cast<std::uint32_t>(mode);
}

// Compares the modes as operatingMode resolves them, not the stored sets: no set with default 1
// equals an explicit "1", so that is no difference.
bool operatingModesDiffer(const DIVA::DIVAPropertySets& changed, std::uint32_t changedDefault,
                          const DIVA::DIVAPropertySets& stored, std::uint32_t storedDefault,
                          const std::vector<VaultReplicationType>& types) {
  for (VaultReplicationType type : types) {
    if (operatingMode(changed, changedDefault, type) != operatingMode(stored, storedDefault, type)) return true;
  }
  return false;
}

void checkOperatingModeChange(DIVA::DIVAInterface::DIVAInterface2& session, int objectType,
                              const DIVA::DIVAPropertySets& sets, std::uint32_t defaultMode, bool flag,
                              const std::vector<VaultReplicationType>& types) {
  // One object for the whole loop: two types cost one read of the roles. With no types, nothing is
  // asked of the vault and nothing is refused.
  VaultFacts facts(session);
  for (VaultReplicationType type : types) {
    if (objectType != OTE_TASK && objectType != OTE_ACCOUNT) {
      refuse(kModeNotSupported,
             VaultUtilities::formatMessage("Operating mode is not supported for object: %d", objectType));
    }
    // Accounts have no flag of their own: it counts as set.
    checkType(session, facts, objectType, operatingMode(sets, defaultMode, type),
              objectType == OTE_ACCOUNT ? true : flag, type);
  }
}

}  // namespace Tolvern
