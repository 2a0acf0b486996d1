/*
 * Checks the CRC functions against independent sources: a bit-by-bit reference for each kind, zlib
 * for the reflected kinds, and fixed values for a short digit string. Random buffers come from
 * fixed seeds, so a failure can be repeated. Further tests cover chaining, empty input and the
 * patching of a buffer, and the last one checks AdlerCrc against zlib's adler32.
 */
#include "foundation/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/adler_crc.h"

namespace {

using CrcPtr = std::unique_ptr<crc, decltype(&crc_destroy)>;

// The cast lets tests pass numbers outside the enumerators. The pointer releases the record
// through crc_destroy, and a temporary one lives until the end of the full expression, long enough
// for the call that uses it.
CrcPtr make(int kind) { return CrcPtr(crc_create(static_cast<crc_t>(kind)), &crc_destroy); }

// Bit-at-a-time register update, the textbook definition of each bit order.
std::uint32_t bitwise(bool reflected, std::uint32_t c, const std::string& data) {
  for (unsigned char b : data) {
    if (reflected) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    } else {
      c ^= std::uint32_t{b} << 24;
      for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
  }
  return c;
}

// The mt19937 sequence is set by the standard, so a seed gives the same bytes on every platform;
// each character keeps the low eight bits of a draw.
std::string randomBytes(std::size_t length, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(Crc, EveryKindAndStartAgainstBitwiseReference) {
  const std::uint32_t starts[] = {0, 0xFFFFFFFFu, 7, 0x12345678u, 0x80000001u};
  // The lengths lie around the 16-byte step of the direct kinds: 15 uses only the single-byte
  // loop, 16 only the block loop, and 4099 makes 256 blocks and three single bytes.
  const std::size_t lengths[] = {1, 3, 7, 8, 9, 15, 16, 17, 64, 1000, 4099};
  for (int kind = 1; kind <= 5; ++kind) {
    CrcPtr record = make(kind);
    ASSERT_TRUE(record) << kind;
    bool reflected = kind == 1 || kind == 3 || kind == 4;
    EXPECT_EQ(reflected ? 1 : 0, record->reflected);
    EXPECT_EQ(0x04C11DB7u, record->polynomial);
    for (std::uint32_t start : starts) {
      for (std::size_t length : lengths) {
        std::string data = randomBytes(length, static_cast<unsigned>(length * 31 + kind));
        std::uint32_t reg = bitwise(reflected, start, data);
        auto n = static_cast<std::uint32_t>(length);
        EXPECT_EQ(reg, crc_byte_calculate(record.get(), data.data(), n, start)) << kind << " " << start << " " << n;
        // The closing XOR uses the start value, not a fixed constant, so the reference must do the
        // same.
        EXPECT_EQ(reg ^ start, crc_calculate(record.get(), data.data(), n, start)) << kind << " " << start;
      }
    }
  }
}

TEST(Crc, ReflectedKindsMatchZlib) {
  std::string data = randomBytes(100003, 5);
  // zlib complements the register on entry and on exit, so its start 0 corresponds to start
  // 0xFFFFFFFF here.
  auto zlibCrc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), 100003));
  for (int kind : {1, 3, 4}) {
    EXPECT_EQ(zlibCrc, crc_calculate(make(kind).get(), data.data(), 100003, 0xFFFFFFFFu));
  }
  EXPECT_EQ(zlibCrc, crc_of(data));
  EXPECT_EQ(0u, crc_of(""));
}

TEST(Crc, KnownValuesOfTheCheckString) {
  const char text[] = "123456789";
  EXPECT_EQ(0xCBF43926u, crc_calculate(make(1).get(), text, 9, 0xFFFFFFFFu));
  EXPECT_EQ(0xFC891918u, crc_calculate(make(5).get(), text, 9, 0xFFFFFFFFu));
  // Without the final XOR the results are the complements of the two above: ~0xCBF43926 is
  // 0x340BC6D9.
  EXPECT_EQ(0x340BC6D9u, crc_byte_calculate(make(1).get(), text, 9, 0xFFFFFFFFu));
  EXPECT_EQ(0x0376E6E7u, crc_byte_calculate(make(5).get(), text, 9, 0xFFFFFFFFu));
  EXPECT_EQ(0x77073096u, make(1)->table[1]);
  EXPECT_EQ(0xEDB88320u, make(1)->table[128]);
  EXPECT_EQ(0x04C11DB7u, make(2)->table[1]);
}

TEST(Crc, ChainedCallsContinueOneComputation) {
  std::string data = randomBytes(333, 9);
  for (int kind = 1; kind <= 5; ++kind) {
    CrcPtr record = make(kind);
    std::uint32_t whole = crc_byte_calculate(record.get(), data.data(), 333, 0xFFFFFFFFu);
    // The cut at 100 is no multiple of 16, so the first call ends in the single-byte loop and the
    // second starts from its register.
    std::uint32_t part = crc_byte_calculate(record.get(), data.data(), 100, 0xFFFFFFFFu);
    EXPECT_EQ(whole, crc_byte_calculate(record.get(), data.data() + 100, 233, part)) << kind;
  }
}

TEST(Crc, EmptyBufferAndUnknownKinds) {
  CrcPtr record = make(1);
  EXPECT_EQ(0u, crc_calculate(record.get(), "", 0, 0xFFFFFFFFu));
  EXPECT_EQ(7u, crc_calculate(record.get(), "", 0, 7));
  EXPECT_EQ(7u, crc_byte_calculate(record.get(), "", 0, 7));
  // 0 and 6 lie just outside the valid kinds 1 to 5.
  EXPECT_EQ(nullptr, crc_create(static_cast<crc_t>(0)));
  EXPECT_EQ(nullptr, crc_create(static_cast<crc_t>(6)));
  EXPECT_EQ(0u, crc_destroy(nullptr));
}

TEST(Crc, ReverseCrcPatchesTheFirstFourBytes) {
  for (std::uint32_t target : {0x12345678u, 0u, 0xFFFFFFFFu}) {
    std::string original = randomBytes(20, 3);
    std::vector<unsigned char> data(original.begin(), original.end());
    reverse_crc(data.data(), 20, target);
    EXPECT_EQ(target, crc_calculate(make(1).get(), reinterpret_cast<const char*>(data.data()), 20, 0xFFFFFFFFu));
    // Bytes from the fifth on must be untouched; only the first four may be spent on reaching the
    // target.
    EXPECT_EQ(original.substr(4), std::string(data.begin() + 4, data.end()));
  }
  // With exactly four bytes the whole buffer is replaced, the smallest size that can be patched.
  std::vector<unsigned char> four = {1, 2, 3, 4};
  reverse_crc(four.data(), 4, 0xCAFEBABEu);
  EXPECT_EQ(0xCAFEBABEu, crc_calculate(make(1).get(), reinterpret_cast<const char*>(four.data()), 4, 0xFFFFFFFFu));
  std::vector<unsigned char> three = {1, 2, 3};
  reverse_crc(three.data(), 3, 0x12345678u);
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), three);
}

TEST(AdlerCrc, BlockAndByteUpdatesAgree) {
  const std::string text = "123456789";
  AdlerCrc standard(1);
  standard.process_bytes(text.data(), 9);
  EXPECT_EQ(0x091E01DEu, standard.checksum());
  AdlerCrc zero;
  zero.process_block(text.data(), text.data() + 9);
  // Starting from 0 instead of 1 lowers the low half by 1, and the high half by 9 because it adds
  // up the low half once per byte.
  EXPECT_EQ(0x091501DDu, zero());

  std::string high = randomBytes(6000, 11);  // bytes of 128 and above, past zlib's 5552-byte step
  for (std::uint32_t start : {0u, 1u}) {
    AdlerCrc block(start);
    block.process_bytes(high.data(), 6000);
    AdlerCrc bytes(start);
    // char may be signed, so the cast keeps bytes of 128 and above from arriving as negative
    // values.
    for (char c : high) bytes(static_cast<unsigned char>(c));
    EXPECT_EQ(block.checksum(), bytes.checksum());
    EXPECT_EQ(static_cast<std::uint32_t>(adler32(start, reinterpret_cast<const Bytef*>(high.data()), 6000)),
              bytes.checksum());
  }
  AdlerCrc copy;
  copy = standard;
  // Resetting the copy must leave the source alone, which the last expectation confirms.
  copy.reset(1);
  EXPECT_EQ(1u, copy());
  EXPECT_EQ(0x091E01DEu, standard());
}

}  // namespace
