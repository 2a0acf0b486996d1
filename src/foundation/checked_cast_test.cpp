/*
 * Tests checkedCast at the bounds of its target types: the last value that fits must come back
 * unchanged, and the next one must raise out_of_range with the full expected message. Comparing
 * messages rather than only the exception type tells overflow from underflow and checks that file
 * and line are passed through.
 */
#include "foundation/checked_cast.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Turns the exception into its text, so a failed cast can be compared within one expectation; line
// and file are fixed to match the two constants below.
template <typename Target, typename Source>
std::string castError(Source value) {
  try {
    checkedCast<Target>(value, 42, "src/foundation/x.cpp");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

const std::string kOver = "Overflow when casting a value at src/foundation/x.cpp (42)";
const std::string kUnder = "Underflow when casting a value at src/foundation/x.cpp (42)";

TEST(CheckedCast, SignedToUnsigned8) {
  // The outer parentheses keep the preprocessor from taking the comma between the template
  // arguments as a separator of macro arguments.
  EXPECT_EQ(255, (checkedCast<std::uint8_t, std::int32_t>(255, 1, "f")));
  EXPECT_EQ(0, (checkedCast<std::uint8_t, std::int32_t>(0, 1, "f")));
  EXPECT_EQ(kOver, (castError<std::uint8_t, std::int32_t>(256)));
  // checkedCast tests value > 0 before comparing as unsigned; otherwise -1 would look larger than
  // 255 and be reported as an overflow.
  EXPECT_EQ(kUnder, (castError<std::uint8_t, std::int32_t>(-1)));
}

TEST(CheckedCast, UnsignedToSigned32) {
  EXPECT_EQ(2147483647, (checkedCast<std::int32_t, std::uint32_t>(2147483647u, 1, "f")));
  EXPECT_EQ(kOver, (castError<std::int32_t, std::uint32_t>(2147483648u)));
  // A bare cast would turn this into -1, yet the source is unsigned, so the report must be
  // overflow.
  EXPECT_EQ(kOver, (castError<std::int32_t, std::uint32_t>(0xFFFFFFFFu)));
}

TEST(CheckedCast, UnsignedToUnsigned8And32) {
  EXPECT_EQ(255, (checkedCast<std::uint8_t, std::uint32_t>(255u, 1, "f")));
  EXPECT_EQ(kOver, (castError<std::uint8_t, std::uint32_t>(256u)));
  for (std::uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(v, (checkedCast<std::uint32_t, std::uint32_t>(v, 1, "f")));
  }
}

TEST(CheckedCast, SignedToUnsigned16) {
  EXPECT_EQ(65535, (checkedCast<std::uint16_t, std::int32_t>(65535, 1, "f")));
  EXPECT_EQ(kOver, (castError<std::uint16_t, std::int32_t>(65536)));
  EXPECT_EQ(kUnder, (castError<std::uint16_t, std::int32_t>(-1)));
}

TEST(CheckedCast, WiderPairsBehaveAlike) {
  EXPECT_EQ(0xFFFFFFFFu, (checkedCast<std::uint32_t, std::uint64_t>(0xFFFFFFFFull, 1, "f")));
  EXPECT_EQ(kOver, (castError<std::uint32_t, std::uint64_t>(0x100000000ull)));
  // One below the smallest 32-bit value; the next line takes that smallest value itself, which
  // fits.
  EXPECT_EQ(kUnder, (castError<std::int32_t, std::int64_t>(-2147483649LL)));
  EXPECT_EQ(-2147483648LL, (checkedCast<std::int32_t, std::int64_t>(-2147483648LL, 1, "f")));
  EXPECT_EQ(kUnder, (castError<std::uint64_t, std::int64_t>(-1)));
}

TEST(CheckedCast, MacroNamesCallersPlace) {
  try {
    CHECKED_CAST(std::uint8_t, 300);
    FAIL();
  } catch (const std::out_of_range& e) {
    std::string text = e.what();
    EXPECT_EQ(0u, text.find("Overflow when casting a value at "));
    // Only the end of the path is matched, since what __FILE__ puts before it depends on how the
    // compiler was called.
    EXPECT_NE(std::string::npos, text.find("checked_cast_test.cpp ("));
  }
}

}  // namespace
