#include "foundation/encrypted_string.h"

#include <gtest/gtest.h>

namespace {

TEST(EncryptedString, KeepsTextsOfAnyLength) {
  EXPECT_EQ("", EncryptedString().get());
  EncryptedString value("secret");
  EXPECT_EQ("secret", value.get());
  std::string long300(300, 'x');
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
  // One byte of salt: two settings of the same text differ within a few tries.
  bool differed = false;
  for (int i = 0; i < 50 && !differed; ++i) {
    EncryptedString again("same");
    differed = !(again == one);
    if (differed) {
      EXPECT_TRUE(again < one || one < again);
    }
  }
  EXPECT_TRUE(differed);
}

}  // namespace
