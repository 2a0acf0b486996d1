/*
 * Checks the hash's text form, its length rule, its two special values and its sort order. The
 * tests go through the public conversions and comparisons, share one sample text and keep no state
 * between them.
 */
#include "pool/vault_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/raised_text.h"

namespace {

using Pool::VaultHash;

// Sixteen different bytes, so a swapped or reversed byte would show in the text.
const char kUpper[] = "00112233445566778899AABBCCDDEEFF";

TEST(VaultHash, TextInAnyCaseComesBackUpperCase) {
  const VaultHash upper{std::string(kUpper)};
  const VaultHash lower{std::string("00112233445566778899aabbccddeeff")};
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(kUpper, static_cast<std::string>(lower));
  EXPECT_EQ(0x00, upper.data()[0]);
  EXPECT_EQ(0xFF, upper.data()[15]);
  // Characters other than digits count as 0, as the decoder takes them.
  EXPECT_EQ(std::string(30, '0') + "0F", static_cast<std::string>(VaultHash(std::string(30, 'x') + "zf")));
}

// The text is made of valid digits, so length alone is at fault. 33 is the telling case: the
// decoder drops the odd character and would still deliver 16 bytes.
TEST(VaultHash, TextsOfOtherLengthsAreRefused) {
  for (std::size_t length : {0u, 30u, 31u, 33u, 34u}) {
    EXPECT_EQ("Unexpected SIDF hash string size in SMT",
              vault_test::raisedText([&] { VaultHash hash{std::string(length, 'A')}; }))
        << length;
  }
}

TEST(VaultHash, InvalidAndEmptyValues) {
  VaultHash hash;
  EXPECT_TRUE(hash.invalid());
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(std::string(32, 'F'), static_cast<std::string>(hash));
  // clear and invalidate return the hash itself, so the change and the check fit in one
  // expression.
  EXPECT_TRUE(hash.clear().empty());
  EXPECT_FALSE(hash.invalid());
  EXPECT_EQ(std::string(32, '0'), static_cast<std::string>(hash));
  EXPECT_TRUE(hash.invalidate().invalid());

  // This value begins with a 00 byte and ends with an FF byte, yet is neither empty nor invalid:
  // all 16 bytes must agree.
  VaultHash digest{std::string(kUpper)};
  EXPECT_FALSE(digest.invalid());
  EXPECT_FALSE(digest.empty());
  VaultHash copy;
  copy = digest;
  EXPECT_EQ(copy, digest);
  EXPECT_FALSE(copy != digest);
}

// The value ending in 1 differs from the empty hash only in its second 8-byte word, and 7F before
// 80 holds only for an unsigned comparison.
TEST(VaultHash, OrderIsBytewiseEmptyFirstInvalidLast) {
  std::vector<VaultHash> hashes = {
      VaultHash(),
      VaultHash(std::string("FF000000000000000000000000000000")),
      VaultHash(std::string("0000000000000000000000000000000"
                            "1")),
      VaultHash(std::string("80000000000000000000000000000000")),
      VaultHash().clear(),
      VaultHash(std::string("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")),
  };
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> texts;
  for (const VaultHash& hash : hashes) texts.push_back(hash);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(32, '0'), "00000000000000000000000000000001",
                                             "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "80000000000000000000000000000000",
                                             "FF000000000000000000000000000000", std::string(32, 'F')}));
  // std::sort needs a strict order, in which no value is less than itself.
  EXPECT_FALSE(VaultHash() < VaultHash());
}

}  // namespace
