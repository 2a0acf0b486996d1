/*
 * Runs SidfStreamParser over streams built with the coder itself and checks that the delivered
 * items do not depend on how the reader cuts the input. makeStream encodes a small backup,
 * ChunkReader hands it out in pieces, and parseAll collects each FID with its bytes up to -1, so
 * whole runs can be compared as lists. Truncated and undecodable input, sizes beyond the starting
 * buffers and the naming in StreamHeaderFix are covered as well.
 */
#include "formats/sidf_stream_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/sidf.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"

namespace {

using Bytes = std::vector<char>;

// Gives the stream in pieces of random size (or of `fixed` size).
class ChunkReader : public Sidf::SidfStreamReader {
 public:
  ChunkReader(const Bytes& stream, unsigned seed, std::uint32_t fixed = 0)
      : stream(stream), random(seed), fixed(fixed) {}
  int read(char* buffer, std::uint32_t capacity, std::uint32_t* count) override {
    std::uint32_t want = fixed ? fixed : std::uniform_int_distribution<std::uint32_t>(1, 5000)(random);
    // At the end of the stream this comes to 0, and a count of 0 is how the parser learns of the
    // end.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>({want, capacity, stream.size() - at}));
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    *count = n;
    ++calls;
    return 1;
  }
  const Bytes& stream;
  std::mt19937 random;
  std::uint32_t fixed;
  std::size_t at = 0;
  int calls = 0;
};

void put(sidf* s, std::uint32_t fid, Bytes& out) {
  Bytes table(200000);
  sidf_set_buffer(s, table.data(), static_cast<std::uint32_t>(table.size()));
  std::uint32_t count = 0;
  ASSERT_EQ(sidf_put_fldtbl(s, fid, &count), 1) << fid;
  out.insert(out.end(), table.begin(), table.begin() + count);
}

struct Item {
  int fid;
  Bytes data;
  bool operator==(const Item& other) const { return fid == other.fid && data == other.data; }
};

// A small backup: file set, buffer, a directory and a file of two streams.
Bytes makeStream(std::uint32_t rawSize = 3000, std::uint32_t names = 3, bool blockTotalMatches = true) {
  std::unique_ptr<sidf> s(sidf_create(0, false));
  Bytes out;
  std::strcpy(s->fsethdr.f808005, "set");
  put(s.get(), 0x808004, out);
  put(s.get(), 0x05, out);
  s->dirhdr.f29 = 1;
  put(s.get(), 0x0C, out);
  s->flp.Init();
  for (std::uint32_t i = 0; i < names; ++i) {
    fnsblk b;
    b.name_space = 8;
    // The run of 0 to 49 letters and the index make paths of changing length; 1200 of them push
    // the table over 32 KiB.
    b.path_name = "C:\\data\\" + std::string(i % 50, 'n') + std::to_string(i);
    s->flp.names.push_back(b);
  }
  put(s.get(), 0x10, out);
  put(s.get(), 0x0E, out);
  s->win32.f8562 = 0x20;
  put(s.get(), 0x8500, out);
  for (std::uint32_t stream = 0; stream < 2; ++stream) {
    s->smh = sidf_strmhdr_blk();
    s->smh.sequence = 1;
    s->smh.stream_size = rawSize;
    // One block-size entry per 32 KiB.
    for (std::uint32_t left = rawSize, k = 0; left; ++k) {
      // 100000 bytes give three entries of 32768 and one of 1696, with the four lowest map bits
      // set.
      std::uint32_t piece = std::min<std::uint32_t>(left, 32768);
      s->smh.block_map |= 1u << k;
      s->smh.block_sizes[k] = static_cast<std::uint16_t>(piece);
      left -= piece;
    }
    // Halves just the first entry: for 3000 bytes the block total becomes 1500 while stream_size
    // stays.
    if (!blockTotalMatches) s->smh.block_sizes[0] /= 2;
    put(s.get(), 0x1D, out);
    // Adding `stream` makes the two streams' bytes differ, so mixing them up would show.
    for (std::uint32_t i = 0; i < rawSize; ++i) out.push_back(static_cast<char>(i * 31 + stream));
    s->smt.stream_crc = 77 + stream;
    put(s.get(), 0x1E, out);
  }
  put(s.get(), 0x0F, out);
  out.insert(out.end(), {'\xFF', '\xFF', '\xFF', '\xFF'});
  return out;
}

std::vector<Item> parseAll(const Bytes& stream, unsigned seed, std::uint32_t fixed = 0, int* calls = nullptr) {
  ChunkReader reader(stream, seed, fixed);
  Sidf::SidfStreamParser parser(&reader);
  std::vector<Item> items;
  for (int guard = 0; guard < 100; ++guard) {
    int fid = parser.parseNextFid();
    EXPECT_EQ(fid, parser.getLastFid());
    // Copied at once, because the parser reuses its buffer for the next item.
    items.push_back({fid, Bytes(parser.getLastFidData(), parser.getLastFidData() + parser.getLastFidDataSize())});
    if (fid == -1) break;
  }
  if (calls) *calls = reader.calls;
  return items;
}

TEST(SidfStreamParser, ChunkedReadsGiveTheSameItemsAsOneRead) {
  Bytes stream = makeStream();
  std::vector<Item> whole = parseAll(stream, 0, static_cast<std::uint32_t>(stream.size()));
  std::vector<int> fids;
  for (const Item& item : whole) fids.push_back(item.fid);
  // Each 29 is followed by 0, the raw data that belongs to the header.
  EXPECT_EQ(fids, (std::vector<int>{0x808004, 5, 0x0C, 0x10, 0x0E, 0x8500, 29, 0, 30, 29, 0, 30, 0x0F, -1}));
  EXPECT_EQ(whole[7].data.size(), 3000u);
  EXPECT_EQ(whole[7].data[1], static_cast<char>(31));
  EXPECT_EQ(whole[13].data, Bytes(4, '\xFF'));
  // The first item is the coder's encoding of the file-set header.
  EXPECT_EQ(Bytes(whole[0].data.begin(), whole[0].data.begin() + 3), (Bytes{'\x80', '\x80', '\x04'}));
  for (unsigned seed = 1; seed < 6; ++seed) EXPECT_EQ(parseAll(stream, seed), whole) << seed;
  // One byte per read makes the parser decode a table again from its first byte until the last one
  // is in.
  EXPECT_EQ(parseAll(stream, 9, 1), whole);
}

TEST(SidfStreamParser, RawDataSizeRuleAndLargeItems) {
  Bytes stream = makeStream(3000, 3, false);
  testing::internal::CaptureStdout();
  std::vector<Item> items = parseAll(stream, 3);
  std::string logged = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  EXPECT_NE(logged.find("QOLT-W-0002 Calculating FID size using stream size (3000) instead of total of block sizes "
                        "(1500).\n"),
            std::string::npos);
  ASSERT_EQ(items[7].fid, 0);
  EXPECT_EQ(items[7].data.size(), 1500u);  // the block total is reported
  EXPECT_EQ(items[8].fid, 30);             // and the trailer still found

  // A block total above the stream size is not reported beyond the data.
  Bytes over = makeStream(100, 1, true);
  int changed = 0;
  for (std::size_t i = 0; i + 1 < over.size(); ++i) {
    // The one block-size entry, 100 (64 00 after C0 0F 03 02), becomes 0x6400.
    if (static_cast<unsigned char>(over[i]) == 0xC0 && over[i + 1] == 0x0F && over[i + 2] == 0x03 && over[i + 3] == 2 &&
        over[i + 4] == 100) {
      // The entry is stored low byte first, so 64 00 turned into 00 64 reads as 25600.
      over[i + 4] = 0;
      over[i + 5] = 100;
      ++changed;
    }
  }
  // One entry in each of the two stream headers. The parser then reports min(25600, 100) bytes.
  EXPECT_EQ(changed, 2);
  testing::internal::CaptureStdout();
  std::vector<Item> capped = parseAll(over, 2);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(capped[7].fid, 0);
  EXPECT_EQ(capped[7].data.size(), 100u);

  // Raw data over 64 KiB, and a full path over 32 KiB that outgrows the input buffer.
  Bytes big = makeStream(100000, 1200);
  int calls = 0;
  std::vector<Item> large = parseAll(big, 0, static_cast<std::uint32_t>(big.size()), &calls);
  ASSERT_EQ(large.size(), 14u);
  EXPECT_GT(large[3].data.size(), 32768u);
  // Larger than the 65536 bytes the data buffer starts with, so ensureData has grown it to 131072.
  EXPECT_EQ(large[7].data.size(), 100000u);
  EXPECT_EQ(large[7].data[99999], static_cast<char>(99999 * 31));
  // Here the path table arrives in reads of at most 5000 bytes, so it is carried over again and
  // again until `input` has to grow.
  EXPECT_EQ(parseAll(big, 4), large);
}

TEST(SidfStreamParser, TruncatedStreamsRaise) {
  Bytes stream = makeStream();
  // The cut at 2 falls inside the first FID, 80 80 04. A stream that ends inside a table and one
  // that ends inside raw data raise the same text.
  for (std::size_t cut : {std::size_t{2}, std::size_t{40}, stream.size() / 2, stream.size() - 20}) {
    Bytes part(stream.begin(), stream.begin() + cut);
    EXPECT_EQ(vault_test::raisedText([&] { parseAll(part, 1); }), "Could not parse SIDF data") << cut;
  }
  Bytes bad = {'\x0C', '\x02', '\xA5', '\x5B', '\x0C', '\x00'};
  // The coder itself refuses these bytes, which gives another text than a stream that ends too
  // early.
  EXPECT_EQ(vault_test::raisedText([&] { parseAll(bad, 1); }), "Error parsing FID.");
  try {
    parseAll(bad, 1);
  } catch (const Sidf::Exception& error) {
    EXPECT_EQ(error.getCode(), 0);
    EXPECT_EQ(error.getModuleId(), 17);
    EXPECT_EQ(error.getErrorId(), 4099u);
  }
  // Nothing at all, or padding only: the end.
  std::vector<Item> none = parseAll(Bytes(10, 0), 1);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].fid, -1);
}

TEST(SidfStreamHeaderFix, Names) {
  Sidf::StreamHeaderFix fix;
  char out[260];
  struct Step {
    std::uint32_t type;
    const char* name;
    std::uint32_t sequence;
    const char* expected;
  };
  // The rows share one StreamHeaderFix, so their order counts. The third row is a second stream
  // "data" and becomes "1"; "other" with sequence 2 continues it and keeps "1"; the next sequence
  // 1 opens a third, "2". Type 6 has names of its own.
  const Step steps[] = {{5, "data", 1, "data"}, {5, "data", 2, "data"}, {5, "data", 1, "1"},
                        {5, "other", 2, "1"},   {5, "data", 1, "2"},    {6, "data", 1, "data"},
                        {5, "", 1, ""}};
  for (const Step& step : steps) {
    EXPECT_STREQ(fix.fixStreamName(step.type, step.name, step.sequence, out, false), step.expected)
        << step.type << step.name << step.sequence;
  }
  fix.fixStreamName(7, "kept", 1, out, false);
  fix.clear();
  // clear() forgets the names but not the last header, so sequence 2 still continues "kept" and is
  // entered anew under that name.
  EXPECT_STREQ(fix.fixStreamName(7, "renamed", 2, out, true), "kept");
  EXPECT_STREQ(fix.fixStreamName(7, "kept", 1, out, false), "1");  // a new stream of that name

  std::string longName(300, 'l');
  // 300 characters are cut to 259, leaving room for the closing zero in the 260 bytes.
  fix.fixStreamName(9, longName.c_str(), 1, out, false);
  EXPECT_EQ(std::string(out), std::string(259, 'l'));
}

}  // namespace
