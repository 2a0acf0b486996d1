#pragma once
// A vault's global replication configuration and the replication roles it
// plays, as the management protocol carries them. What the values do is
// the vault's business.

#include <cstdint>
#include <string>

#include "foundation/iso_time.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

struct DIVAReplicationGlobalConfigBase {
  // The defaults below; both passwords the stored form of the empty one.
  DIVAReplicationGlobalConfigBase();

  // The master switch of vaults before program version 7.
  bool replicationDisabled = false;
  std::string node1Address;
  std::uint16_t node1CommandPort = 2547;
  std::uint16_t node1DataPort = 12547;
  std::uint16_t node2CommandPort = 2547;
  std::uint16_t node2DataPort = 12547;
  std::string node1UserName;
  std::string node1Domain;
  // Stored form (PasswordEncryptor), never the plain text.
  std::string node1Password;
  bool useDataEncryption = true;
  bool disableThrottling = true;
  float throttleLimit = 10.0f;
  bool useThrottlingAllDay = false;
  isotime startThrottleTime;  // 08:00
  isotime endThrottleTime;    // 18:00
  // One bit per weekday.
  std::uint8_t throttleDays = 0x7F;
  bool warmReplication = true;
  std::string node2Address;
  bool node2Flag = true;
  std::string node2UserName;
  std::string node2Domain;
  std::string node2Password;
  std::string extraText;
  bool extraFlag1 = false;
  bool extraFlag2 = false;
  std::int32_t extraValue = 0;
  // Vaults of program version 7 and later.
  bool disableReplicationNto1 = false;
  bool disableReplication1to1 = false;
};

// Each 0 off, 1 on, 2 unconfigured.
struct DIVAReplicationRoles {
  std::int32_t activeRoleState = 0;
  std::int32_t passiveRoleState = 0;
  std::int32_t satelliteRoleState = 0;
  std::int32_t baseRoleState = 0;
};

namespace RPCXDR {

// A float as the word of its IEEE single-precision bit pattern.
struct FloatBits {
  static void put(XDRWriter& writer, float value);
  static void get(XDRReader& reader, float& value);
};

// The two split switches travel from this protocol version on.
constexpr std::uint32_t kSplitReplicationSwitchesVersion = 5723;

template <>
struct XdrFields<DIVAReplicationGlobalConfigBase> {
  static const auto& fields() {
    using R = DIVAReplicationGlobalConfigBase;
    static const auto table = std::make_tuple(
        field(&R::node1Address), field(&R::node1CommandPort), field(&R::node1DataPort), field(&R::node1UserName),
        field(&R::node1Domain), field(&R::node1Password), field(&R::useDataEncryption), field(&R::disableThrottling),
        Field<R, float, FloatBits>{&R::throttleLimit, 0, kEveryVersion, 0.0f}, field(&R::useThrottlingAllDay),
        field(&R::startThrottleTime), field(&R::endThrottleTime), field(&R::throttleDays),
        field(&R::warmReplication), field(&R::node2Address), field(&R::node2Flag), field(&R::node2UserName),
        field(&R::node2Domain), field(&R::node2Password), field(&R::node2CommandPort), field(&R::node2DataPort),
        field(&R::replicationDisabled), field(&R::extraText), field(&R::extraFlag1), field(&R::extraFlag2),
        field(&R::extraValue), field(&R::disableReplicationNto1, kSplitReplicationSwitchesVersion),
        field(&R::disableReplication1to1, kSplitReplicationSwitchesVersion));
    return table;
  }
};

template <>
struct XdrFields<DIVAReplicationRoles> {
  static const auto& fields() {
    using R = DIVAReplicationRoles;
    static const auto table = std::make_tuple(field(&R::activeRoleState), field(&R::passiveRoleState),
                                              field(&R::satelliteRoleState), field(&R::baseRoleState));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
