#pragma once
// The operating-mode properties that accounts and tasks share: the mode of
// a record for one of the vault's replication types, read or set in the
// object only (update sends it).

#include <cstdint>
#include <vector>

#include "account_component/tolvern_types.h"
#include "vault_protocol/account_records.h"

namespace Tolvern {

constexpr HRESULT kBadModeRead = static_cast<HRESULT>(0x8004005Eu);
constexpr HRESULT kBadModeWrite = static_cast<HRESULT>(0x8004005Fu);

// A record's modes (its property sets and default mode) with the vault's
// replication types; `object` ("account", "task") names it in the texts and
// `source` is the error information's source.
struct OperatingModeProperty {
  const std::vector<VaultReplicationType>& types;
  DIVA::DIVAPropertySets& sets;
  std::uint32_t& defaultMode;
  const char* object;
  const char* source;

  // "Invalid Replication Mode" (0x8004005E / 0x8004005F) for a type not listed.
  HRESULT get(VaultReplicationType type, OperatingModeType* mode) const;
  HRESULT set(VaultReplicationType type, OperatingModeType mode) const;
  // For the only listed type; "Invalid property operation on <object>"
  // unless exactly one is listed.
  HRESULT getOnly(OperatingModeType* mode) const;
  HRESULT setOnly(OperatingModeType mode) const;
};

}  // namespace Tolvern
