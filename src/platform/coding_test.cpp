/*
 * Checks the integer packing and the bounded reader of coding.h. The table test appends values in
 * both orders, compares the buffers with bytes written out by hand, so that a mistake made alike
 * in packing and unpacking cannot hide, and reads the wider ones back. The last test drives a
 * ByteReader to its end and checks that refused reads leave its position alone.
 */
#include "platform/coding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The loop variable is unsigned so that 0xA5 gives the indexes 10 and 5; a negative char would
// index before the digits.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(CodingTest, EveryWidthInBothOrdersAgainstHandWrittenBytes) {
  struct Case {
    int width;
    std::uint64_t value;
    const char* le;
    const char* be;
  } cases[] = {
      {1, 0xA5, "A5", "A5"},
      {2, 0x1234, "3412", "1234"},
      {2, 0xFFFF, "FFFF", "FFFF"},
      {4, 0x01020304, "04030201", "01020304"},
      {4, 0x80000000, "00000080", "80000000"},
      {8, 0x0102030405060708ULL, "0807060504030201", "0102030405060708"},
      {8, 0xFFFFFFFFFFFFFFFEULL, "FEFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFE"},
  };
  for (const Case& c : cases) {
    std::string le, be;
    switch (c.width) {
      case 1:
        // Width 1 goes through the generic templates, as coding.h names no append helper for a
        // single byte.
        coding::append_le(le, static_cast<std::uint8_t>(c.value));
        coding::append_be(be, static_cast<std::uint8_t>(c.value));
        break;
      case 2:
        coding::append_le16(le, static_cast<std::uint16_t>(c.value));
        coding::append_be16(be, static_cast<std::uint16_t>(c.value));
        EXPECT_EQ(coding::get_le16(le.data()), c.value);
        EXPECT_EQ(coding::get_be16(be.data()), c.value);
        break;
      case 4:
        coding::append_le32(le, static_cast<std::uint32_t>(c.value));
        coding::append_be32(be, static_cast<std::uint32_t>(c.value));
        EXPECT_EQ(coding::get_le32(le.data()), c.value);
        EXPECT_EQ(coding::get_be32(be.data()), c.value);
        break;
      case 8:
        coding::append_le64(le, c.value);
        coding::append_be64(be, c.value);
        EXPECT_EQ(coding::get_le64(le.data()), c.value);
        EXPECT_EQ(coding::get_be64(be.data()), c.value);
        break;
    }
    EXPECT_EQ(hex(le), c.le) << c.value;
    EXPECT_EQ(hex(be), c.be) << c.value;
  }
}

TEST(CodingTest, SignedValuesRoundTripThroughTheirBits) {
  unsigned char b[8];
  coding::put_le<std::int32_t>(b, -2);
  EXPECT_EQ(coding::get_le32(b), 0xFFFFFFFEu);
  EXPECT_EQ(coding::get_le<std::int32_t>(b), -2);
  coding::put_be<std::int64_t>(b, INT64_MIN);
  // INT64_MIN has only its top bit set, and big-endian order stores the highest byte first.
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(coding::get_be<std::int64_t>(b), INT64_MIN);
  coding::put_le<std::int16_t>(b, -1);
  EXPECT_EQ(coding::get_le<std::int16_t>(b), -1);
}

TEST(CodingTest, AppendsToByteVectors) {
  std::vector<unsigned char> v;
  coding::append_be32(v, 0xDEADBEEF);
  coding::append_le16(v, 0x0102);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 0xDE);
  // The vector holds DE AD BE EF 02 01, so the second number starts at index 4 with its low byte.
  EXPECT_EQ(v[4], 0x02);
  coding::ByteReader r(v);
  EXPECT_EQ(r.be32(), 0xDEADBEEFu);
  EXPECT_EQ(r.le16(), 0x0102);
  EXPECT_TRUE(r.at_end());
}

TEST(CodingTest, ReaderRefusesToReadPastTheEndAndKeepsItsPlace) {
  const std::string bytes("\x01\x02\x03\x04\x05", 5);
  coding::ByteReader r(bytes);
  std::uint32_t v32 = 0;
  ASSERT_TRUE(r.try_le(&v32));
  EXPECT_EQ(v32, 0x04030201u);
  // The 7 is a marker: two bytes are asked for with one left, and the refused read must not
  // overwrite it.
  std::uint16_t v16 = 7;
  EXPECT_FALSE(r.try_be(&v16));
  EXPECT_EQ(v16, 7);
  EXPECT_EQ(r.position(), 4u);
  EXPECT_THROW(r.le16(), coding::ShortInput);
  EXPECT_THROW(r.bytes(2), coding::ShortInput);
  EXPECT_THROW(r.skip(2), coding::ShortInput);
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.u8(), 5);
  EXPECT_THROW(r.u8(), coding::ShortInput);
  char out[2];
  EXPECT_FALSE(r.try_bytes(out, 1));

  // An empty range starts at its end, yet requests for zero bytes succeed, since 0 remaining is
  // not less than 0.
  coding::ByteReader empty(nullptr, 0);
  EXPECT_TRUE(empty.at_end());
  EXPECT_TRUE(empty.try_skip(0));
  EXPECT_EQ(empty.bytes(0), "");
}

}  // namespace
