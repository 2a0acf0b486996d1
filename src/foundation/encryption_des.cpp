/*
 * Derives a DES key from a text and runs buffers through it in place. deriveKey builds one context
 * for each direction from the result of keyFromText. process picks one of them by encipher() and
 * returns 0 until a key is set.
 */
#include "foundation/encryption_des.h"

namespace Encryption {

namespace {
// d3des's default key: bytes 0-7 start the key, bytes 0-15 the two-key
// triple DES that folds each group of characters in.
constexpr unsigned char kDefaultKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
}  // namespace

void DES::keyFromText(const char* keyText, unsigned char key[8]) {
  char text[64];
  copyKeyText(keyText, text);
  OpenSslCipher fold("DES-EDE-ECB", kDefaultKey, 16, true);
  for (int i = 0; i < 8; ++i) key[i] = kDefaultKey[i];
  // A text of 10 characters is folded in twice, after the first 8 and after the last 2; an empty
  // text leaves the first 8 default bytes as the key.
  for (const char* p = text; *p;) {
    for (int i = 0; i < 8 && *p; ++i, ++p) key[i] ^= static_cast<unsigned char>(*p & 0x7F);
    fold.run(key, 8, nullptr);
  }
}

void DES::deriveKey(const char* keyText) {
  unsigned char key[8];
  keyFromText(keyText, key);
  encipherer_ = std::make_unique<OpenSslCipher>("DES-ECB", key, 8, true);
  decipherer_ = std::make_unique<OpenSslCipher>("DES-ECB", key, 8, false);
}

int DES::process(char* buffer, int length) {
  if (length < 0 || !encipherer_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  int whole = length & ~7;
  (encipher() ? encipherer_ : decipherer_)->run(data, static_cast<std::size_t>(whole), nullptr);
  // Rotations by 5 and 3 add up to 8 bits, so deciphering restores the byte.
  for (int i = whole; i < length; ++i) data[i] = rotl8(data[i], encipher() ? 5 : 3);
  return 1;
}

}  // namespace Encryption
