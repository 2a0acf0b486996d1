/*
 * Reads a counted list into a fixed array, checking the count before it bounds the loop; unused
 * slots keep their contents.
 */
#include "vault_protocol/browse_records.h"

#include <stdexcept>

namespace DIVA {
namespace RPCXDR {

void decode(XDRReader& reader, DIVAEncryptList& list) {
  decode(reader, list.count);
  if (list.count > DIVAEncryptList::kMaxEntries) throw std::runtime_error("Too many encryption entries");
  for (std::uint32_t i = 0; i < list.count; ++i) decode(reader, list.entries[i]);
}

}  // namespace RPCXDR
}  // namespace DIVA
