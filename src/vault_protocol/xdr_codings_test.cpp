/*
 * Checks the XDR codings byte by byte. Values are encoded through an XDRWriter and compared as hex
 * text, and byte strings are read through an XDRReader and compared as values. The helpers use a
 * fresh stream at the default protocol version, while the field table test sets the version on
 * both streams itself. The XdrFields specialization for Sample must stand in DIVA::RPCXDR before a
 * Sample is first coded, so the anonymous namespace is closed and opened again around it.
 */
#include "vault_protocol/xdr_codings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace DIVA::RPCXDR;

std::string hex(const std::vector<char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Through unsigned char, since a plain char may be signed: 0xFE as -2 would give a negative
    // index into digits.
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

template <class T>
std::string encoded(const T& value) {
  XDRWriter writer;
  encode(writer, value);
  return hex(writer.bytes());
}

template <class T>
T decoded(const std::string& bytes) {
  // Bytes left over after the value go unnoticed here; tests that care check remaining() on a
  // reader of their own.
  XDRReader reader(bytes);
  T value{};
  decode(reader, value);
  return value;
}

const char kOverflow[] = "Overflow in xdr - possible version mismatch";

TEST(XdrCodingsTest, WireFormsOfTheSharedCodings) {
  EXPECT_EQ("00 00 00 03 61 62 63", encoded(std::string("abc")));  // no padding
  EXPECT_EQ("00 00 00 00", encoded(std::string()));
  EXPECT_EQ("00 00 00 01", encoded(true));
  EXPECT_EQ("ff ff ff fe", encoded(std::int16_t{-2}));  // sign-extended
  EXPECT_EQ("00 00 ff fe", encoded(std::uint16_t{0xFFFE}));
  EXPECT_EQ("7f", encoded(std::uint8_t{0x7F}));                    // one byte
  EXPECT_EQ("00 00 00 02 00 00 00 01", encoded(VBigInt(2u, 1u)));  // low word first
  EXPECT_EQ("00 00 00 01 00 00 00 02", encoded(std::make_pair(1u, 2u)));
  EXPECT_EQ("00 00 00 02 00 00 00 01 78 00 00 00 01 79", encoded(std::vector<std::string>{"x", "y"}));
  // The length, the four characters of the path, then the name space as a word, 8 for this drive
  // path.
  EXPECT_EQ("00 00 00 04 43 3a 5c 61 00 00 00 08", encoded(VFileName("C:\\a")));

  // The lengths are given because the literals hold zero bytes, at which a string built from the
  // pointer alone would end. The word 2 reads as true, though true is written as 1.
  EXPECT_TRUE(decoded<bool>(std::string("\0\0\0\2", 4)));
  EXPECT_EQ(-2, decoded<std::int16_t>(std::string("\x12\x34\xff\xfe", 4)));  // low 16 bits kept
  const VBigInt big = decoded<VBigInt>(std::string("\0\0\0\2\0\0\0\1", 8));
  // The first word is the low half: 1 * 2^32 + 2.
  EXPECT_EQ(0x100000002LL, big.GetInt64());
  const VFileName name = decoded<VFileName>(std::string("\0\0\0\3a/b\0\0\0\2", 11));
  EXPECT_EQ("a/b", name.GetPath());
  EXPECT_EQ(2, name.GetNameSpace());
}

TEST(XdrCodingsTest, IsotimeTakesTwentyBytesAndKeepsTheTypeBitsOnRead) {
  isotime time(2012, 1, 5, 13, 45, 12, 34, 5, 6);
  // Zone -120 in twelve bits is 4096 - 120 = 3976, or 0xF88; with the type above it the word ends
  // in 1f 88.
  time.typeAndZone = 0x1000 | 0x0F88;  // type 1, zone -120
  time.reserved[0] = 0x11;
  time.reserved[3] = 0x44;
  // The reserved bytes travel last to first, so 0x44 from reserved[3] comes before 0x11 from
  // reserved[0].
  EXPECT_EQ("00 00 1f 88 00 00 07 dc 01 05 0d 2d 0c 22 05 06 44 00 00 11", encoded(time));

  isotime read;
  read.typeAndZone = 0xA000;  // these bits stay
  XDRReader reader(std::string("\xff\xff\xff\x3c\xff\xff\xff\xff\x0c\x1f\x17\x3b\x3b\x63\x09\x09\x01\x02\x03\x04", 20));
  decode(reader, read);
  EXPECT_EQ(0xAF3C, read.typeAndZone);  // zone 0xF3C, -196 minutes
  EXPECT_EQ(-1, read.year);
  EXPECT_EQ(12, read.month);
  EXPECT_EQ(0x63, read.centiseconds);
  EXPECT_EQ(0x04, read.reserved[0]);
  EXPECT_EQ(0x01, read.reserved[3]);
  EXPECT_EQ(0u, reader.remaining());
}

TEST(XdrCodingsTest, ByteBlocksUpToTheLimitBothWays) {
  const std::vector<char> limit(kMaxByteBlock, 'x');
  XDRWriter writer;
  encode(writer, limit);
  XDRReader reader(std::string(writer.bytes().begin(), writer.bytes().end()));
  std::vector<char> back;
  decode(reader, back);
  EXPECT_EQ(limit, back);

  XDRWriter tooMany;
  try {
    encode(tooMany, std::vector<char>(kMaxByteBlock + 1, 'x'));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Too many bytes for xdr", e.what());
  }
  std::string over("\0\0\x20\x01", 4);
  over.append(kMaxByteBlock + 1, 'x');
  XDRReader overReader(over);
  EXPECT_THROW(
      try { decode(overReader, back); } catch (const std::runtime_error& e) {
        // overflow_error derives from runtime_error, so the type alone would not tell the limit
        // from a short buffer. The message is compared before the exception goes on to
        // EXPECT_THROW.
        EXPECT_STREQ("Too many bytes for xdr", e.what());
        throw;
      },
      std::runtime_error);
}

TEST(XdrCodingsTest, ReadsPastTheBytesFailWithoutAllocating) {
  const std::string cases[] = {
      std::string("\0\0\0\5abc", 7),       // a string longer than the rest
      std::string("\x7f\xff\xff\xff", 4),  // a huge string length
      std::string("\0\0\0", 3),            // a short word
  };
  for (const std::string& bytes : cases) {
    XDRReader reader(bytes);
    std::string text;
    try {
      decode(reader, text);
      FAIL() << bytes.size();
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(kOverflow, e.what());
      // A refused read leaves the position alone: the length word was consumed in the first two
      // cases, while in the third it was itself too short.
      EXPECT_EQ(bytes.size() == 3 ? 0u : 4u, reader.position());
    }
  }
  // A list count beyond what the bytes could hold.
  XDRReader list(std::string("\x10\0\0\0\0\0\0\0", 8));
  std::vector<std::string> texts;
  EXPECT_THROW(decode(list, texts), std::overflow_error);
  EXPECT_TRUE(texts.empty());
}

// A record with a gated and a narrowed field, coded by its table.
struct Sample {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t added = 0;    // from 5500 on
  std::uint32_t dropped = 0;  // below 5700
  std::uint16_t part = 0;     // a word on the wire
};

}  // namespace

namespace DIVA {
namespace RPCXDR {
template <>
struct XdrFields<Sample> {
  // The order of the table is the order on the wire. The numbers after a member are the version it
  // starts at and the version it ends before; 77 is what a reader stores when the version leaves
  // the field out.
  static const auto& fields() {
    static const auto table =
        std::make_tuple(field(&Sample::id), field(&Sample::name), field(&Sample::added, 5500),
                        field(&Sample::dropped, 0, 5700, 77u), narrowedField<std::uint32_t>(&Sample::part));
    return table;
  }
};
}  // namespace RPCXDR
}  // namespace DIVA

namespace {

TEST(XdrCodingsTest, FieldTablesFollowTheVersion) {
  Sample sample;
  sample.id = 1;
  sample.name = "n";
  sample.added = 2;
  sample.dropped = 3;
  sample.part = 4;
  const struct {
    std::uint32_t version;
    const char* wire;
  } cases[] = {
      {0, "00 00 00 01 00 00 00 01 6e 00 00 00 03 00 00 00 04"},
      {5500, "00 00 00 01 00 00 00 01 6e 00 00 00 02 00 00 00 03 00 00 00 04"},
      {5700, "00 00 00 01 00 00 00 01 6e 00 00 00 02 00 00 00 04"},
  };
  for (const auto& c : cases) {
    XDRWriter writer;
    writer.setVersion(c.version);
    encode(writer, sample);
    EXPECT_EQ(c.wire, hex(writer.bytes())) << c.version;

    XDRReader reader(std::string(writer.bytes().begin(), writer.bytes().end()));
    // The bytes do not carry the version, so the reader must be given the writer's, or it would
    // take fields from the wrong words.
    reader.setVersion(c.version);
    Sample back;
    decode(reader, back);
    EXPECT_EQ(c.version >= 5500 ? 2u : 0u, back.added) << c.version;
    EXPECT_EQ(c.version < 5700 ? 3u : 77u, back.dropped) << c.version;
    EXPECT_EQ(4, back.part);
    EXPECT_EQ(0u, reader.remaining());
  }

  // The words are id 1, an empty name, added 2 and 0x00010000 for part; dropped is absent at 5700.
  XDRReader wide(std::string("\0\0\0\1\0\0\0\0\0\0\0\2\0\1\0\0", 16));
  wide.setVersion(5700);
  Sample back;
  EXPECT_THROW(decode(wide, back), std::out_of_range);  // 65536 in a 16-bit part
}

}  // namespace
