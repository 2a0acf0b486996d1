#pragma once
// How satellites, a satellite's replication configuration, satellite
// reports and their difference-report requests, difference-report lines,
// satellite commands and another vault's system information travel in the
// management protocol.

#include <cstdint>
#include <string>
#include <vector>

#include "database/replication_satellite_data_object.h"
#include "vault_protocol/connect_records.h"
#include "vault_protocol/remote_satellite_cmd.h"
#include "vault_protocol/replication_config.h"
#include "vault_protocol/replication_records.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// The replication configuration of one satellite.
struct DIVAReplicationGlobalConfigNto1 : DIVAReplicationGlobalConfigBase {
  DataObjects::ReplicationSatelliteDataObject satellite{0, 0, 0};
  // Set by the vault; while false the satellite's own configuration may not be changed locally.
  bool changesAllowed = false;
  std::string bavGuid;  // the satellite's base vault
};

// The parameters of a satellite replication report; their meaning is the vault's.
struct DIVAReplicationReport {
  std::int32_t reportValue1 = 0;
  std::string reportText1;
  std::string reportText2;
  std::int32_t reportValue2 = 0;
  std::int32_t reportValue3 = 0;
  bool reportFlag = false;
};

struct DIVASatDiffReportRequest {
  std::int32_t requestNumber = 0;
  std::string requestText;
};

// One line of the difference report.
struct CommonObjectState {
  std::string object;
  std::string state;
};

// Another vault's system information as the connected vault relays it: the
// reply's result, then DIVASystemInfo's fields, then a flag.
struct DIVARemoteSystemInfo {
  std::int32_t status = -1;
  std::string text1;
  std::uint32_t number1 = 0;
  std::string text2;
  std::uint16_t pairHigh = 0;
  std::uint16_t pairLow = 0;
  std::string text3;
  std::string text4;
  std::uint16_t major = 0;  // that vault's program version
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint8_t byte1 = 0;
  std::uint32_t number2 = 0;
  std::uint32_t number3 = 0;
  std::uint8_t byte2 = 0;
  bool remoteFlag = false;
};

namespace RPCXDR {

// Satellite fields that later protocol versions added.
constexpr std::uint32_t kSatelliteQuotaVersion = 5601;
constexpr std::uint32_t kSatelliteSettingsVersion = 5706;
constexpr std::uint32_t kSatelliteModeVersion = 5707;
constexpr std::uint32_t kBaseVaultGuidVersion = 5714;

// An enumeration over a signed 32-bit word.
template <class Enum>
struct EnumWord {
  static void put(XDRWriter& writer, Enum value) { encode(writer, static_cast<std::int32_t>(value)); }
  static void get(XDRReader& reader, Enum& value) {
    std::int32_t word = 0;
    decode(reader, word);
    value = static_cast<Enum>(word);
  }
};

template <>
struct XdrFields<DataObjects::ReplicationSatelliteDataObject> {
  static const auto& fields() {
    using R = DataObjects::ReplicationSatelliteDataObject;
    static const auto table = std::make_tuple(
        field(&R::id), field(&R::customerId), field(&R::hostnames), field(&R::udtPort), field(&R::otrk),
        field(&R::otrkExpiry), field(&R::svRequest), field(&R::lastHeartbeat), field(&R::heartbeatInterval),
        field(&R::backupOption), field(&R::safesetPolicy), field(&R::retentionDays), field(&R::retentionCopies),
        field(&R::dateInstalled), field(&R::dateUpgraded), field(&R::disableReplication), field(&R::encryptionType),
        field(&R::retryCount), field(&R::retryTimeoutMin), field(&R::transferProtocol),
        field(&R::allowSatelliteSettings, kSatelliteSettingsVersion, kEveryVersion, 0),
        Field<R, R::SatelliteMode, EnumWord<R::SatelliteMode>>{&R::satelliteMode, kSatelliteModeVersion, kEveryVersion,
                                                               R::Regular},
        field(&R::storageQuota, kSatelliteQuotaVersion, kEveryVersion, -1), field(&R::vaultGuid),
        field(&R::replicationPackageId));
    return table;
  }
};

template <>
struct XdrFields<DIVAReplicationReport> {
  static const auto& fields() {
    using R = DIVAReplicationReport;
    static const auto table = std::make_tuple(field(&R::reportValue1), field(&R::reportText1), field(&R::reportText2),
                                              field(&R::reportValue2), field(&R::reportValue3), field(&R::reportFlag));
    return table;
  }
};

template <>
struct XdrFields<DIVASatDiffReportRequest> {
  static const auto& fields() {
    using R = DIVASatDiffReportRequest;
    static const auto table = std::make_tuple(field(&R::requestNumber), field(&R::requestText));
    return table;
  }
};

template <>
struct XdrFields<CommonObjectState> {
  static const auto& fields() {
    using R = CommonObjectState;
    static const auto table = std::make_tuple(field(&R::object), field(&R::state));
    return table;
  }
};

// The parameter, the command, then the arguments as a string list.
template <>
struct XdrFields<DataObjects::RemoteSatelliteCmd> {
  static const auto& fields() {
    using R = DataObjects::RemoteSatelliteCmd;
    static const auto table = std::make_tuple(
        field(&R::parameter),
        Field<R, R::SatelliteCommand, EnumWord<R::SatelliteCommand>>{&R::command, 0, kEveryVersion, R::NoCommand},
        field(&R::arguments));
    return table;
  }
};

// Every field in every version, in an order of its own, the result last.
template <>
struct XdrFields<DIVARemoteSystemInfo> {
  static const auto& fields() {
    using R = DIVARemoteSystemInfo;
    static const auto table =
        std::make_tuple(field(&R::text4), field(&R::byte2), field(&R::text3), field(&R::pairHigh), field(&R::pairLow),
                        field(&R::number1), field(&R::text2), field(&R::number2), field(&R::byte1), field(&R::text1),
                        field(&R::number3), field(&R::major), field(&R::minor), field(&R::build), field(&R::remoteFlag),
                        field(&R::status));
    return table;
  }
};

// The base record with its version rules, the satellite, the flag, and the
// base vault's GUID from protocol 5714.
void encode(XDRWriter& writer, const DIVAReplicationGlobalConfigNto1& value);
void decode(XDRReader& reader, DIVAReplicationGlobalConfigNto1& value);

}  // namespace RPCXDR
}  // namespace DIVA
