/*
 * Derives four key bytes from a text and applies them to a buffer by position, in place; process
 * returns 0 until deriveKey has run.
 */
#include "foundation/encryption_raze.h"

#include <cstring>

namespace Encryption {

std::array<unsigned char, 4> Raze::keyBytes(const char* text, unsigned length) {
  std::array<unsigned char, 4> key;
  for (unsigned j = 0; j < 4; ++j) {
    // For "ab" the indices are 1, 1, 0, 0: j = 2 gives (6 / 2 + 6 + 1) % 2 = 0. The length is a
    // divisor, so it must not be 0.
    unsigned index = (3 * j / length + 3 * j + 1) % length;
    key[j] = rotl8(static_cast<unsigned char>(text[index]), static_cast<int>(4 - j));
  }
  return key;
}

void Raze::deriveKey(const char* keyText) {
  key_ = keyBytes(keyText, static_cast<unsigned>(std::strlen(keyText)));
  keyed_ = true;
}

int Raze::process(char* buffer, int length) {
  if (length < 0 || !keyed_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  for (int i = 0; i < length; ++i) {
    unsigned char k = key_[static_cast<unsigned>(i) & 3];
    data[i] = encipher() ? rotl8(data[i] ^ k, 5) : static_cast<unsigned char>(rotl8(data[i], 3) ^ k);
  }
  return 1;
}

}  // namespace Encryption
