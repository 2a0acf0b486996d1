/*
 * Builds stream blocks with the real coder, runs the repair functions on them and decodes the
 * result to check header, data and trailer. makeBlock encodes the parts and joins them; readBack
 * and dataOf take a repaired block apart again, using the length that the repair handed back. Log
 * output is checked by capturing standard output, and failures by comparing the text that was
 * raised.
 */
#include "formats/sidf_block_repair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/sidf.h"
#include "foundation/error.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"

namespace {

using Bytes = std::vector<char>;

// ASSERT macros need a function returning void, so a failed encode is recorded here and the test
// carries on with what was written.
Bytes encode(sidf* s, std::uint32_t fid) {
  Bytes out(4096);
  sidf_set_buffer(s, out.data(), static_cast<std::uint32_t>(out.size()));
  std::uint32_t count = 0;
  EXPECT_EQ(sidf_put_fldtbl(s, fid, &count), 1);
  out.resize(count);
  return out;
}

// Header, data and trailer, then `unused` zero bytes.
struct Block {
  boost::shared_array<char> bytes;
  std::uint32_t length;
  Bytes header, data, trailer;
};

// Overwrites stream_size with the real data size, so a header made here agrees with its data. A
// false claim has to be encoded separately.
Block makeBlock(const sidf_strmhdr_blk& smh, const Bytes& data, std::size_t unused = 0) {
  std::unique_ptr<sidf> s(sidf_create(0, false));
  s->smh = smh;
  s->smh.stream_size = static_cast<std::uint32_t>(data.size());
  // A recognisable value, which the trim test looks for to show that the trailer moved intact.
  s->smt.stream_crc = 0x1234;
  Block b{{}, 0, encode(s.get(), 0x1D), data, encode(s.get(), 0x1E)};
  Bytes all = b.header;
  all.insert(all.end(), data.begin(), data.end());
  all.insert(all.end(), b.trailer.begin(), b.trailer.end());
  all.resize(all.size() + unused, 0);
  b.length = static_cast<std::uint32_t>(all.size());
  b.bytes.reset(new char[all.size()]);
  std::memcpy(b.bytes.get(), all.data(), all.size());
  return b;
}

// All ones in stream_length makes adjustStreamLength skip its rewrite route, so a test must set a
// length to reach it.
sidf_strmhdr_blk header(std::uint32_t sequence, std::uint16_t blockSize) {
  sidf_strmhdr_blk smh{};
  smh.sequence = sequence;
  smh.block_size = blockSize;
  smh.stream_length = ~std::uint64_t{0};
  return smh;
}

// Leaves the coder right behind the header. It reads the given bytes in place, so they must
// outlive it.
std::unique_ptr<sidf> readBack(const char* bytes, std::uint32_t length) {
  std::unique_ptr<sidf> s(sidf_create(0, false));
  sidf_set_buffer(s.get(), const_cast<char*>(bytes), length);
  std::uint32_t fid = 0, count = 0;
  EXPECT_EQ(sidf_get_fldtbl(s.get(), &fid, &count), 1);
  EXPECT_EQ(fid, 0x1Du);
  return s;
}

Bytes dataOf(const Block& b, std::uint32_t length) {
  auto s = readBack(b.bytes.get(), length);
  const char* start = reinterpret_cast<const char*>(s->position);
  return Bytes(start, start + s->smh.stream_size);
}

// Steps by 7, so the values wrap but do not repeat within 256 bytes, and data that was shifted or
// cut in the wrong place shows up.
Bytes pattern(std::size_t n, char seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

// The stream has 40960 / 4096 = 10 blocks. Sequence 1 stands for eight, so of the eight blocks
// here in sequence 2 only the first two may stay, with 100 + 101 = 201 bytes.
TEST(SidfBlockRepair, TrimDropsBlocksPastTheStreamEnd) {
  sidf_strmhdr_blk smh = header(2, 4096);
  smh.original_size = 32768;
  smh.expanded_size = 32768;
  smh.block_map = 0xFF;
  Bytes data;
  for (int i = 0; i < 8; ++i) {
    // Each block gets a different size, so the remaining sum tells which ones were dropped.
    smh.block_sizes[i] = static_cast<std::uint16_t>(100 + i);
    Bytes piece = pattern(100 + i, static_cast<char>('a' + i));
    data.insert(data.end(), piece.begin(), piece.end());
  }
  Block b = makeBlock(smh, data);
  std::uint32_t length = b.length;
  ASSERT_TRUE(adjustStreamLength(b.bytes, length, 1, 40960, 4096));
  auto s = readBack(b.bytes.get(), length);
  EXPECT_EQ(s->smh.block_map, 0x03u);
  EXPECT_EQ(s->smh.stream_size, 201u);
  EXPECT_EQ(s->smh.original_size, 32768u - 6 * 4096);
  EXPECT_EQ(s->smh.expanded_size, 32768u - 6 * 4096);
  EXPECT_EQ(dataOf(b, length), Bytes(data.begin(), data.begin() + 201));
  // The trailer follows the kept data.
  std::uint32_t fid = 0, count = 0;
  sidf_get_stream(s.get(), nullptr, 201, &count);
  EXPECT_EQ(sidf_get_fldtbl(s.get(), &fid, &count), 1);
  EXPECT_EQ(fid, 0x1Eu);
  EXPECT_EQ(s->smt.stream_crc, 0x1234u);
  // The coder ends exactly at the returned length, so nothing of the dropped blocks is left behind
  // the trailer.
  EXPECT_EQ(static_cast<std::uint32_t>(s->position - reinterpret_cast<unsigned char*>(b.bytes.get())), length);

  // A whole number of segments: nothing to trim, nothing said.
  Block whole = makeBlock(smh, data);
  std::uint32_t wholeLength = whole.length;
  testing::internal::CaptureStdout();
  // 65536 % 32768 is 0, which returns before the header is read.
  EXPECT_FALSE(adjustStreamLength(whole.bytes, wholeLength, 1, 65536, 4096));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(wholeLength, whole.length);
}

TEST(SidfBlockRepair, StreamLengthRewriteAndUnusedBytes) {
  sidf_strmhdr_blk smh = header(1, 4096);
  // Differs from the 12345 passed below, which selects the rewrite route.
  smh.stream_length = 5;
  Bytes data = pattern(300, 'q');
  Block b = makeBlock(smh, data);
  std::uint32_t length = b.length;
  ASSERT_TRUE(adjustStreamLength(b.bytes, length, 0, 12345, 4096));
  auto s = readBack(b.bytes.get(), length);
  EXPECT_EQ(s->smh.stream_length, 12345u);
  EXPECT_EQ(dataOf(b, length), data);

  // The all-ones length skips the rewrite, so the total plays no part and only the cut of the 100
  // spare bytes is tested.
  Block unused = makeBlock(header(1, 4096), data, 100);
  std::uint32_t unusedLength = unused.length;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(adjustStreamLength(unused.bytes, unusedLength, 0, 300, 4096));
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()),
            "POOL-I-0001 Found data block which contains unused bytes, will ignore them (this pool system most "
            "likely was upgraded from v4).\n");
  EXPECT_EQ(unusedLength, unused.length - 100);

  std::uint32_t used = 0;
  // The original length can be used again, because the cut lowered only the length variable and
  // left the bytes in the array.
  truncateUnusedSmhBuffer(unused.bytes.get(), unused.length, &used);
  EXPECT_EQ(used, unused.length - 100);
  // These bytes do not start with a stream header, so the whole length comes back.
  truncateUnusedSmhBuffer("\x0E\x02\xA5\x5A", 4, &used);
  EXPECT_EQ(used, 4u);

  // An all-ones stream length is left; a clean block is unchanged.
  Block clean = makeBlock(header(1, 4096), data);
  std::uint32_t cleanLength = clean.length;
  EXPECT_FALSE(adjustStreamLength(clean.bytes, cleanLength, 0, 999, 4096));
  EXPECT_EQ(cleanLength, clean.length);
}

// The sizes 5000 and 4096 differ, so the first call rebuilds the block; the second finds them
// equal and returns false.
TEST(SidfBlockRepair, ExpandedSizeAndBlockSize) {
  sidf_strmhdr_blk smh = header(1, 512);
  smh.original_size = 5000;
  smh.expanded_size = 4096;
  Bytes data = pattern(64, 'e');
  Block b = makeBlock(smh, data);
  std::uint32_t length = b.length;
  EXPECT_EQ(getDeltaBlockSize(b.bytes, length), 512);
  ASSERT_TRUE(fixExpandedStreamSize(b.bytes, length));
  auto s = readBack(b.bytes.get(), length);
  EXPECT_EQ(s->smh.expanded_size, 5000u);
  EXPECT_EQ(dataOf(b, length), data);
  EXPECT_FALSE(fixExpandedStreamSize(b.bytes, length));

  std::unique_ptr<sidf> file(sidf_create(0, false));
  // A file header is a readable table of the wrong kind, so it gets past the parse checks and
  // reaches the fid checks. One message prints the fid in hexadecimal, the other as decimal 14.
  Bytes fileHeader = encode(file.get(), 0x0E);
  boost::shared_array<char> other(new char[fileHeader.size()]);
  std::memcpy(other.get(), fileHeader.data(), fileHeader.size());
  EXPECT_EQ(vault_test::raisedText([&] { getDeltaBlockSize(other, static_cast<std::uint32_t>(fileHeader.size())); }),
            "Pool reader encountered unexpected FID 0x0000000e instead of SMH");
  std::uint32_t otherLength = static_cast<std::uint32_t>(fileHeader.size());
  EXPECT_EQ(vault_test::raisedText([&] { fixExpandedStreamSize(other, otherLength); }),
            "Unexpected FID encountered (14) while attempting to fix expanded stream size");
}

TEST(SidfBlockRepair, HeadersTheBlockCannotBackUpAreRefused) {
  struct Case {
    std::uint32_t sequence;
    std::uint16_t blockSize;
    std::uint32_t claimedSize;  // 0: the data's own size
    unsigned trim;
  };
  // In turn: block size 0 would divide by zero, 40000 exceeds a segment and would give zero blocks
  // per segment, sequence 0 would wrap when 1 is subtracted, and the last two claim 90000 bytes
  // where 64 are present.
  const Case cases[] = {{2, 0, 0, 1}, {2, 40000, 0, 1}, {0, 4096, 0, 1}, {2, 4096, 90000, 1}, {1, 4096, 90000, 0}};
  for (const Case& c : cases) {
    sidf_strmhdr_blk smh = header(c.sequence, c.blockSize);
    smh.original_size = 32768;
    smh.block_map = 0xFF;
    // Differs from the total of 40960, so the case without trim enters the rewrite route. With
    // equal lengths an oversized claim would only be logged.
    smh.stream_length = 1;
    Block b = makeBlock(smh, pattern(64, 'x'));
    if (c.claimedSize) {
      // Re-encode the header claiming more data than the block holds.
      std::unique_ptr<sidf> s(sidf_create(0, false));
      s->smh = smh;
      s->smh.stream_size = c.claimedSize;
      Bytes bad = encode(s.get(), 0x1D);
      Bytes all = bad;
      all.insert(all.end(), b.data.begin(), b.data.end());
      b.length = static_cast<std::uint32_t>(all.size());
      b.bytes.reset(new char[all.size()]);
      std::memcpy(b.bytes.get(), all.data(), all.size());
    }
    std::uint32_t length = b.length;
    // A total of 40960 with 4096-byte blocks passes the early return, so the trim cases do reach
    // the header checks.
    EXPECT_EQ(vault_test::raisedText([&] { adjustStreamLength(b.bytes, length, c.trim, 40960, 4096); }),
              "Pool reader could not parse STREAM HEADER FID")
        << c.sequence << " " << c.blockSize << " " << c.claimedSize;
    EXPECT_EQ(length, b.length);
  }
}

// Covers type order that overrides the names, types 1 and 11 with equal order, and types 2 and 13,
// which are not listed and so both rank 0.
TEST(SidfBlockRepair, StreamOrder) {
  EXPECT_EQ(sidf_strmcomp(12, 0, "z", "a"), -1);
  EXPECT_EQ(sidf_strmcomp(0, 12, "a", "z"), 1);
  EXPECT_EQ(sidf_strmcomp(1, 11, "x", "y"), -1);
  EXPECT_EQ(sidf_strmcomp(2, 13, "n", "n"), 0);
  EXPECT_EQ(sidf_strmcomp(17, 16, "a", "a"), 1);
  EXPECT_EQ(sidf_strmcomp(11, 11, "\xC3", "a"), 1);  // bytes compare unsigned
}

}  // namespace
