/*
 * Pins exact hash values, and the blank and case helpers on edge cases such as empty and all-blank
 * text.
 */
#include "storage_io/volume_helpers.h"

#include <gtest/gtest.h>

namespace {

using VaultUtilities::getHashCode;

TEST(VolumeHelpers, HashCode) {
  EXPECT_EQ(96354u, getHashCode("abc", 3));
  EXPECT_EQ(0u, getHashCode("", 0));
  EXPECT_EQ(4294967168u, getHashCode("\x80", 1));  // the byte counts as -128
  // A collision: 65 * 31 + 97 and 66 * 31 + 66 are both 2112, so equal hashes do not prove equal
  // texts.
  EXPECT_EQ(getHashCode("Aa", 2), getHashCode("BB", 2));
  EXPECT_EQ(2112u, getHashCode("Aa", 2));
  // With no terminator, the length alone must bound the read.
  const char unterminated[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(96354u, getHashCode(unterminated, 3));
  // Wraps modulo 2^32.
  EXPECT_EQ(3999813608u, getHashCode("vault storage location", 22));
}

TEST(VolumeHelpers, BlanksAndUpperCase) {
  struct Case {
    const char* text;
    const char* leading;
    const char* trailing;
  };
  const Case cases[] = {
      {"   ", "", "   "}, {"", "", ""}, {"  a b  ", "a b  ", "  a b"}, {"\tx\t", "\tx\t", "\tx\t"}, {"x", "x", "x"},
  };
  for (const Case& c : cases) {
    // Two copies, because each function changes its argument; the checks cover both the returned
    // text and the changed one.
    std::string leading = c.text, trailing = c.text;
    EXPECT_EQ(c.leading, VaultUtilities::stripLeadingBlanks(leading)) << '"' << c.text << '"';
    EXPECT_EQ(c.leading, leading);
    EXPECT_EQ(c.trailing, VaultUtilities::stripTrailingBlanks(trailing)) << '"' << c.text << '"';
    EXPECT_EQ(c.trailing, trailing);
  }
  EXPECT_EQ("C:\\VAULT-1.DAT", VaultUtilities::upperCaseCopy("c:\\Vault-1.dat"));
}

}  // namespace
