#pragma once
// The vaults of a vault database as the management protocol carries them,
// and the wire form of the object kinds, enable actions and object states
// that the object calls send.

#include <cstdint>
#include <map>
#include <string>

#include "database/object_state.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

struct DIVAVault {
  std::uint32_t id = 0;
  std::string guid;
  std::string hostName;
  std::string domain;
  std::string networkAddress;
  std::uint32_t creationDate = 0;  // YYYYMMDD; 0 from vaults before protocol 5711
  std::uint32_t creationTime = 0;  // HHMMSS
  std::string description;
};

using ObjectStateMap = std::map<DIVAObjectIdentifier, ObjectDisabilityState>;

namespace RPCXDR {

template <>
struct XdrFields<DIVAVault> {
  static const auto& fields() {
    using R = DIVAVault;
    static const auto table =
        std::make_tuple(field(&R::id), field(&R::guid), field(&R::description), field(&R::domain),
                        field(&R::hostName), field(&R::networkAddress), field(&R::creationDate, 5711),
                        field(&R::creationTime, 5711));
    return table;
  }
};

// Words; a word read keeps its value whatever the enumeration names.
void encode(XDRWriter& writer, CopyObjectType value);
void decode(XDRReader& reader, CopyObjectType& value);
void encode(XDRWriter& writer, DIVAEnableObjectType value);

// Each state a word, bit for bit; the second from protocol 5703 on (0 below).
template <>
struct XdrFields<ObjectDisabilityState> {
  static const auto& fields() {
    using R = ObjectDisabilityState;
    static const auto table = std::make_tuple(field(&R::enabledState), field(&R::operatingModeState, 5703));
    return table;
  }
};

// The count, then type, id and states per entry in map order. The decoder
// empties the map first; of two entries for one object the first is kept.
void encode(XDRWriter& writer, const ObjectStateMap& states);
void decode(XDRReader& reader, ObjectStateMap& states);

}  // namespace RPCXDR
}  // namespace DIVA
