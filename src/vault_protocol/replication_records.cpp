/*
 * Gives two integer members a wire form that differs from their type in memory: a 64-bit value
 * split into two words, and a 32-bit value narrowed to 16 bits.
 */
#include "vault_protocol/replication_records.h"

namespace DIVA {
namespace RPCXDR {

void TwoWords64::put(XDRWriter& writer, std::int64_t value) {
  const std::uint64_t bits = static_cast<std::uint64_t>(value);
  encode(writer, static_cast<std::uint32_t>(bits));
  encode(writer, static_cast<std::uint32_t>(bits >> 32));
}

void TwoWords64::get(XDRReader& reader, std::int64_t& value) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  decode(reader, low);
  decode(reader, high);
  // Low 2 and high 1 give 0x100000002; widening high before the shift keeps its bits.
  value = static_cast<std::int64_t>(static_cast<std::uint64_t>(high) << 32 | low);
}

void UnsignedHalfWord::put(XDRWriter& writer, std::int32_t value) { encode(writer, static_cast<std::uint16_t>(value)); }

void UnsignedHalfWord::get(XDRReader& reader, std::int32_t& value) {
  std::uint16_t word = 0;
  decode(reader, word);
  value = word;
}

}  // namespace RPCXDR
}  // namespace DIVA
