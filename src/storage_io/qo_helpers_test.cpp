/*
 * Checks the text and rounding helpers at their edges: short buffers, null and empty input, bytes
 * outside ASCII and exact halves. The two directory questions are not tested here.
 */
#include "storage_io/qo_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(QoHelpers, StrcpyAlwaysTerminatesInsideTheBuffer) {
  struct Case {
    const char* src;
    unsigned size;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdef", 1, ""}, {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"ab", 8, "ab"}, {"", 3, ""}, {nullptr, 3, ""},
  };
  for (const Case& c : cases) {
    char buffer[10];
    // The filler makes a stray write visible; zeros would look like a terminator.
    std::memset(buffer, '#', sizeof buffer);
    qo_strcpy(buffer, c.src, c.size);
    EXPECT_STREQ(c.expected, buffer) << (c.src ? c.src : "null") << " " << c.size;
    // Nothing beyond the terminator is touched.
    EXPECT_EQ('#', buffer[std::strlen(c.expected) + 1]);
  }
  char untouched[2] = {'#', '#'};
  qo_strcpy(untouched, "abc", 0);
  EXPECT_EQ('#', untouched[0]);
}

TEST(QoHelpers, StrcpyUpper) {
  char buffer[32];
  // The byte 0xE9 is no letter in the default "C" locale, so it is copied unchanged but still
  // counted among the ten.
  EXPECT_EQ(10, strcpyUpper(buffer, "ab1-Cd\xe9z.x"));
  EXPECT_STREQ("AB1-CD\xe9Z.X", buffer);
  EXPECT_EQ(0, strcpyUpper(buffer, ""));
  EXPECT_STREQ("", buffer);
}

TEST(QoHelpers, DriveNumber) {
  EXPECT_TRUE(qo_HasDriveNumber("C:\\x"));
  EXPECT_TRUE(qo_HasDriveNumber("z:"));
  EXPECT_FALSE(qo_HasDriveNumber("\\\\srv\\share"));
  EXPECT_FALSE(qo_HasDriveNumber("1:\\x"));
  EXPECT_FALSE(qo_HasDriveNumber("C"));
  EXPECT_FALSE(qo_HasDriveNumber(""));
  EXPECT_FALSE(qo_HasDriveNumber(nullptr));
}

TEST(QoHelpers, RoundToDecimals) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  // 2.375 is exact in binary, so 0.375 * 100 is exactly 37.5 and tests the true half: 2.38 for the
  // positive value, -2.37 for the negative one.
  const Case cases[] = {
      {2.375, 2, 2.38}, {2.3749, 2, 2.37}, {-2.375, 2, -2.37},     {2.5, 0, 3.0},
      {2.4, 0, 2.0},    {-2.9, 0, -2.0},   {1234.5678, 1, 1234.6}, {0.0, 3, 0.0},
  };
  for (const Case& c : cases) {
    double value = c.value;
    roundToDecimals(&value, c.decimals);
    EXPECT_DOUBLE_EQ(c.expected, value) << c.value << " to " << c.decimals;
  }
}

}  // namespace
