/*
 * Checks the setting grammar by running tables of texts through the parse overloads, then checks
 * format and parseOrThrow with single values. Each number text goes to all three integer targets,
 * since one text can fit one type and be refused or wrapped by another. Targets start with a known
 * value, which shows whether parse wrote to them.
 */
#include "config/setting_conversion.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace {

using SettingConversion::parse;

// One text with its expected outcome per target type. Where a flag is false, the value after it is
// a filler that the test does not compare.
struct NumberCase {
  const char* text;
  bool asInt;  // converts to int32
  std::int32_t intValue;
  bool asUnsigned;  // converts to uint32
  std::uint32_t unsignedValue;
  bool asShort;  // converts to uint16
  std::uint16_t shortValue;
};

// The grammar of the settings: optional sign, decimal digits, nothing else;
// an unsigned target wraps a leading "-".
const NumberCase kNumbers[] = {
    {"0", true, 0, true, 0, true, 0},
    {"25", true, 25, true, 25, true, 25},
    {"+25", true, 25, true, 25, true, 25},
    {"007", true, 7, true, 7, true, 7},
    {"-1", true, -1, true, 4294967295u, true, 65535},
    {"-0", true, 0, true, 0, true, 0},
    {"2147483647", true, 2147483647, true, 2147483647u, false, 0},
    {"2147483648", false, 0, true, 2147483648u, false, 0},
    {"-2147483648", true, -2147483647 - 1, true, 2147483648u, false, 0},
    {"-2147483649", false, 0, true, 2147483647u, false, 0},
    {"4294967295", false, 0, true, 4294967295u, false, 0},
    {"4294967296", false, 0, false, 0, false, 0},
    {"-4294967295", false, 0, true, 1, false, 0},
    {"-4294967296", false, 0, false, 0, false, 0},
    {"99999999999999999999", false, 0, false, 0, false, 0},
    {"65535", true, 65535, true, 65535, true, 65535},
    {"65536", true, 65536, true, 65536, false, 0},
    {"-65535", true, -65535, true, 4294901761u, true, 1},
    {"70000", true, 70000, true, 70000, false, 0},
    {"", false, 0, false, 0, false, 0},
    {"+", false, 0, false, 0, false, 0},
    {"-", false, 0, false, 0, false, 0},
    {"+-1", false, 0, false, 0, false, 0},
    {" 5", false, 0, false, 0, false, 0},
    {"5 ", false, 0, false, 0, false, 0},
    {"12abc", false, 0, false, 0, false, 0},
    {"abc", false, 0, false, 0, false, 0},
    {"0x10", false, 0, false, 0, false, 0},
    {"1e3", false, 0, false, 0, false, 0},
    {"1.0", false, 0, false, 0, false, 0},
};

// The rows around each limit matter most: "-2147483649" is refused as int32 but wraps to
// 4294967296 - 2147483649 = 2147483647 as uint32, and is refused as uint16 because its magnitude
// is above 65535.
TEST(SettingConversion, NumbersFollowTheSettingsGrammar) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    // No row expects 123, so finding it afterwards means that parse did not assign.
    std::int32_t i = 123;
    std::uint32_t u = 123;
    std::uint16_t s = 123;
    EXPECT_EQ(parse(c.text, i), c.asInt);
    EXPECT_EQ(parse(c.text, u), c.asUnsigned);
    EXPECT_EQ(parse(c.text, s), c.asShort);
    EXPECT_EQ(i, c.asInt ? c.intValue : 123);  // a refused text leaves the value
    EXPECT_EQ(u, c.asUnsigned ? c.unsignedValue : 123u);
    EXPECT_EQ(s, c.asShort ? c.shortValue : 123);
  }
}

TEST(SettingConversion, BoolsAreOnlyTheFiveTexts) {
  const struct {
    const char* text;
    bool converts;
    bool value;
  } cases[] = {
      {"0", true, false},      {"1", true, true},   {"+0", true, false},  {"+1", true, true},   {"-0", true, false},
      {"-1", false, false},    {"2", false, false}, {"00", false, false}, {"01", false, false}, {"true", false, false},
      {"false", false, false}, {"", false, false},  {" 1", false, false}, {"1 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from true, the texts for false pass only if parse really assigns false.
    bool value = true;
    EXPECT_EQ(parse(c.text, value), c.converts);
    if (c.converts) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(SettingConversion, FormatsDecimalText) {
  EXPECT_EQ(SettingConversion::format(std::uint16_t{65535}), "65535");
  EXPECT_EQ(SettingConversion::format(std::uint32_t{4294967295u}), "4294967295");
  // The minimum is written as a subtraction because 2147483648 does not fit an int, and the minus
  // sign is applied only after the literal has its type.
  EXPECT_EQ(SettingConversion::format(std::int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(SettingConversion::format(true), "1");
  EXPECT_EQ(SettingConversion::format(false), "0");
}

TEST(SettingConversion, ParseOrThrowRaisesBadLexicalCast) {
  EXPECT_EQ(SettingConversion::parseOrThrow<std::int32_t>("-7"), -7);
  EXPECT_THROW(SettingConversion::parseOrThrow<std::int32_t>("abc"), boost::bad_lexical_cast);
  // "00" would convert as a number, so this shows that the bool overload was chosen.
  EXPECT_THROW(SettingConversion::parseOrThrow<bool>("00"), boost::bad_lexical_cast);
}

}  // namespace
