/*
 * Keys a pair of Blowfish-CBC contexts and runs buffers through them in place. deriveKey must come
 * before process, which returns 0 while no encipherer exists. Deciphering needs both contexts,
 * since the odd bytes at the end use the encipherer in either direction.
 */
#include "foundation/encryption_blowfish.h"

#include <cstring>

#include "foundation/md5.h"

namespace Encryption {

void BlowfishCipher::deriveKey(const char* keyText) {
  auto digest = md5Digest(keyText, std::strlen(keyText));
  encipherer_ = std::make_unique<OpenSslCipher>("BF-CBC", digest.data(), keyBytes_, true);
  decipherer_ = std::make_unique<OpenSslCipher>("BF-CBC", digest.data(), keyBytes_, false);
}

int BlowfishCipher::process(char* buffer, int length) {
  if (length < 0 || !encipherer_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  // A length of 13 gives 8 here and leaves 5 bytes for the tail.
  int whole = length & ~7;
  unsigned char reg[8];
  std::memcpy(reg, kFixedIv, 8);
  if (whole > 0) {
    if (encipher()) {
      encipherer_->run(data, static_cast<std::size_t>(whole), kFixedIv);
      std::memcpy(reg, data + whole - 8, 8);
    } else {
      // Saved before the run, because deciphering in place overwrites the ciphertext block the
      // tail depends on.
      std::memcpy(reg, data + whole - 8, 8);
      decipherer_->run(data, static_cast<std::size_t>(whole), kFixedIv);
    }
  }
  if (whole < length) {
    // One CBC step from a zero IV is the plain block encryption of the register.
    static const unsigned char kZero[8] = {};
    encipherer_->run(reg, 8, kZero);
    for (int i = whole; i < length; ++i) data[i] ^= reg[i - whole];
  }
  return 1;
}

}  // namespace Encryption
