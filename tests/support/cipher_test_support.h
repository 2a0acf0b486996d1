#pragma once
// Shared by the cipher tests: key texts, random data and one-call cipher runs.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/encryption_algorithm.h"
#include "tests/support/hex_text.h"

namespace vault_test {

// Short, long, high-bit and beyond-63-character key texts.
inline const std::vector<std::string>& keyTexts() {
  static const std::vector<std::string> keys = {
      "a", "ab", "secret", "Qp7#mZ2v!Rt9&Lx4@Kc8^Wn3*Hb6%Jd1", "\xE9t\xE9 \xFF\x80", std::string(70, 'k') + "tail"};
  return keys;
}

inline std::string randomBytes(std::size_t length, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One process call of a fresh cipher keyed with `key` in the given direction.
inline std::string runCipher(int typeId, const std::string& key, std::string data, bool encipher) {
  std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(typeId));
  EXPECT_EQ(1, cipher->setKey(encipher ? 1 : 0, key.c_str()));
  EXPECT_EQ(1, cipher->process(data.data(), static_cast<int>(data.size())));
  return data;
}

inline unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

inline unsigned char rotl(unsigned char b, int n) { return static_cast<unsigned char>((b << n) | (b >> (8 - n))); }

// The fixed IV of the chaining ciphers.
inline const unsigned char kFixedIv[8] = {0x5A, 0x3C, 0x91, 0xE0, 0x7B, 0x24, 0xD6, 0xF8};

// Every tail length from 0 to 17 and one long buffer.
inline std::vector<std::size_t> tailLengths(std::size_t longOne) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
  lengths.push_back(longOne);
  return lengths;
}

}  // namespace vault_test
