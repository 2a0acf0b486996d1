/*
 * Runs the cipher wrapper against known single-block results in both directions, then checks that
 * CBC chaining does not leak from one run into the next and that an unknown cipher name is
 * refused.
 */
#include "foundation/openssl_cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> out;
  // Takes two digits at a time, so "7b24" gives 0x7b and 0x24; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The key, plain text and cipher text are written as hex digits.
struct Vector {
  const char* cipher;
  const char* key;
  const char* plain;
  const char* encrypted;
};

// Published single-block vectors: FIPS 81 / NBS DES, Schneier's Blowfish
// set, FIPS-197 appendix C.1.
TEST(OpenSslCipher, PublishedVectorsBothWays) {
  const Vector vectors[] = {
      {"DES-ECB", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"BF-ECB", "0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"BF-ECB", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"BF-ECB", "FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"AES-128-ECB", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (const Vector& v : vectors) {
    std::vector<unsigned char> key = unhex(v.key), data = unhex(v.plain);
    OpenSslCipher(v.cipher, key.data(), static_cast<int>(key.size()), true).run(data.data(), data.size(), nullptr);
    EXPECT_EQ(unhex(v.encrypted), data) << v.cipher << " " << v.key;
    // A second object is needed because the direction is fixed at construction. It decrypts the
    // buffer the first one just encrypted, so the plain text must come back.
    OpenSslCipher(v.cipher, key.data(), static_cast<int>(key.size()), false).run(data.data(), data.size(), nullptr);
    EXPECT_EQ(unhex(v.plain), data) << v.cipher;
  }
}

TEST(OpenSslCipher, EachRunRestartsFromItsIv) {
  std::vector<unsigned char> key = unhex("0123456789abcdef"), iv = unhex("5A3C91E07B24D6F8");
  OpenSslCipher cbc("BF-CBC", key.data(), 8, true);
  // Sixteen bytes are two Blowfish blocks, so the first run leaves a chaining value behind; if the
  // second run continued from it, the two equal inputs would encrypt differently.
  std::vector<unsigned char> one(16, 7), two(16, 7);
  cbc.run(one.data(), 16, iv.data());
  cbc.run(two.data(), 16, iv.data());
  EXPECT_EQ(one, two);
  EXPECT_THROW(OpenSslCipher("NO-SUCH-CIPHER", key.data(), 8, true), std::runtime_error);
}

}  // namespace
