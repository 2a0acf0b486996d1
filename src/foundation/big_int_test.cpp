/*
 * Checks VBigInt against literal results. Formatting runs from a table of argument rows, while the
 * other tests build values from integers, words or text and read them back through a different
 * accessor, so that word order, carries and the signed or unsigned reading each show up as a wrong
 * number.
 */
#include "foundation/big_int.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// After the value, the fields stand in the order of Format's parameters; text is the exact output,
// padding included.
struct FormatCase {
  unsigned long long value;
  int flags, decimals, width, byteWords, blank;
  const char* text;
};

TEST(VBigInt, FormatTable) {
  // Neighbouring rows show the edges: 2047 is 1.999 KB, expected as 2.0 with one decimal but as 1
  // with none. Width 7 pads 12 with five blanks, yet does not cut the nine characters of
  // 1,234,567.
  const FormatCase cases[] = {
      {1536, 16, 1, 0, 1, 1, "1.5 KB"},
      {1024, 16, 1, 0, 1, 1, "1.0 KB"},
      {2047, 16, 1, 0, 1, 1, "2.0 KB"},
      {1, 16, 1, 0, 1, 1, "1 byte"},
      {1000, 16, 1, 0, 1, 1, "1,000 bytes"},
      {2047, 16, 0, 0, 1, 1, "1 KB"},
      {12, 0, 0, 7, 1, 1, "     12"},
      {1234567, 0, 0, 7, 1, 1, "1,234,567"},
      {1000, 32, 0, 0, 1, 1, "1000 bytes"},
      {0, 0, 0, 0, 0, 0, "0"},
      {0xFFFFFFFFFFFFFFFFull, 0, 0, 0, 0, 0, "18,446,744,073,709,551,615"},
      {0xFFFFFFFFFFFFFFFFull, 16, 0, 0, 1, 1, "15 EB"},
      {3u << 20, 2, 2, 0, 1, 0, "3.00MB"},
      {5, 7, 0, 0, 0, 1, "5 bytes"},           // unit 7..15 counts as bytes
      {5, 1, 3, 0, 1, 1, "0.005 KB"},
      {2, 1, 0, 0, 0, 1, "0 KB"},
      {1536, 16, 9, 0, 1, 1, "1.500 KB"},      // decimals clamp to 3
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(c.text, VBigInt(c.value).Format(c.flags, c.decimals, c.width, c.byteWords, c.blank))
        << c.value << " flags " << c.flags;
  }
}

TEST(VBigInt, ConstructionAndSignedness) {
  VBigInt minusOne(-1);
  EXPECT_EQ(0xFFFFFFFFu, minusOne.HiBits());
  EXPECT_TRUE(minusOne > VBigInt(1));  // compared unsigned
  EXPECT_EQ("-1", minusOne.GetNumStr());
  EXPECT_EQ(-1, minusOne.GetInt64());
  EXPECT_EQ(0u, VBigInt(0xFFFFFFFFu).HiBits());
  EXPECT_EQ(VBigInt(5u, 7u).GetInt64(), (7LL << 32) + 5);
  EXPECT_EQ(-5, VBigInt("-5").GetInt64());
  EXPECT_EQ(42, VBigInt("  +42abc").GetInt64());
  EXPECT_EQ(0, VBigInt(static_cast<const char*>(nullptr)).GetInt64());
  // The number is 2^32 + 1 and a fraction, so both words must be filled and the fraction dropped.
  EXPECT_EQ(0x100000001LL, VBigInt(4294967297.9).GetInt64());
  EXPECT_DOUBLE_EQ(18446744073709551615.0, minusOne.GetDouble());
  EXPECT_DOUBLE_EQ(2.5, VBigInt(5).DivideDP(2u));
  EXPECT_TRUE(!VBigInt());
}

TEST(VBigInt, Arithmetic) {
  EXPECT_EQ(VBigInt(3), VBigInt(7) / VBigInt(2));
  EXPECT_THROW(VBigInt(7) / VBigInt(), std::runtime_error);
  // EXPECT_THROW looks at the type alone, so the message is compared in a handler.
  try {
    VBigInt(1) / VBigInt(0);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("VBigInt: attempted division by zero detected!", e.what());
  }
  // This is 2^63, the top bit alone: 2^64 - 1 holds it once, and 12345 not at all.
  VBigInt top(0u, 0x80000000u);
  EXPECT_EQ(VBigInt(1), VBigInt(-1) / top);
  EXPECT_EQ(VBigInt(0), VBigInt(12345) / top);
  EXPECT_EQ(VBigInt(0u, 1u), VBigInt(0xFFFFFFFFu) + 1u);  // carry into high
  EXPECT_EQ(VBigInt(-1), VBigInt(0) - 1u);
  EXPECT_EQ(VBigInt(0), VBigInt(-1) * VBigInt(0));
  EXPECT_EQ(VBigInt(1), VBigInt(-1) * VBigInt(-1));  // modulo 2^64
  VBigInt v(10);
  v += 5LL;
  v -= 3ULL;
  v += VBigInt(100);
  EXPECT_EQ(112, v.GetInt64());
  // The postfix form returns 112 and leaves 113, so the prefix form then gives 114.
  EXPECT_EQ(112, (v++).GetInt64());
  EXPECT_EQ(114, (++v).GetInt64());
  EXPECT_EQ(113, (--v).GetInt64());
}

TEST(VBigInt, ShiftsAndBytes) {
  VBigInt v(0x12345678u, 0x9ABCDEF0u);
  EXPECT_EQ(v, v << 0);
  EXPECT_EQ(VBigInt(0u, 0x80000000u), VBigInt(1) << 63);
  EXPECT_EQ(VBigInt(0x9ABCDEF0u), v >> 32);
  EXPECT_EQ(VBigInt(1), VBigInt(-1) >> 63);  // logical
  EXPECT_EQ(0x78, v.GetByte(0));
  EXPECT_EQ(0x9A, v.GetByte(7));
  // Byte 7 is the most significant; setting it to 0x01 also clears the sign bit, so GetInt64 gives
  // a positive number.
  v.SetByte(7, 0x01);
  EXPECT_EQ(0x01BCDEF012345678LL, v.GetInt64());
  // 0x1FF needs nine bits and so two bytes; bit 56 lies in the eighth byte.
  EXPECT_EQ(2, VBigInt(0x1FF).BytesUsed());
  EXPECT_EQ(8, (VBigInt(1) << 56).BytesUsed());
  EXPECT_EQ(0, VBigInt().BytesUsed());
}

TEST(VBigInt, ComparisonIsUnsigned) {
  // This compares 1 with 2^32; a comparison led by the low words would answer the other way.
  EXPECT_TRUE(VBigInt(1u, 0u) < VBigInt(0u, 1u));
  EXPECT_TRUE(VBigInt(2) >= VBigInt(2));
  EXPECT_TRUE(VBigInt(2) <= VBigInt(3));
  EXPECT_TRUE(VBigInt(2) != VBigInt(3));
  EXPECT_FALSE(VBigInt(-2) < VBigInt(3));
}

}  // namespace
