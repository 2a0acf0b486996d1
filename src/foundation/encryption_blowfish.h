#pragma once
// Encryption::Blowfish56 and Encryption::Blowfish128: Blowfish keyed with the
// first 7 or 16 bytes of the key text's MD5, CBC over the whole 8-byte
// blocks from the fixed IV, and the last 1 to 7 bytes XOR-ed with the
// encryption of the last ciphertext block (64-bit CFB from a fresh position).

#include <memory>

#include "foundation/encryption_algorithm.h"
#include "foundation/openssl_cipher.h"

namespace Encryption {

class BlowfishCipher : public Algorithm {
 public:
  int process(char* buffer, int length) override;

 protected:
  BlowfishCipher(int typeId, int keyBytes) : Algorithm(typeId), keyBytes_(keyBytes) {}
  void deriveKey(const char* keyText) override;

 private:
  int keyBytes_;
  std::unique_ptr<OpenSslCipher> encipherer_;
  std::unique_ptr<OpenSslCipher> decipherer_;
};

class Blowfish56 : public BlowfishCipher {
 public:
  Blowfish56() : BlowfishCipher(6, 7) {}
};

class Blowfish128 : public BlowfishCipher {
 public:
  Blowfish128() : BlowfishCipher(4, 16) {}
};

}  // namespace Encryption
