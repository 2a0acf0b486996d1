/*
 * Checks the exported password function for length, alphabet, buffer bounds, logging and refused
 * arguments, and then the generator behind it for an even spread over the alphabet.
 */
#include "installer/random_password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "installer/corvell_exports.h"
#include "tests/support/corvell_testing.h"

namespace {

TEST(GenerateRandomPassword, FillsTheLengthWithTheAlphabetAndAClosingZero) {
  corvell_testing::useInstallationLog("password.log");
  for (int length : {0, 1, 8, 64, 300}) {
    // The buffer is longer than needed and filled with 'x', so a write past the closing zero
    // shows: for length 8 the zero is at index 8 and index 9 must still be 'x'.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 8, 'x');
    GenerateRandomPassword(buffer.data(), length);
    const std::string password(buffer.data());
    EXPECT_EQ(password.size(), static_cast<std::size_t>(length));
    EXPECT_EQ(password.find_first_not_of(Corvell::kPasswordAlphabet), std::string::npos) << password;
    EXPECT_EQ(buffer[static_cast<std::size_t>(length) + 1], 'x');  // nothing past the closing zero
    // A password of one character could stand in the log by chance, and an empty one is found in
    // any text.
    if (length >= 8) {
      EXPECT_EQ(corvell_testing::installationLog("password.log").find(password), std::string::npos);
    }
  }
  EXPECT_NE(corvell_testing::installationLog("password.log").find("Corvell: Generated vault random password\n"),
            std::string::npos);
  char untouched[4] = {'a', 'b', 'c', 'd'};
  GenerateRandomPassword(untouched, -1);
  // The array has no closing zero, so its length is given.
  EXPECT_EQ(std::string(untouched, 4), "abcd");
  GenerateRandomPassword(nullptr, 8);
}

TEST(GenerateRandomPassword, DrawsEveryCharacterEquallyOften) {
  // Makes the expected count 1000 for each character.
  constexpr std::size_t kDraws = 70 * 1000;
  const std::string drawn = Corvell::randomPassword(kDraws);
  ASSERT_EQ(drawn.size(), kDraws);
  std::vector<double> counts(Corvell::kPasswordAlphabetSize, 0);
  for (char c : drawn) {
    const char* at = std::strchr(Corvell::kPasswordAlphabet, c);
    ASSERT_NE(at, nullptr);
    counts[static_cast<std::size_t>(at - Corvell::kPasswordAlphabet)] += 1;
  }
  const double expected = static_cast<double>(kDraws) / Corvell::kPasswordAlphabetSize;
  double chiSquare = 0;
  // A character drawn 1100 times instead of 1000 adds 100 * 100 / 1000 = 10 to the sum.
  for (double count : counts) chiSquare += (count - expected) * (count - expected) / expected;
  // 69 degrees of freedom: mean 69, deviation 11.7; 140 is six deviations
  // out, while "modulo 70" of a byte (no rejection) gives about 1180 here.
  EXPECT_LT(chiSquare, 140.0);
}

}  // namespace
