#pragma once
// Encryption::TripleDES: two-key triple DES as three separate CBC passes
// (K1, K2 reversed, K1), each from the fixed IV; the bytes past the last
// whole block are XOR-ed in each pass with the key's encryption of the IV.
// The keys come from the text's MD5 through OpenSSL's string-to-two-keys.

#include <memory>

#include "foundation/encryption_algorithm.h"

namespace Encryption {

class TripleDES : public Algorithm {
 public:
  TripleDES();
  ~TripleDES() override;
  int process(char* buffer, int length) override;

  // OpenSSL's DES_string_to_2keys: two DES keys from a text.
  static void stringToTwoKeys(const char* text, unsigned char key1[8], unsigned char key2[8]);

 protected:
  void deriveKey(const char* keyText) override;

 private:
  // The two keys' schedules and their encryptions of the fixed IV.
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace Encryption
