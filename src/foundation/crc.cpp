/*
 * Computes CRC-32 in both bit orders and can run the reflected one backwards. The tables are built
 * at compile time and shared by the records, which own no table memory. Both calculation functions
 * go through update, which picks the ISA-L routine or the sliced table loop by the record's
 * reflected flag; they differ only in the closing XOR and in how they treat an empty buffer.
 */
#include "foundation/crc.h"

#include <isa-l/crc.h>

#include <array>
#include <cstring>
#include <new>

#include "foundation/log_call.h"

namespace {

constexpr std::uint32_t kPolynomial = 0x04C11DB7;
constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;

using Table = std::array<std::uint32_t, 256>;

// Entry i is the register after the eight bits of byte i. For 128, seven shifts bring the set bit
// down to bit 0 and the eighth leaves the polynomial itself.
constexpr Table makeReflectedTable() {
  Table table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

// Sixteen tables for sixteen bytes per step: entry i of table k is byte i
// followed by k zero bytes, so one step folds sixteen bytes instead of one.
constexpr int kSlices = 16;

constexpr std::array<Table, kSlices> makeDirectTables() {
  std::array<Table, kSlices> tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
    tables[0][i] = c;
  }
  // Each table extends the one before by a zero byte: shift by eight and fold the byte that falls
  // out through table 0. Hence table 0 must be complete first.
  for (int k = 1; k < kSlices; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = tables[k - 1][i];
      tables[k][i] = (c << 8) ^ tables[0][c >> 24];
    }
  }
  return tables;
}

// The top bytes of the reflected entries are all different, so a register's top byte reveals which
// entry was last folded in. The stored word undoes that entry and puts its index back into the low
// byte.
constexpr Table makeReverseTable(const Table& reflected) {
  Table table{};
  for (std::uint32_t i = 0; i < 256; ++i) table[reflected[i] >> 24] = (reflected[i] << 8) ^ i;
  return table;
}

constexpr Table kReflected = makeReflectedTable();
constexpr std::array<Table, kSlices> kDirect = makeDirectTables();
constexpr Table kReverse = makeReverseTable(kReflected);

// ISA-L's gzip CRC (zlib's crc32, folded with carry-less multiplies) keeps
// its register complemented; any start value maps onto it.
std::uint32_t updateReflected(std::uint32_t c, const char* data, std::uint32_t length) {
  return ~crc32_gzip_refl(~c, reinterpret_cast<const unsigned char*>(data), length);
}

std::uint32_t updateDirect(std::uint32_t c, const char* data, std::uint32_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const auto& t = kDirect;
  for (; length >= kSlices; length -= kSlices, p += kSlices) {
    std::uint32_t x = c ^ (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
    c = t[15][x >> 24] ^ t[14][(x >> 16) & 0xFF] ^ t[13][(x >> 8) & 0xFF] ^ t[12][x & 0xFF];
    // Byte k has 15 - k bytes after it in the block, which is the number of its table: p[4] uses
    // t[11] and p[15] uses t[0].
    for (int k = 4; k < kSlices; ++k) c ^= t[kSlices - 1 - k][p[k]];
  }
  for (; length; --length, ++p) c = (c << 8) ^ t[0][((c >> 24) ^ *p) & 0xFF];
  return c;
}

std::uint32_t update(const crc* record, std::uint32_t c, const char* data, std::uint32_t length) {
  return record->reflected ? updateReflected(c, data, length) : updateDirect(c, data, length);
}

}  // namespace

crc* crc_create(crc_t kind) {
  crc* record = new (std::nothrow) crc;
  if (!record) {
    log_show(nullptr, 27, 4109, static_cast<unsigned long long>(sizeof(crc)));  // error allocating memory
    return nullptr;
  }
  switch (kind) {
    case CRC_PACKET:
    case CRC_REFLECTED:
    case CRC_SIDF:
      *record = crc{kPolynomial, 1, kReflected.data()};
      return record;
    case CRC_DIRECT:
    case CRC_TRANSACTION_LOG:
      *record = crc{kPolynomial, 0, kDirect[0].data()};
      return record;
  }
  delete record;
  return nullptr;
}

std::uint32_t crc_calculate(crc* record, const char* data, std::uint32_t length, std::uint32_t start) {
  // The usual formula would give 0 here for every start, as the register would still equal start;
  // this line returns other starts unchanged, so 7 stays 7.
  if (length == 0) return start == 0xFFFFFFFFu ? 0 : start;
  return update(record, start, data, length) ^ start;
}

std::uint32_t crc_byte_calculate(crc* record, const char* data, std::uint32_t length, std::uint32_t value) {
  return length ? update(record, value, data, length) : value;
}

std::uint32_t crc_of(const std::string& text) {
  crc record{kPolynomial, 1, kReflected.data()};
  return crc_calculate(&record, text.data(), static_cast<std::uint32_t>(text.size()), 0xFFFFFFFFu);
}

std::uint32_t crc_destroy(crc* record) {
  delete record;
  return 0;
}

void reverse_crc(unsigned char* data, std::uint32_t length, std::uint32_t crc) {
  if (length < 4) return;
  // A register and the next four bytes affect the CRC only through their XOR, so they can change
  // places. Stepping back over four 0xFF bytes therefore yields the very bytes needed after the
  // start value 0xFFFFFFFF.
  std::memset(data, 0xFF, 4);
  std::uint32_t h = ~crc;
  for (std::uint32_t i = length; i-- > 0;) h = (h << 8) ^ kReverse[h >> 24] ^ data[i];
  // Least significant byte first, the order in which the reflected CRC takes bytes in.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<unsigned char>(h >> (8 * i));
}
