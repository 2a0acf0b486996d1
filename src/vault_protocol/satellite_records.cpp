/*
 * Carries a satellite's replication configuration as its base record followed by the satellite's
 * own parts, with both directions in the same order.
 */
#include "vault_protocol/satellite_records.h"

namespace DIVA {
namespace RPCXDR {

void encode(XDRWriter& writer, const DIVAReplicationGlobalConfigNto1& value) {
  // The cast selects the base record's encoding; without it this function would call itself
  // endlessly.
  encode(writer, static_cast<const DIVAReplicationGlobalConfigBase&>(value));
  encode(writer, value.satellite);
  encode(writer, value.changesAllowed);
  if (writer.version() >= kBaseVaultGuidVersion) encode(writer, value.bavGuid);
}

void decode(XDRReader& reader, DIVAReplicationGlobalConfigNto1& value) {
  decode(reader, static_cast<DIVAReplicationGlobalConfigBase&>(value));
  decode(reader, value.satellite);
  decode(reader, value.changesAllowed);
  if (reader.version() >= kBaseVaultGuidVersion) decode(reader, value.bavGuid);
}

}  // namespace RPCXDR
}  // namespace DIVA
