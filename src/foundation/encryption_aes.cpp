/*
 * Derives a pair of ciphers from the key text and runs one of them over a buffer in place,
 * finishing the odd bytes by rotation.
 */
#include "foundation/encryption_aes.h"

#include <cstring>

#include "foundation/md5.h"

namespace Encryption {

namespace {
const unsigned char kIv16[16] = {0x5A, 0x3C, 0x91, 0xE0, 0x7B, 0x24, 0xD6, 0xF8,
                                 0x5A, 0x3C, 0x91, 0xE0, 0x7B, 0x24, 0xD6, 0xF8};
}  // namespace

void AES::deriveKey(const char* keyText) {
  auto digest = md5Digest(keyText, std::strlen(keyText));
  encipherer_ = std::make_unique<OpenSslCipher>("AES-128-CBC", digest.data(), 16, true);
  decipherer_ = std::make_unique<OpenSslCipher>("AES-128-CBC", digest.data(), 16, false);
}

int AES::setKey(int direction, const char* keyText) { return Algorithm::setKey(direction, keyText); }

// Replaces the keys but not the direction, unlike the base version, which sets it to enciphering.
int AES::setKey(const char* keyText) {
  if (!keyText || !*keyText) return 0;
  deriveKey(keyText);
  return 1;
}

int AES::run(char* buffer, int length, bool encipher) {
  // A key makes both ciphers, so testing one tells whether a key was set.
  if (length < 0 || !encipherer_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  // Clears the low four bits: 19 gives 16, leaving 3 bytes for the rotation.
  int whole = length & ~15;
  (encipher ? encipherer_ : decipherer_)->run(data, static_cast<std::size_t>(whole), kIv16);
  // Left by 5 and then by 3 makes 8, a full turn, which restores the byte.
  for (int i = whole; i < length; ++i) data[i] = rotl8(data[i], encipher ? 5 : 3);
  return 1;
}

int AES::encrypt(char* buffer, int length) { return run(buffer, length, true); }
int AES::decrypt(char* buffer, int length) { return run(buffer, length, false); }
int AES::process(char* buffer, int length) { return encipher() ? encrypt(buffer, length) : decrypt(buffer, length); }

}  // namespace Encryption
