/*
 * Feeds bytes into a running Adler-32 held in value_: byte sum in the low 16 bits, sum of those
 * sums in the high 16.
 */
#include "foundation/adler_crc.h"

#include <zlib.h>

namespace {
constexpr std::uint32_t kModulus = 65521;
}

void AdlerCrc::process_byte(unsigned char byte) {
  std::uint32_t a = ((value_ & 0xFFFF) + byte) % kModulus;
  std::uint32_t b = ((value_ >> 16) + a) % kModulus;
  value_ = (b << 16) | a;
}

void AdlerCrc::process_block(const void* begin, const void* end) {
  const Bytef* first = static_cast<const Bytef*>(begin);
  const Bytef* last = static_cast<const Bytef*>(end);
  // zlib answers a null buffer with 1, so an empty range must not reach it.
  if (last > first) value_ = static_cast<std::uint32_t>(adler32_z(value_, first, static_cast<z_size_t>(last - first)));
}

void AdlerCrc::process_bytes(const void* data, std::uint32_t length) {
  if (length) value_ = static_cast<std::uint32_t>(adler32(value_, static_cast<const Bytef*>(data), length));
}
