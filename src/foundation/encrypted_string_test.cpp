/*
 * Checks that texts come back whole and that comparison works on the stored forms rather than the
 * texts.
 */
#include "foundation/encrypted_string.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(EncryptedString, KeepsTextsOfAnyLength) {
  EXPECT_EQ("", EncryptedString().get());
  EncryptedString value("secret");
  EXPECT_EQ("secret", value.get());
  std::string long300(300, 'x');
  // A distinct last character shows up any loss at the end; 300 is beyond the 128 minimum buffer.
  long300[299] = 'y';
  EncryptedString big(long300);
  EXPECT_EQ(long300, big.get());
  value.set("other");
  EXPECT_EQ("other", value.get());
}

TEST(EncryptedString, ComparesStoredForms) {
  EncryptedString one("same");
  EncryptedString copy(one);
  EXPECT_TRUE(one == copy);
  EXPECT_FALSE(one < copy);
  // The salt follows the millisecond clock: a later setting differs soon.
  bool differed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!differed && std::chrono::steady_clock::now() < deadline) {
    // Sets the same text anew until its stored form changes.
    EncryptedString again("same");
    differed = !(again == one);
    if (differed) {
      EXPECT_TRUE(again < one || one < again);
      EXPECT_EQ("same", again.get());
    }
  }
  EXPECT_TRUE(differed);
}

}  // namespace
