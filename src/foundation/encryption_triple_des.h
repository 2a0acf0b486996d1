#pragma once
// Encryption::TripleDES: two-key triple DES as three separate CBC passes
// (K1, K2 reversed, K1), each from the fixed IV; the bytes past the last
// whole block are XOR-ed in each pass with the key's encryption of the IV.
// The keys come from the text's MD5 through OpenSSL's string-to-two-keys.

#include <array>
#include <memory>

#include "foundation/encryption_algorithm.h"
#include "foundation/openssl_cipher.h"

namespace Encryption {

class TripleDES : public Algorithm {
 public:
  TripleDES() : Algorithm(5) {}
  int process(char* buffer, int length) override;

  // OpenSSL's DES_string_to_2keys: two DES keys from a text.
  static void stringToTwoKeys(const char* text, unsigned char key1[8], unsigned char key2[8]);

 protected:
  void deriveKey(const char* keyText) override;

 private:
  // One key's CBC in both directions and its encryption of the fixed IV.
  struct Pass {
    Pass(const unsigned char key[8]);
    void run(unsigned char* data, int whole, int length, bool encipher) const;
    std::unique_ptr<OpenSslCipher> encipherer;
    std::unique_ptr<OpenSslCipher> decipherer;
    std::array<unsigned char, 8> tail;
  };
  std::unique_ptr<Pass> first_;
  std::unique_ptr<Pass> second_;
};

}  // namespace Encryption
