#include "jobs/repl_config_helper.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

TEST(ReplConfigHelperTest, KeysAreWellFormedDistinctAndUseTheWholeAlphabet) {
  const std::string alphabet = ReplConfigHelper::kKeyAlphabet;
  std::set<std::string> keys;
  std::map<char, int> uses;
  for (int i = 0; i < 10000; ++i) {
    const std::string key = ReplConfigHelper::generateOTRK();
    ASSERT_EQ(11u, key.size()) << key;
    for (std::size_t at = 0; at < key.size(); ++at) {
      if (at == 5) {
        ASSERT_EQ('-', key[at]) << key;
      } else {
        ASSERT_NE(std::string::npos, alphabet.find(key[at])) << key;
        ++uses[key[at]];
      }
    }
    keys.insert(key);
  }
  // Keys made within one second differ (24^10 of them).
  EXPECT_EQ(10000u, keys.size());
  // 100,000 draws: about 4,167 each; a character never drawn or drawn far
  // too often shows a broken draw, not chance.
  ASSERT_EQ(24u, uses.size());
  for (const auto& use : uses) {
    EXPECT_GT(use.second, 3500) << use.first;
    EXPECT_LT(use.second, 4900) << use.first;
  }
}

}  // namespace
