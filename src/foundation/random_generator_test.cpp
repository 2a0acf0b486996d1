#include "foundation/random_generator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "foundation/isaac_crypto_prng.h"

namespace {

using Isaac = ISAACCryptoPRNGTemplate<std::uint32_t>;

// The reference ISAAC's published output (randvect.txt) for the all-zero
// seed: its first printed batch begins with these words and its second ends
// with 0x4bb5af29. Here the first batch is drawn at construction and each
// batch is handed out backwards, so the printed batch is draws 257 to 512.
TEST(Isaac, ZeroSeedGivesThePublishedVectors) {
  const std::uint32_t firstPrinted[] = {0xf650e4c8, 0xe448e96d, 0x98db2fb4, 0xf5fad54f, 0x433f1afb, 0xedec154a,
                                        0xd8370487, 0x46ca4f9a, 0x5de3743e, 0x88381097, 0xf1d444eb, 0x823cedb6,
                                        0x6a83e1e0, 0x4a5f6355, 0xc7442433, 0x25890e2e, 0x7452e319, 0x57161df6};
  Isaac generator(1, 2, 3);
  generator.seed(0, 0, 0, nullptr);
  std::vector<std::uint32_t> draws;
  for (int i = 0; i < 513; ++i) draws.push_back(generator.next());
  for (int j = 0; j < 18; ++j) EXPECT_EQ(firstPrinted[j], draws[511 - j]) << j;
  EXPECT_EQ(0x4bb5af29u, draws[512]);
}

TEST(Isaac, SameSeedWordsGiveTheSameSequence) {
  Isaac one(7, 8, 9), two(7, 8, 9), other(7, 8, 10);
  bool differs = false;
  for (int i = 0; i < 600; ++i) {
    std::uint32_t value = one.next();
    EXPECT_EQ(value, two.next());
    differs = differs || value != other.next();
  }
  EXPECT_TRUE(differs);
}

TEST(RandomGenerator, OsSeededGeneratorsDifferAndCopiesFollowTheSource) {
  RandomGenerator one, two;
  EXPECT_NE(one.randomString(32), two.randomString(32));
  RandomGenerator copy(one);
  EXPECT_EQ(one.randomString(600), copy.randomString(600));
}

TEST(RandomGenerator, RandomIntRangeAndEndWeights) {
  RandomGenerator generator;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(5, generator.randomInt(5, 5));
  std::vector<int> counts(11);
  const int draws = 110000;
  for (int i = 0; i < draws; ++i) {
    int v = generator.randomInt(0, 10);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 10);
    ++counts[v];
  }
  // Expected 5,500 at the ends and 11,000 inside.
  EXPECT_NEAR(5500, counts[0], 600);
  EXPECT_NEAR(5500, counts[10], 600);
  EXPECT_NEAR(11000, counts[5], 900);
  int ones = 0;
  for (int i = 0; i < 10000; ++i) ones += generator.randomInt(0, 1);
  EXPECT_NEAR(5000, ones, 500);
  int v = generator.randomInt(-2147483647 - 1, 2147483647);  // the whole int range
  (void)v;
}

TEST(RandomGenerator, Strings) {
  RandomGenerator generator;
  char buffer[8] = {};
  EXPECT_EQ(0, generator.randomString(buffer, 0));
  EXPECT_EQ(0, generator.randomString(nullptr, 8));
  EXPECT_EQ(0, generator.randomString(buffer, -1));
  EXPECT_EQ(8, generator.randomString(buffer, 8));
  std::string bytes = generator.randomString(4000);
  EXPECT_EQ(4000u, bytes.size());
  EXPECT_EQ(std::string::npos, bytes.find('\0'));
  EXPECT_EQ("", generator.randomString(-3));
  EXPECT_EQ("", generator.randomAphanumericString(0));
  std::string text = generator.randomAphanumericString(500);
  ASSERT_EQ(500u, text.size());
  for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
