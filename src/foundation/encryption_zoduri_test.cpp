// The system's own ciphers, Raze and ZOduri, on worked values and round trips.
#include "foundation/encryption_zoduri.h"

#include <gtest/gtest.h>

#include "foundation/encryption_raze.h"
#include "tests/support/cipher_test_support.h"

namespace {

using vault_test::keyTexts;
using vault_test::randomBytes;
using vault_test::runCipher;

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

using Key = std::array<unsigned char, 4>;

// Key bytes from t[1], t[4], t[7], t[10] (indices taken modulo the length,
// with a carry for texts under ten characters), rotated by 4, 3, 2, 1.
TEST(Raze, KeyBytesFromTheText) {
  EXPECT_EQ((Key{0x26, 0x13, 0x85, 0xC2}), Encryption::Raze::keyBytes("ab", 2));  // b, b, a, a
  EXPECT_EQ((Key{0xB6, 0x5B, 0xAD, 0xD6}), Encryption::Raze::keyBytes("k", 1));    // k four times
  const char ten[] = "0123456789";
  EXPECT_EQ((Key{0x13, 0xA1, 0xDC, 0x60}), Encryption::Raze::keyBytes(ten, 10));    // 1, 4, 7, 0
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

TEST(ZOduri, WorkedValues) {
  EXPECT_EQ(unhex("26"), runCipher(3, "ab", std::string(1, '\0'), true));
  // "ABCDEF" has bytes 0/5 and 2/3 swapped before the XOR.
  EXPECT_EQ(unhex("60385d033131"), runCipher(3, "ab", "ABCDEF", true));
  EXPECT_EQ(unhex("5051722e4ad20efa420f437f01"), runCipher(3, "secret", "Hello, world!", true));
  EXPECT_EQ(unhex("3eff73425a7b0085748b"), runCipher(3, "k", "0123456789", true));
  EXPECT_EQ("Hello, world!", runCipher(3, "secret", unhex("5051722e4ad20efa420f437f01"), false));
}

TEST(ZOduri, ChunksOf1024AreSeededByTheirOwnLength) {
  std::string plain = randomBytes(2049, 3);
  std::string whole = runCipher(3, "secret", plain, true);
  EXPECT_EQ(runCipher(3, "secret", plain.substr(0, 1024), true), whole.substr(0, 1024));
  EXPECT_EQ(runCipher(3, "secret", plain.substr(1024, 1024), true), whole.substr(1024, 1024));
  EXPECT_EQ(runCipher(3, "secret", plain.substr(2048), true), whole.substr(2048));
  EXPECT_EQ(plain, runCipher(3, "secret", whole, false));
}

TEST(ZOduri, KeyTextBeyond63CharactersReadsTheSameKeyBytes) {
  std::string plain = randomBytes(40, 4);
  EXPECT_EQ(runCipher(3, std::string(70, 'k') + "x", plain, true), runCipher(3, std::string(63, 'k'), plain, true));
}

}  // namespace
