#pragma once
// The crc_ family: CRC-32 over the polynomial 0x04C11DB7 in five kinds that
// differ in bit order, and reverse_crc, which patches a buffer's first four
// bytes so that the buffer gets a chosen CRC-32.

#include <cstdint>
#include <string>

// The kinds. Kinds 1, 3 and 4 are reflected (least significant bit first) and
// give equal results, as do the most-significant-bit-first kinds 2 and 5.
enum crc_t : int {
  CRC_PACKET = 1,           // index files, whole-file CRCs, agent protocol packets
  CRC_DIRECT = 2,           // no user in the system
  CRC_REFLECTED = 3,        // no user in the system
  CRC_SIDF = 4,             // SIDF coder
  CRC_TRANSACTION_LOG = 5,  // transaction log
};

// Made only by crc_create, released by crc_destroy.
struct crc {
  std::uint32_t polynomial;    // always 0x04C11DB7
  int reflected;               // 1 least significant bit first, 0 most significant first
  const std::uint32_t* table;  // the kind's 256-entry table, shared and never freed
};

// A new record, or null for an unknown kind or when memory runs out.
crc* crc_create(crc_t kind);

// The CRC of the buffer, started from `start` and finished by XOR with
// `start`; an empty buffer gives 0 for start 0xFFFFFFFF, else start itself.
std::uint32_t crc_calculate(crc* record, const char* data, std::uint32_t length, std::uint32_t start);

// The running register after the buffer, without a final XOR: chained calls
// continue one computation.
std::uint32_t crc_byte_calculate(crc* record, const char* data, std::uint32_t length, std::uint32_t value);

// The common CRC-32 (the packet kind, as zlib's crc32 gives it) of a text.
std::uint32_t crc_of(const std::string& text);

// Frees the record (null allowed); usable as a shared_ptr deleter.
std::uint32_t crc_destroy(crc* record);

// Replaces the first four bytes so that the common CRC-32 of the whole buffer
// becomes `crc`; buffers under four bytes are left alone.
void reverse_crc(unsigned char* data, std::uint32_t length, std::uint32_t crc);
