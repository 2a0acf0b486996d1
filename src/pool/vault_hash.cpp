#include "pool/vault_hash.h"

#include <stdexcept>
#include <vector>

#include "foundation/hex_text.h"

namespace Pool {

namespace {

const VaultHash& emptyHash() {
  static const VaultHash zero = VaultHash().clear();
  return zero;
}

const VaultHash& invalidHash() {
  static const VaultHash ones;
  return ones;
}

}  // namespace

VaultHash::VaultHash(const std::string& text) {
  std::vector<unsigned char> bytes;
  hexDecode(text, bytes);
  // An odd 33rd character would be dropped by the decoder: the text's own
  // length decides.
  if (text.size() != 2 * SIZE || bytes.size() != SIZE) {
    throw std::runtime_error("Unexpected SIDF hash string size in SMT");
  }
  std::memcpy(bytes_, bytes.data(), SIZE);
}

VaultHash::operator std::string() const {
  std::string text;
  hexEncode(std::vector<unsigned char>(bytes_, bytes_ + SIZE), text);
  return text;
}

bool VaultHash::invalid() const { return *this == invalidHash(); }

bool VaultHash::empty() const { return *this == emptyHash(); }

}  // namespace Pool
