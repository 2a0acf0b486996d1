#pragma once
// Encryption::AES: AES-128 keyed with the key text's MD5, CBC over the whole
// 16-byte blocks from the fixed IV taken twice; the bytes past the last
// whole block are only rotated. Unlike the other ciphers, encrypt and
// decrypt leave the stored direction alone and process dispatches on it.

#include <memory>

#include "foundation/encryption_algorithm.h"
#include "foundation/openssl_cipher.h"

namespace Encryption {

class AES : public Algorithm {
 public:
  AES() : Algorithm(8, true) {}
  int encrypt(char* buffer, int length) override;
  int decrypt(char* buffer, int length) override;
  int setKey(int direction, const char* keyText) override;
  int setKey(const char* keyText) override;
  int process(char* buffer, int length) override;

 protected:
  void deriveKey(const char* keyText) override;

 private:
  int run(char* buffer, int length, bool encipher);

  std::unique_ptr<OpenSslCipher> encipherer_;
  std::unique_ptr<OpenSslCipher> decipherer_;
};

}  // namespace Encryption
