/*
 * Makes random GUIDs and converts them between fields, text and bytes. Random bytes and parsed
 * text both come as 16 bytes in big-endian field order and go through fromBytes, which puts the
 * integer fields together; the Windows binary form takes the same path with the order reversed.
 * Nothing is kept between calls.
 */
#include "foundation/guid_gen.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::size_t kTextLength = 36;

bool isDashAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned field of `size` bytes in either byte order.
std::uint32_t field(const std::uint8_t* bytes, int size, bool littleEndian) {
  // Shifting makes the result independent of the machine's own byte order: 01 02 03 04 gives
  // 0x01020304 read big-endian and 0x04030201 read little-endian.
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | bytes[littleEndian ? size - 1 - i : i];
  return value;
}

// The text order is big-endian within each field, the Windows memory order
// little-endian.
GUID fromBytes(const std::uint8_t* b, bool littleEndian) {
  GUID guid;
  guid.Data1 = field(b, 4, littleEndian);
  guid.Data2 = static_cast<std::uint16_t>(field(b + 4, 2, littleEndian));
  guid.Data3 = static_cast<std::uint16_t>(field(b + 6, 2, littleEndian));
  std::memcpy(guid.Data4, b + 8, sizeof guid.Data4);
  return guid;
}

}  // namespace

GUID GUIDGen::generate() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  return fromBytes(bytes, false);
}

std::string GUIDGen::getGUID() { return getGUID(generate()); }

std::string GUIDGen::getGUID(const GUID& g) {
  char text[kTextLength + 1];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
                static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GUIDGen::getNullGUID() { return getGUID(GUID()); }

void GUIDGen::stringToGUID(const std::string& text, GUID& out) {
  const char* const failed = "Conversion from string to GUID failed. Invalid GUID parameter supplied in string.";
  if (text.size() != kTextLength) throw std::invalid_argument(failed);
  std::uint8_t bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    if (isDashAt(i)) {
      if (text[i] != '-') throw std::invalid_argument(failed);
      continue;
    }
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash and i +
    // 1 is at most 35. The extra ++i below steps over the low digit.
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument(failed);
    bytes[n++] = static_cast<std::uint8_t>(high << 4 | low);
    ++i;
  }
  // out is written only once the whole text has parsed, so a throw leaves it unchanged.
  out = fromBytes(bytes, false);
}

GUIDGen::Binary GUIDGen::toBinary(const GUID& g) {
  Binary b{};
  // Shifts by 0, 8, 16 and 24 bits put the lowest byte first: Data1 0x01020304 becomes 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<std::uint8_t>(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<std::uint8_t>(g.Data3 >> (8 * i));
  std::memcpy(b.data() + 8, g.Data4, sizeof g.Data4);
  return b;
}

GUID GUIDGen::fromBinary(const std::uint8_t* bytes) { return fromBytes(bytes, true); }
