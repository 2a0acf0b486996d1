/*
 * Encodes small SIDF streams table by table and feeds them to Sidf::SimpleVerifier, checking its
 * CRCs, table order, sequence numbers, stream sizes, header limits and log lines. StreamWriter
 * keeps one coder whose fields are filled before table() encodes them, so the order of calls is
 * the order of the stream. feed() then hands the bytes over in windows, growing a window when the
 * verifier asks for more. Wrong input shows up as a false result, a raised Sidf::Exception or a
 * logged line, and the tests keep these apart.
 */
#include "formats/sidf_simple_verifier.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/lexical_cast.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"

namespace {

using Bytes = std::vector<char>;

// Writes a stream table by table with a coder of its own.
class StreamWriter {
 public:
  StreamWriter() : s(sidf_create(0, false)) {}
  // Encodes the coder's present fields for `fid` into a scratch buffer and appends just the
  // `count` bytes written. ASSERT_EQ leaves this function alone on a failure; the caller goes on
  // with the table missing.
  void table(std::uint32_t fid) {
    Bytes out(100000);
    sidf_set_buffer(s.get(), out.data(), static_cast<std::uint32_t>(out.size()));
    std::uint32_t count = 0;
    ASSERT_EQ(sidf_put_fldtbl(s.get(), fid, &count), 1) << fid;
    bytes.insert(bytes.end(), out.begin(), out.begin() + count);
  }
  void fullPath(const std::string& name) {
    s->flp.Init();
    fnsblk b;
    b.name_space = 8;
    b.path_name = name;
    s->flp.names.push_back(b);
    table(16);
  }
  // One stream header with its data cut into delta blocks; the data's CRC
  // (XOR of zlib crc32 per block) goes into `crc`.
  void stream(std::uint16_t type, const char* name, std::uint32_t sequence, const std::vector<std::uint16_t>& blocks,
              std::uint64_t length, std::uint32_t* crc, bool trailer = true, bool withData = true) {
    // Starts from a fresh header, because the loop below ORs bits into block_map and bits of an
    // earlier stream would otherwise stay set. Blocks {1000, 3000, 17} give the map 7 and a total
    // of 4017.
    s->smh = sidf_strmhdr_blk();
    s->smh.stream_type = type;
    std::strcpy(s->smh.stream_name, name);
    s->smh.sequence = sequence;
    s->smh.stream_length = length;
    std::uint32_t total = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      s->smh.block_map |= 1u << k;
      s->smh.block_sizes[k] = blocks[k];
      total += blocks[k];
    }
    s->smh.stream_size = total;
    s->smh.expanded_size = total;
    s->smh.original_size = total;
    s->smh.block_size = 4096;
    table(29);
    for (std::uint16_t size : withData ? blocks : std::vector<std::uint16_t>{}) {
      Bytes block(size);
      for (std::uint16_t i = 0; i < size; ++i) block[i] = static_cast<char>(i * 13 + size);
      // Each block's CRC starts from 0 again, and XOR makes equal blocks cancel: the bytes depend
      // on size and index alone, so {4096, 4096} leaves `crc` as it was.
      if (crc) *crc ^= static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(block.data()), size));
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    if (trailer) table(30);
  }
  void fileTrailer(std::uint32_t crc, std::uint32_t deferred = 0) {
    s->filtlr.fC00FF20B = crc;
    s->filtlr.fC00FF212 = deferred;
    table(15);
  }
  std::unique_ptr<sidf> s;
  Bytes bytes;
};

// Feeds the stream as a caller does, `piece` bytes at a time and more when
// asked. The AND of the results.
bool feed(Sidf::SimpleVerifier& verifier, const Bytes& stream, std::size_t piece) {
  std::size_t offset = 0;
  std::size_t window = piece;
  bool all = true;
  for (int guard = 0; guard < 200000 && offset < stream.size(); ++guard) {
    std::uint32_t w = static_cast<std::uint32_t>(std::min(window, stream.size() - offset));
    std::uint32_t consumed = 0;
    bool needMore = false;
    // The call stands left of && so that it still runs after an earlier false; the other way
    // round, the feeding would stall at the first mismatch.
    all = verifier.verifyNextFid(stream.data() + offset, w, &consumed, &needMore) && all;
    offset += consumed;
    // Nothing was consumed, so the same bytes are offered again with `piece` more behind them:
    // with piece 7 the window goes 7, 14, 21 until the table fits. Once the window reaches the
    // stream's end no more can come, and the loop stops.
    if (needMore && consumed == 0) {
      if (offset + w >= stream.size()) break;
      window = w + piece;
    } else {
      window = piece;
    }
  }
  EXPECT_EQ(offset, stream.size());
  return all;
}

// A file set with one file of two streams, the second one straddling
// pieces; `recorded` replaces the file CRC when not null.
Bytes oneFile(std::uint32_t* crc, const std::uint32_t* recorded = nullptr) {
  StreamWriter w;
  w.table(0x808004);
  w.table(14);
  w.fullPath("C:\\data\\file.doc");
  w.table(0x8500);
  *crc = 0;
  // Both streams XOR into the same `crc`, which must be zeroed first, as the trailer records one
  // value for the whole file.
  w.stream(0, "", 1, {1000, 3000, 17}, 4017, crc);
  w.stream(11, "alt", 1, {4096, 4096}, 8192, crc);
  w.fileTrailer(recorded ? *recorded : *crc);
  w.table(0x808009);
  return w.bytes;
}

TEST(SidfSimpleVerifier, FileCrcsMatchZlibAcrossAnyCuts) {
  std::uint32_t crc = 0;
  Bytes stream = oneFile(&crc);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4000}, stream.size()}) {
    Sidf::SimpleVerifier verifier;
    EXPECT_TRUE(feed(verifier, stream, piece)) << piece;
    EXPECT_EQ(verifier.getLastFileActualCrc(), crc) << piece;
    EXPECT_EQ(verifier.getLastFileRecordedCrc(), crc);
    EXPECT_EQ(verifier.GetTotalTrailers(), 2) << piece;
    EXPECT_EQ(verifier.getLastFid(), 0x808009u);
  }
  // A mismatch answers false; recorded 0 and all ones are never compared.
  for (std::uint32_t recorded : {crc ^ 1u, 0u, 0xFFFFFFFFu}) {
    // Rebuilding sets `crc` to the same value again, since the data does not change, so the
    // comparison with crc ^ 1 below still holds.
    Bytes other = oneFile(&crc, &recorded);
    Sidf::SimpleVerifier verifier;
    testing::internal::CaptureStdout();
    bool result = feed(verifier, other, 333);
    std::string logged = testing::internal::GetCapturedStdout();
    const bool mismatch = recorded == (crc ^ 1u);
    EXPECT_EQ(result, !mismatch) << recorded;
    if (mismatch) {
      EXPECT_NE(logged.find("POOL-E-0003 File CRC mismatch - expected 0x"), std::string::npos);
      EXPECT_NE(logged.find("File name: 'C:\\data\\file.doc'"), std::string::npos);
    }
  }
}

// Skip-bulk-data mode: the fed stream carries its tables without the raw
// data; each stream's announced size is reported as if read, and neither
// the file CRC nor the stream sizes are checked.
TEST(SidfSimpleVerifier, SkipBulkDataTakesTablesWithoutTheirData) {
  struct Recording : Sidf::SimpleVerifier {
    void processNewData(std::uint32_t size, bool last) override {
      sizes.push_back(size);
      EXPECT_FALSE(last);
    }
    std::vector<std::uint32_t> sizes;
  };
  StreamWriter w;
  w.table(0x808004);
  w.table(14);
  w.fullPath("C:\\data\\file.doc");
  w.table(0x8500);
  std::uint32_t crc = 0;
  w.stream(0, "", 1, {1000, 17}, 1017, &crc, true, false);
  w.stream(11, "alt", 1, {4096}, 9999, &crc, true, false);  // a size no data matches
  // No data was written, so `crc` is still 0 and the trailer records 0x55, which is neither 0 nor
  // all ones and would be compared outside this mode.
  w.fileTrailer(crc ^ 0x55u);                               // nor a CRC
  w.table(0x808009);
  for (std::size_t piece : {std::size_t{9}, std::size_t{300}, w.bytes.size()}) {
    Recording verifier;
    verifier.skipBulkData(true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(feed(verifier, w.bytes, piece)) << piece;
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << piece;
    // One report per stream rather than per block: 1000 + 17 gives 1017.
    EXPECT_EQ((std::vector<std::uint32_t>{1017, 4096}), verifier.sizes) << piece;
    EXPECT_EQ(2, verifier.GetTotalTrailers()) << piece;
    EXPECT_EQ(0x808009u, verifier.getLastFid()) << piece;
  }
}

std::string raisedOrder(const std::vector<std::uint32_t>& fids) {
  StreamWriter w;
  std::uint32_t ignored = 0;
  for (std::uint32_t fid : fids) {
    if (fid == 29) {
      // The trailer is left out because FID 30 is listed on its own. The length is all ones and no
      // data follows, yet the order ending in 30, 15 raises nothing, so sizes do not disturb these
      // cases.
      w.stream(0, "", 1, {}, ~std::uint64_t{0}, &ignored, false);
    } else if (fid == 16) {
      w.fullPath("f");
    } else {
      w.table(fid);
    }
  }
  Sidf::SimpleVerifier verifier;
  return vault_test::raisedText([&] { feed(verifier, w.bytes, 50); });
}

TEST(SidfSimpleVerifier, TableOrder) {
  EXPECT_EQ(raisedOrder({0x808004, 14, 16, 0x8500, 29, 30, 15, 0x808009}), "");
  EXPECT_EQ(raisedOrder({14, 16, 0x8500, 29, 30, 15}), "");
  EXPECT_EQ(raisedOrder({29}), "Invalid FID order: lastFid = 0x0, newFid = 0x1d.");
  EXPECT_EQ(raisedOrder({14, 29}), "Invalid FID order(5): lastFid = 0xe, newFid = 0x1d.");
  EXPECT_EQ(raisedOrder({14, 16, 0x8300}), "");
  // 0x8300 may end the stream, as the line above shows, but unlike 0x8500 it may not stand
  // directly before a stream header.
  EXPECT_EQ(raisedOrder({14, 16, 0x8300, 29}), "Invalid FID order(5): lastFid = 0x8300, newFid = 0x1d.");
  EXPECT_EQ(raisedOrder({0x808004, 0x808004}), "");
  EXPECT_EQ(raisedOrder({14, 0x808004}), "Invalid FID order(1): lastFid = 0xe, newFid = 0x808004.");
  EXPECT_EQ(raisedOrder({14, 16, 16}), "");  // a repeated FID passes
  EXPECT_EQ(raisedOrder({14, 0x8500}), "Invalid FID order(4): lastFid = 0xe, newFid = 0x8500.");
}

// A file whose first header carries sequence 1 and ten bytes, followed by a second header with
// sequence `second` and no trailer between them. The second keeps the first one's other fields, so
// block_sizes[0] is still 10 and matches the ten 'x' bytes; an empty second block clears both map
// and size.
Bytes twoHeaders(std::uint32_t second, std::uint16_t blockSize, bool emptySecond, std::uint64_t length = ~0ULL) {
  StreamWriter w;
  std::uint32_t crc = 0;
  w.table(14);
  w.fullPath("f");
  w.table(0x8500);
  w.stream(0, "", 1, {10}, length, &crc, false);
  w.s->smh.sequence = second;
  w.s->smh.block_size = blockSize;
  w.s->smh.stream_size = emptySecond ? 0 : 10;
  w.s->smh.block_map = emptySecond ? 0 : 1;
  w.table(29);
  if (!emptySecond) w.bytes.insert(w.bytes.end(), 10, 'x');
  return w.bytes;
}

TEST(SidfSimpleVerifier, SequenceNumbers) {
  {
    Sidf::SimpleVerifier verifier;
    EXPECT_EQ(vault_test::raisedText([&] { feed(verifier, twoHeaders(3, 4096, false), 64); }),
              "File 'f': Stream headers out of order: expected 2, got 3");
  }
  {
    Sidf::SimpleVerifier verifier;
    try {
      feed(verifier, twoHeaders(3, 4096, false), 64);
      ADD_FAILURE();
    } catch (const Sidf::Exception& error) {
      EXPECT_EQ(error.getCode(), 2);
    }
  }
  {
    Sidf::SimpleVerifier verifier;  // a jump over empty blocks
    EXPECT_EQ(vault_test::raisedText([&] { feed(verifier, twoHeaders(3, 4096, true), 64); }), "");
  }
  {
    Sidf::SimpleVerifier verifier;
    fset_hdr set{};
    // With this field set to 1 in the set header given to init, the same jump from 1 to 3 that
    // raised above goes through.
    set.fC00FF202 = 1;
    verifier.init(set);
    EXPECT_EQ(vault_test::raisedText([&] { feed(verifier, twoHeaders(3, 4096, false), 64); }), "");
  }
}

TEST(SidfSimpleVerifier, StreamSizes) {
  // The first stream holds 90 bytes but announces a length of 100. With `last` it ends the file;
  // otherwise a stream of the right size follows, which for type 0 changes the expected code from
  // 17 to 18.
  auto build = [](std::uint16_t type, bool last) {
    StreamWriter w;
    std::uint32_t crc = 0;
    w.table(14);
    w.fullPath("f");
    w.table(0x8500);
    w.stream(type, "s", 1, {90}, 100, &crc);
    if (!last) w.stream(0, "", 1, {5}, 5, &crc);
    w.fileTrailer(crc);
    return w.bytes;
  };
  struct Case {
    std::uint16_t type;
    bool last;
    const char* version;
    int code;  // -1: none
  };
  const Case cases[] = {
      {0, false, "", 18}, {0, true, "", 17}, {17, true, "4.50", -1}, {17, false, "4.50", -1}, {17, true, "5.00", 17}};
  for (const Case& c : cases) {
    Sidf::SimpleVerifier verifier;
    fset_hdr set{};
    std::strcpy(set.f808008, c.version);
    verifier.init(set);
    // Stays -1 when feed returns normally; such a case must then have logged the older client
    // instead of raising.
    int code = -1;
    testing::internal::CaptureStdout();
    try {
      feed(verifier, build(c.type, c.last), 40);
    } catch (const Sidf::Exception& error) {
      code = error.getCode();
    }
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << c.type << c.last << c.version;
    if (c.code == -1) {
      EXPECT_NE(logged.find("older client"), std::string::npos);
    }
  }
  // A deferred file passes.
  StreamWriter w;
  std::uint32_t crc = 0;
  w.table(14);
  w.fullPath("f");
  w.table(0x8500);
  w.stream(0, "s", 1, {90}, 100, &crc);
  // The same ten missing bytes raise code 17 above; the second argument marks the file deferred,
  // and only a log line remains.
  w.fileTrailer(crc, 1);
  Sidf::SimpleVerifier verifier;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(feed(verifier, w.bytes, 40));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Skipped deferred File 'f' in SimpleVerifier."),
            std::string::npos);
}

TEST(SidfSimpleVerifier, RequestHeaderSwitchesTheChecksOff) {
  StreamWriter w;
  std::uint32_t crc = 0;
  w.table(14);
  w.fullPath("f");
  w.table(0x8500);
  w.table(47);
  // Three things are wrong here: the first sequence is 5, ten bytes are missing, and the trailer's
  // CRC is changed by 0x55. FID 47 ahead of the stream header lets all of them pass.
  w.stream(0, "s", 5, {90}, 100, &crc);
  w.fileTrailer(crc ^ 0x55);
  Sidf::SimpleVerifier verifier;
  EXPECT_TRUE(feed(verifier, w.bytes, 40));
}

TEST(SidfSimpleVerifier, StreamHeaderLimitsSetting) {
  {
    Sidf::SimpleVerifier verifier;
    EXPECT_EQ(verifier.limits(),
              (std::map<std::string, std::int32_t>{{"compression", 5}, {"format", 4}, {"type", 18}}));
  }
  // The limits are read when a verifier is built, so each check below makes a new one after
  // changing the setting. Both '=' and ':' separate a name from its value.
  sys_setconfigstr("StreamHeaderMaxLimits", "type=20;compression:7");
  {
    Sidf::SimpleVerifier verifier;
    EXPECT_EQ(verifier.limits().at("type"), 20);
    EXPECT_EQ(verifier.limits().at("compression"), 7);
  }
  // A trailing ';' is logged as incorrect, yet the entry before it still counts.
  sys_setconfigstr("StreamHeaderMaxLimits", "type=20;");
  testing::internal::CaptureStdout();
  {
    Sidf::SimpleVerifier verifier;
    EXPECT_EQ(verifier.limits().at("type"), 20);
  }
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()),
            "POOL-W-0002 incorrect limit text found in stream header limits: type=20;\n");
  sys_setconfigstr("StreamHeaderMaxLimits", "type=x");
  EXPECT_THROW(Sidf::SimpleVerifier(), boost::bad_lexical_cast);
  // The setting outlives this test; left at type=x, it would make the constructor throw in later
  // ones.
  sys_setconfigstr("StreamHeaderMaxLimits", "");
}

TEST(SidfSimpleVerifier, StreamHeaderFindingsAreLogged) {
  StreamWriter w;
  std::uint32_t crc = 0;
  w.table(14);
  w.fullPath("f");
  w.table(0x8500);
  w.s->smh = sidf_strmhdr_blk();
  // 40 is above the default limit of 18 for type. The finding is logged and not raised: feed still
  // expects all bytes to be consumed.
  w.s->smh.stream_type = 40;
  w.s->smh.sequence = 1;
  w.s->smh.stream_length = 10;
  w.s->smh.original_size = 10;
  w.s->smh.expanded_size = 10;
  w.table(29);
  (void)crc;
  Sidf::SimpleVerifier verifier;
  testing::internal::CaptureStdout();
  feed(verifier, w.bytes, 1000);
  std::string logged = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  EXPECT_NE(logged.find("POOL-E-0003 Incorrect stream type: 40\n"), std::string::npos);
  EXPECT_NE(logged.find("POOL-I-0001  typ=000040, fmt=000000, seq=00000001"), std::string::npos);
}

}  // namespace
