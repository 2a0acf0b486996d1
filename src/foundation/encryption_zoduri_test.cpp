// ZOduri on worked values (worked from its definition by hand) and chunking.
#include "foundation/encryption_zoduri.h"

#include <gtest/gtest.h>

#include "tests/support/cipher_test_support.h"

namespace {

using vault_test::randomBytes;
using vault_test::runCipher;
using vault_test::unhex;

TEST(ZOduri, WorkedValues) {
  // With a single byte there is nothing to swap, so 0x26 is the bare XOR byte for key "ab". The
  // next case shows it again: 'F' (0x46), swapped to the front, gives 0x46 ^ 0x26 = 0x60.
  EXPECT_EQ(unhex("26"), runCipher(3, "ab", std::string(1, '\0'), true));
  // "ABCDEF" has bytes 0/5 and 2/3 swapped before the XOR.
  EXPECT_EQ(unhex("60385d033131"), runCipher(3, "ab", "ABCDEF", true));
  EXPECT_EQ(unhex("50e15523faf926561fe6e2ae2d"), runCipher(3, "secret", "Hello, world!", true));
  EXPECT_EQ(unhex("3eff73425a7b0085748b"), runCipher(3, "k", "0123456789", true));
  EXPECT_EQ("Hello, world!", runCipher(3, "secret", unhex("50e15523faf926561fe6e2ae2d"), false));
}

// The 2049 bytes split into 1024, 1024 and a lone last byte. Each piece encrypted alone must equal
// its slice of the whole, so no state may carry over between chunks.
TEST(ZOduri, ChunksOf1024AreSeededByTheirOwnLength) {
  std::string plain = randomBytes(2049, 3);
  std::string whole = runCipher(3, "secret", plain, true);
  EXPECT_EQ(runCipher(3, "secret", plain.substr(0, 1024), true), whole.substr(0, 1024));
  EXPECT_EQ(runCipher(3, "secret", plain.substr(1024, 1024), true), whole.substr(1024, 1024));
  EXPECT_EQ(runCipher(3, "secret", plain.substr(2048), true), whole.substr(2048));
  EXPECT_EQ(plain, runCipher(3, "secret", whole, false));
}

// The keys have 71 and 63 characters and agree in the first 63, so equal output shows that the
// tail never reaches the cipher.
TEST(ZOduri, KeyTextBeyond63CharactersReadsTheSameKeyBytes) {
  std::string plain = randomBytes(40, 4);
  EXPECT_EQ(runCipher(3, std::string(70, 'k') + "x", plain, true), runCipher(3, std::string(63, 'k'), plain, true));
}

}  // namespace
