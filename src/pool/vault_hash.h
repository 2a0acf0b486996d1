#pragma once
// Pool::VaultHash: the 16-byte digest that names a pool data block for
// deduplication. All 0xFF is the invalid hash (the default), all zero the
// empty hash; the order is bytewise, first byte most significant, so the
// empty hash sorts first and the invalid hash last. The text form is 32
// upper-case hexadecimal digits, first byte first.

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/coding.h"

namespace Pool {

class VaultHash {
 public:
  static constexpr std::size_t SIZE = 16;

  VaultHash() { invalidate(); }
  // Two characters per byte (hexDecode: lower case accepted, other
  // characters count as 0); any length other than 32 raises std::exception
  // "Unexpected SIDF hash string size in SMT".
  explicit VaultHash(const std::string& text);

  operator std::string() const;

  bool operator==(const VaultHash& other) const { return std::memcmp(bytes_, other.bytes_, SIZE) == 0; }
  bool operator!=(const VaultHash& other) const { return !(*this == other); }
  // Bytewise, as two big-endian words: sorting millions of hashes turns on it.
  bool operator<(const VaultHash& other) const {
    const std::uint64_t high = coding::get_be64(bytes_);
    const std::uint64_t otherHigh = coding::get_be64(other.bytes_);
    if (high != otherHigh) return high < otherHigh;
    return coding::get_be64(bytes_ + 8) < coding::get_be64(other.bytes_ + 8);
  }

  VaultHash& invalidate() {
    std::memset(bytes_, 0xFF, SIZE);
    return *this;
  }
  VaultHash& clear() {
    std::memset(bytes_, 0, SIZE);
    return *this;
  }
  bool invalid() const;
  bool empty() const;

  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[SIZE];
};

static_assert(sizeof(VaultHash) == VaultHash::SIZE, "a vault hash is its 16 bytes and nothing else");

}  // namespace Pool
