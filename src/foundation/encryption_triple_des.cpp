#include "foundation/encryption_triple_des.h"

#include <cstring>
#include <vector>

#include "foundation/md5.h"

namespace Encryption {

namespace {

void setOddParity(unsigned char key[8]) {
  for (int i = 0; i < 8; ++i) {
    unsigned char high = key[i] & 0xFE;
    key[i] = static_cast<unsigned char>(high | (__builtin_popcount(high) % 2 == 0 ? 1 : 0));
  }
}

unsigned char reverseBits(unsigned char c) {
  c = static_cast<unsigned char>(((c << 4) & 0xF0) | ((c >> 4) & 0x0F));
  c = static_cast<unsigned char>(((c << 2) & 0xCC) | ((c >> 2) & 0x33));
  return static_cast<unsigned char>(((c << 1) & 0xAA) | ((c >> 1) & 0x55));
}

// The last block of the DES-CBC encryption of the zero-padded text under the
// key, with the key as IV (the key itself for an empty text).
void cbcChecksum(const unsigned char* text, std::size_t length, unsigned char key[8]) {
  if (length == 0) return;
  std::vector<unsigned char> padded((length + 7) & ~std::size_t{7});
  std::memcpy(padded.data(), text, length);
  OpenSslCipher("DES-CBC", key, 8, true).run(padded.data(), padded.size(), key);
  std::memcpy(key, padded.data() + padded.size() - 8, 8);
}

}  // namespace

void TripleDES::stringToTwoKeys(const char* text, unsigned char key1[8], unsigned char key2[8]) {
  std::memset(key1, 0, 8);
  std::memset(key2, 0, 8);
  std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned char* target = (i % 16) < 8 ? key1 : key2;
    if ((i % 32) < 16) {
      target[i % 8] ^= static_cast<unsigned char>(c << 1);
    } else {
      target[7 - (i % 8)] ^= reverseBits(c);
    }
  }
  if (length <= 8) std::memcpy(key2, key1, 8);
  setOddParity(key1);
  setOddParity(key2);
  cbcChecksum(reinterpret_cast<const unsigned char*>(text), length, key1);
  cbcChecksum(reinterpret_cast<const unsigned char*>(text), length, key2);
  setOddParity(key1);
  setOddParity(key2);
}

TripleDES::Pass::Pass(const unsigned char key[8])
    : encipherer(std::make_unique<OpenSslCipher>("DES-CBC", key, 8, true)),
      decipherer(std::make_unique<OpenSslCipher>("DES-CBC", key, 8, false)) {
  static const unsigned char kZero[8] = {};
  std::memcpy(tail.data(), kFixedIv, 8);
  encipherer->run(tail.data(), 8, kZero);
}

void TripleDES::Pass::run(unsigned char* data, int whole, int length, bool encipher) const {
  (encipher ? encipherer : decipherer)->run(data, static_cast<std::size_t>(whole), kFixedIv);
  for (int i = whole; i < length; ++i) data[i] ^= tail[static_cast<std::size_t>(i - whole)];
}

void TripleDES::deriveKey(const char* keyText) {
  // The first 16 bytes of the zero-padded copy become the MD5 of its first
  // 8; read back as a text, it ends at the digest's first zero byte.
  char buffer[64];
  copyKeyText(keyText, buffer);
  auto digest = md5Digest(buffer, 8);
  std::memcpy(buffer, digest.data(), 16);
  unsigned char key1[8], key2[8];
  stringToTwoKeys(buffer, key1, key2);
  first_ = std::make_unique<Pass>(key1);
  second_ = std::make_unique<Pass>(key2);
}

int TripleDES::process(char* buffer, int length) {
  if (length < 0 || !first_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  int whole = length & ~7;
  first_->run(data, whole, length, encipher());
  second_->run(data, whole, length, !encipher());
  first_->run(data, whole, length, encipher());
  return 1;
}

}  // namespace Encryption
