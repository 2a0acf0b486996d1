#include "platform/case_blind.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseBlindTest, OnlyAsciiLettersFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Vault.CFG", "vault.cfg", true},
      {"ABCXYZ", "abcxyz", true},
      {"a", "ab", false},           // a prefix is not the name
      {"@[`{", "@[`{", true},       // the neighbours of the letters stay apart
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // UTF-8 letters are kept as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::equal_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(platform::equal_nocase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(platform::equal_nocase(std::string_view("A\0B", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(platform::equal_nocase(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_EQ(platform::fold_case("MiXeD-\xC3\x84_1"), "mixed-\xC3\x84_1");
}

}  // namespace
