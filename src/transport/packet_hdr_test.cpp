/*
 * Checks packet headers against packets laid out byte by byte, with CRCs taken from zlib instead
 * of the code under test. The same hand-made bytes serve both directions: CompositePacket must
 * build exactly them, and RawPacket must give back their payload or, once they are damaged, refuse
 * them with an exact text and code. PacketHdrParams outlives a packet and is changed by a flagged
 * one, so cases that must not affect each other take a new one.
 */
#include "transport/packet_hdr.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/coding.h"
#include "transport/hex_dump.h"
#include "transport/packet.h"

namespace {

// The packet CRC from zlib: CRC-32 without its final complement.
std::uint32_t zlibPacketCrc(const std::vector<char>& bytes, std::size_t from, std::size_t to) {
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  // zlib complements its result at the end, and the outer complement takes that back. For an empty
  // range crc32 gives 0, so the result is 0xFFFFFFFF, as packetCrc gives it.
  return ~static_cast<std::uint32_t>(::crc32(0L, p + from, static_cast<uInt>(to - from)));
}

// A packet laid out by hand: words, additional words, payload.
std::vector<char> handWritten(const std::string& payload, int number, bool hdrCrc, const std::vector<char>& words) {
  const std::uint32_t base = hdrCrc ? 24 : 20;
  const std::uint32_t hdrLen = base + static_cast<std::uint32_t>(words.size());
  std::vector<char> bytes;
  coding::append_be32(bytes, hdrLen + static_cast<std::uint32_t>(payload.size()));
  coding::append_be32(bytes, hdrLen);
  coding::append_be32(bytes, static_cast<std::uint32_t>(number));
  coding::append_be32(bytes, hdrCrc ? 1u : 0u);
  coding::append_be32(bytes, 0u);  // payload CRC, below
  if (hdrCrc) coding::append_be32(bytes, 0u);
  bytes.insert(bytes.end(), words.begin(), words.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  std::vector<char> payloadOnly(payload.begin(), payload.end());
  // The payload CRC goes in first, because the header CRC also covers the word at 16.
  coding::put_be32(bytes.data() + 16, zlibPacketCrc(payloadOnly, 0, payloadOnly.size()));
  // Runs over the whole header, additional words included, while its own word at 20 still holds 0;
  // a checker has to count that word as 0 too.
  if (hdrCrc) coding::put_be32(bytes.data() + 20, zlibPacketCrc(bytes, 0, hdrLen));
  return bytes;
}

// What self gives out depends on the packet: the whole wire image for a built CompositePacket, the
// payload alone for a received RawPacket.
std::vector<char> selfBytes(Packet& packet) {
  int length = 0;
  const char* bytes = packet.self(&length);
  return std::vector<char>(bytes, bytes + length);
}

TEST(PacketHdr, BuiltPacketsEqualHandWrittenBytes) {
  const std::vector<char> words = {0, 0, 0, 1, 0, 0, 0, 57};  // one {state, number} pair
  const struct {
    bool hdrCrc;
    bool withWords;
    int hdrLen;
  } cases[] = {{false, false, 20}, {false, true, 28}, {true, false, 24}, {true, true, 32}};
  const std::string payload = "hello, vault";
  for (const auto& c : cases) {
    PacketHdrParams params;
    params.hdrCrc = c.hdrCrc;
    const std::vector<char> added = c.withWords ? words : std::vector<char>();
    CompositePacket packet(params, payload.data(), static_cast<int>(payload.size()), 7, added.data(),
                           static_cast<int>(added.size()));
    EXPECT_EQ(handWritten(payload, 7, c.hdrCrc, added), selfBytes(packet)) << c.hdrCrc << c.withWords;
    EXPECT_EQ(7, packet.pckNo());
    EXPECT_EQ(c.hdrLen, packet.pckHdrLen());
    EXPECT_EQ(c.hdrLen + 12, packet.pckLen());
    // The test sets only hdrCrc; building the packet raises the base length to 24 to match.
    EXPECT_EQ(c.hdrCrc ? 24 : 20, params.defaultHdrLen);

    // And back: the receiver gets the payload.
    PacketHdrParams receiver;
    std::vector<char> wire = selfBytes(packet);
    RawPacket raw(receiver, wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(std::vector<char>(payload.begin(), payload.end()), selfBytes(raw));
    // The receiver started without header CRCs and learned of them from the flag word alone.
    EXPECT_EQ(c.hdrCrc, receiver.hdrCrc);
  }
}

// An empty payload must not store 0, which would mean that its CRC is not verified; the CRC
// without its final complement gives 0xFFFFFFFF instead.
TEST(PacketHdr, EmptyPayloadIsVerifiedWithAllOnesCrc) {
  PacketHdrParams params;
  CompositePacket packet(params, "", 0, 3, nullptr, 0);
  std::vector<char> wire = selfBytes(packet);
  ASSERT_EQ(20u, wire.size());
  EXPECT_EQ(0xFFFFFFFFu, coding::get_be32(wire.data() + 16));
  EXPECT_EQ(0xFFFFFFFFu, packetCrc("", 0));
  RawPacket raw(params, wire.data(), 20);
  EXPECT_TRUE(selfBytes(raw).empty());
  EXPECT_EQ(3, raw.pckNo());
}

TEST(PacketHdr, PayloadCrcOfZeroIsNotVerified) {
  PacketHdrParams params;
  std::vector<char> wire = handWritten("abc", 1, false, {});
  coding::put_be32(wire.data() + 16, 0);
  // With the CRC of "abc" still in place this change would be refused.
  wire.back() = 'X';
  RawPacket raw(params, wire.data(), static_cast<int>(wire.size()));
  EXPECT_EQ((std::vector<char>{'a', 'b', 'X'}), selfBytes(raw));
}

// Each case spoils a valid packet of 20 + 8 = 28 bytes, or 32 with a header CRC. The two length
// conflicts carry the received value as their code (99 and 40) and so come without the "PacketHdr:
// " prefix. 0xFFFFFFFC reads as -4, and byte 25 lies in the payload.
TEST(PacketHdr, MalformedReceivedHeadersAreRefused) {
  const std::string prefix = "PacketHdr: packet header construction: ";
  const struct {
    const char* what;
    bool hdrCrc;
    int word;  // header word to overwrite, -1 none
    std::uint32_t value;
    int flipByte;  // byte to change, -1 none
    int cut;       // bytes to take off the end
    std::string message;
    int code;
  } cases[] = {
      {"length below the base", false, -1, 0, -1, 9, prefix + "((pck length) < (default hdr length))", -65536},
      {"length other than word 0", false, 0, 99, -1, 0,
       "packet header construction: ((pck length) != (pck length indicated in pck hdr))", 99},
      {"header length 0", false, 1, 0, -1, 0, prefix + "\"null\" pck length received", -65536},
      {"header length negative", false, 1, 0xFFFFFFFCu, -1, 0, prefix + "pck is corrupted", -65536},
      {"header length past the packet", false, 1, 40, -1, 0,
       "packet header construction: ((pck length) < (pck hdr length indicated in pck hdr))", 40},
      {"header length below its base", false, 1, 16, -1, 0, prefix + "((pck hdr length) < (base hdr length))", -65536},
      {"flagged header length below 24", true, 1, 20, -1, 0, prefix + "((pck hdr length) < (base hdr length))", -65536},
      {"header length not whole words", false, 1, 22, -1, 0, prefix + "pck hdr length not a multiple of sizeof(UINT32)",
       -65536},
      {"payload changed", false, -1, 0, 25, 0, "PacketHdr: CRC mismatch detected during network transmission", -65536},
      {"header changed", true, 2, 8, -1, 0,
       "PacketHdr: Packet header CRC mismatch detected during network transmission", -65536},
  };
  for (const auto& c : cases) {
    std::vector<char> wire = handWritten("payload!", 5, c.hdrCrc, {});
    // Overwritten after the CRCs were taken and without renewing them, so the flagged case with
    // header length 20 also shows that this length is checked before the header CRC.
    if (c.word >= 0) coding::put_be32(wire.data() + 4 * c.word, c.value);
    if (c.flipByte >= 0) wire[static_cast<std::size_t>(c.flipByte)] ^= 0x20;
    wire.resize(wire.size() - static_cast<std::size_t>(c.cut));
    // An exactly sized heap copy: a read past it is an ASan report.
    std::vector<char> exact(wire);
    // A flagged packet raises the base length in its params, which would change the outcome of
    // later cases.
    PacketHdrParams params;
    try {
      RawPacket raw(params, exact.data(), static_cast<int>(exact.size()));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const PacketHdr::Error& e) {
      EXPECT_EQ(c.message, e.message()) << c.what;
      EXPECT_EQ(c.code, e.code()) << c.what;
    }
  }
}

TEST(PacketHdr, FlagWordSwitchesTheConnectionToHeaderCrcs) {
  PacketHdrParams params;
  std::vector<char> flagged = handWritten("x", 1, true, {});
  RawPacket first(params, flagged.data(), static_cast<int>(flagged.size()));
  EXPECT_TRUE(params.hdrCrc);
  EXPECT_EQ(24, params.defaultHdrLen);

  // Valid by itself, but its 20 bytes are below the base of 24 that the first packet set.
  std::vector<char> plain = handWritten("", 2, false, {});
  try {
    RawPacket second(params, plain.data(), static_cast<int>(plain.size()));
    ADD_FAILURE() << "a 20-byte packet was accepted";
  } catch (const PacketHdr::Error& e) {
    EXPECT_EQ("PacketHdr: packet header construction: ((pck length) < (default hdr length))", e.message());
  }
  // The answers carry header CRCs from now on.
  CompositePacket answer(params, "ok", 2, 1, nullptr, 0);
  EXPECT_EQ(24, answer.pckHdrLen());
  EXPECT_EQ(handWritten("ok", 1, true, {}), selfBytes(answer));
}

TEST(PacketHdr, BuildRefusesNegativeLengthsAndPartWords) {
  PacketHdrParams params;
  try {
    PacketHdr hdr(params, "", -1, 1, nullptr, 0);
    ADD_FAILURE();
  } catch (const PacketHdr::Error& e) {
    EXPECT_EQ("PacketHdr: packet header construction: (pck length) < 0", e.message());
  }
  try {
    PacketHdr hdr(params, "", 0, 1, "abc", 3);
    ADD_FAILURE();
  } catch (const PacketHdr::Error& e) {
    EXPECT_EQ("PacketHdr: additional header length not a multiple of sizeof(UINT32)", e.message());
  }
}

// 16 bytes fill a line, so 4 remain for the second, whose offset 000016 is decimal. Its 12 missing
// bytes print as 00, and as @ in the text column.
TEST(HexDump, TwentyBytesMakeTwoLinesThePaddedOneWithZerosAndAts) {
  HexDump dump("0123456789ABCDEFGHIJ", 20);
  EXPECT_EQ(
      "Hex dump (len = 20) ->\n"
      "000000\t 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46\t|0123456789ABCDEF|\n"
      "000016\t 47 48 49 4a 00 00 00 00 00 00 00 00 00 00 00 00\t|GHIJ@@@@@@@@@@@@|\n"
      "<-\n",
      dump.format());
}

}  // namespace
