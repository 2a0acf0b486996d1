/*
 * Puts object kinds, enable actions and object states on the wire as words, and a state map as a
 * count followed by its entries; the decoder rebuilds the map from empty.
 */
#include "vault_protocol/vault_records.h"

#include "foundation/checked_cast.h"

namespace DIVA {
namespace RPCXDR {

void encode(XDRWriter& writer, CopyObjectType value) { encode(writer, static_cast<std::uint32_t>(value)); }

void decode(XDRReader& reader, CopyObjectType& value) {
  std::uint32_t word = 0;
  decode(reader, word);
  value = static_cast<CopyObjectType>(word);
}

void encode(XDRWriter& writer, DIVAEnableObjectType value) { encode(writer, static_cast<std::uint32_t>(value)); }

void encode(XDRWriter& writer, const ObjectStateMap& states) {
  encode(writer, CHECKED_CAST(std::uint32_t, states.size()));
  for (const auto& entry : states) {
    encode(writer, entry.first.objectType);
    encode(writer, entry.first.objectId);
    encode(writer, entry.second);
  }
}

void decode(XDRReader& reader, ObjectStateMap& states) {
  // Done before the count is checked, so a refused count leaves an empty map.
  states.clear();
  // Type, id and the first state at the least.
  const std::uint32_t count = decodeCount(reader, 12);
  for (std::uint32_t i = 0; i < count; ++i) {
    DIVAObjectIdentifier object;
    ObjectDisabilityState state;
    decode(reader, object.objectType);
    decode(reader, object.objectId);
    decode(reader, state);
    // The states of a repeated object are read and then dropped, which keeps the reader aligned
    // with the next entry.
    states.emplace(object, state);
  }
}

}  // namespace RPCXDR
}  // namespace DIVA
