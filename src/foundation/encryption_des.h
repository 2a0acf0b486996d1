#pragma once
// Encryption::DES: single DES over the whole 8-byte blocks (ECB); the bytes
// past the last whole block are only rotated. The key comes from the text by
// the key-from-text procedure of the public-domain d3des package.

#include <memory>

#include "foundation/encryption_algorithm.h"
#include "foundation/openssl_cipher.h"

namespace Encryption {

class DES : public Algorithm {
 public:
  DES() : Algorithm(1) {}
  int process(char* buffer, int length) override;

  // The 8-byte DES key of a key text (at most 63 characters are read).
  static void keyFromText(const char* keyText, unsigned char key[8]);

 protected:
  void deriveKey(const char* keyText) override;

 private:
  std::unique_ptr<OpenSslCipher> encipherer_;
  std::unique_ptr<OpenSslCipher> decipherer_;
};

}  // namespace Encryption
