// Raze on worked values (worked from its definition by hand) and round trips.
#include "foundation/encryption_raze.h"

#include <gtest/gtest.h>

#include "tests/support/cipher_test_support.h"

namespace {

using vault_test::keyTexts;
using vault_test::randomBytes;
using vault_test::runCipher;
using vault_test::unhex;

using Key = std::array<unsigned char, 4>;

// Key bytes from t[1], t[4], t[7], t[10] (indices taken modulo the length,
// with a carry for texts under ten characters), rotated by 4, 3, 2, 1.
TEST(Raze, KeyBytesFromTheText) {
  EXPECT_EQ((Key{0x26, 0x13, 0x85, 0xC2}), Encryption::Raze::keyBytes("ab", 2));  // b, b, a, a
  EXPECT_EQ((Key{0xB6, 0x5B, 0xAD, 0xD6}), Encryption::Raze::keyBytes("k", 1));   // k four times
  const char ten[] = "0123456789";
  EXPECT_EQ((Key{0x13, 0xA1, 0xDC, 0x60}), Encryption::Raze::keyBytes(ten, 10));  // 1, 4, 7, 0
}

TEST(Raze, WorkedValuesAndRoundTrip) {
  // Zero bytes encipher to rotl(key byte, 5), the key position restarting per call.
  EXPECT_EQ(unhex("C462B058C4"), runCipher(2, "ab", std::string(5, '\0'), true));
  EXPECT_EQ(std::string(5, '\0'), runCipher(2, "ab", unhex("C462B058C4"), false));
  for (const std::string& key : keyTexts()) {
    std::string plain = randomBytes(77, 1);
    EXPECT_EQ(plain, runCipher(2, key, runCipher(2, key, plain, true), false)) << key;
  }
}

}  // namespace
