#pragma once
// How replication sessions, events, packages, pending-event counters and
// replication statistics travel in the management protocol.

#include <cstdint>
#include <vector>

#include "database/replication_event.h"
#include "database/replication_package.h"
#include "database/replication_session.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// The client keeps the wire order; which field is which is the vault's.
struct DIVAPendingEventsCounter {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

struct DIVAReplicationStats {
  std::int64_t total = 0;
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
  std::int32_t value3 = 0;
  std::int32_t value4 = 0;
};

namespace RPCXDR {

// Event types travel from this protocol version on, as one 16-bit word.
constexpr std::uint32_t kEventTypeVersion = 5719;

// A signed 64-bit value as VBigInt travels: the low word, then the high word.
struct TwoWords64 {
  static void put(XDRWriter& writer, std::int64_t value);
  static void get(XDRReader& reader, std::int64_t& value);
};

// A 32-bit member as one 16-bit word; read back as its unsigned value.
struct UnsignedHalfWord {
  static void put(XDRWriter& writer, std::int32_t value);
  static void get(XDRReader& reader, std::int32_t& value);
};

template <>
struct XdrFields<DataObjects::ReplicationSession> {
  static const auto& fields() {
    using R = DataObjects::ReplicationSession;
    static const auto table =
        std::make_tuple(field(&R::id), field(&R::packageId), field(&R::totalReplicated), field(&R::replicated),
                        Field<R, std::int64_t, TwoWords64>{&R::traffic, 0, kEveryVersion, 0}, field(&R::startTime),
                        field(&R::currentStatus), field(&R::lastMessage), field(&R::sessionGuid), field(&R::topObject));
    return table;
  }
};

template <>
struct XdrFields<DataObjects::ReplicationEvent> {
  static const auto& fields() {
    using R = DataObjects::ReplicationEvent;
    static const auto table =
        std::make_tuple(field(&R::id), field(&R::replicationToken), field(&R::eventTime), field(&R::recursive),
                        field(&R::processed), field(&R::processedAt), field(&R::retryCount), field(&R::status),
                        Field<R, std::int32_t, UnsignedHalfWord>{&R::eventType, kEventTypeVersion, kEveryVersion, 1});
    return table;
  }
};

// A package in a package list: four of its fields; the others keep theirs.
template <>
struct XdrFields<DataObjects::ReplicationPackage> {
  static const auto& fields() {
    using R = DataObjects::ReplicationPackage;
    static const auto table = std::make_tuple(field(&R::id), field(&R::channelId), field(&R::name), field(&R::enabled));
    return table;
  }
};

template <>
struct XdrFields<DIVAPendingEventsCounter> {
  static const auto& fields() {
    using R = DIVAPendingEventsCounter;
    static const auto table = std::make_tuple(field(&R::first), field(&R::second));
    return table;
  }
};

template <>
struct XdrFields<DIVAReplicationStats> {
  static const auto& fields() {
    using R = DIVAReplicationStats;
    static const auto table =
        std::make_tuple(Field<R, std::int64_t, TwoWords64>{&R::total, 0, kEveryVersion, 0}, field(&R::value1),
                        field(&R::value2), field(&R::value3), field(&R::value4));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
