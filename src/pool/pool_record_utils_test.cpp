// Block digests against OpenSSL's MD5 and piece-wise stream CRCs against
// zlib's crc32, over stream blocks built with the SIDF coder.

#include "pool/pool_record_utils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/sidf.h"
#include "foundation/crc.h"
#include "storage_io/file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::VaultHash;
using Pool::PoolRecordUtils::calculateExistingDataSidfCRC;
using Pool::PoolRecordUtils::calculateHash;
using Pool::PoolRecordUtils::calculateSidfCrc;
using Pool::PoolRecordUtils::NO_SIDF_CRC;
typedef std::vector<unsigned char> Bytes;

// Repeats the text raised by the code under test, whose own constant is local to its file; the two
// must change together.
const char kNoTrailer[] = "Could not parse SMT FID while determining if a block contains delta recreation info";

// The reference digest as upper-case text.
std::string opensslMd5(const unsigned char* data, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(1, EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr));
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // High half first, so 0xA3 becomes "A3"; VaultHash's text must have the same form for the
  // comparisons to hold.
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string digestOf(const Bytes& block) {
  VaultHash hash;
  calculateHash(block.data(), static_cast<std::uint32_t>(block.size()), hash);
  return hash;
}

// Repeats every 251 bytes, since 251 is prime, so reading from a wrong offset shows in the digest
// or CRC unless the shift is a multiple of 251. Seed 1 gives 24, 155, 35 for the first three
// bytes.
Bytes pattern(std::size_t length, unsigned seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed * 17 + 7) % 251);
  return bytes;
}

// What the call writes to standard output, as text without log prefixes. Calls cannot be nested,
// because GoogleTest allows one capture of standard output at a time.
template <typename Call>
std::string logged(Call call) {
  testing::internal::CaptureStdout();
  call();
  return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A stream block as the SIDF coder writes one: stream header, stream data,
// trailer (unless left out), then whatever follows.
struct StreamBlock {
  std::uint16_t pieceSize = 4096;
  std::vector<std::uint16_t> pieceLengths;
  Bytes data;
  // The stream size the header states; the data's size when left at -1.
  long long streamSize = -1;
  bool trailer = true;
  std::string hashText;
  std::string secondText;
  Bytes after;

  // Bytes of the header table in the last build.
  std::uint32_t headerSize = 0;

  // Builds the block and sets headerSize, which therefore holds nothing useful before the first
  // build. The stated piece lengths are not checked against the data, so a test can write a
  // malformed block.
  Bytes build() {
    std::unique_ptr<sidf> s(sidf_create(0, false));
    s->smh.sequence = 1;
    s->smh.block_size = pieceSize;
    s->smh.stream_size = static_cast<std::uint32_t>(streamSize < 0 ? data.size() : streamSize);
    // One bit for each listed length: two lengths give (1 << 2) - 1 = 3. With 32 the shift would
    // be as wide as the type, which is undefined, so the full mask is written out.
    s->smh.block_map = pieceLengths.size() >= 32 ? 0xFFFFFFFFu : (1u << pieceLengths.size()) - 1;
    for (std::size_t i = 0; i < pieceLengths.size(); ++i) s->smh.block_sizes[i] = pieceLengths[i];
    Bytes out(200000);
    sidf_set_buffer(s.get(), out.data(), static_cast<std::uint32_t>(out.size()));
    std::uint32_t count = 0;
    EXPECT_EQ(1, sidf_put_fldtbl(s.get(), 0x1D, &count));
    headerSize = count;
    out.resize(count);
    out.insert(out.end(), data.begin(), data.end());
    if (trailer) {
      s->smt.hash_text = hashText;
      s->smt.second_text = secondText;
      // The trailer is encoded into a buffer of its own, because `out` grows by insertion and may
      // move in memory.
      Bytes table(4096);
      sidf_set_buffer(s.get(), table.data(), static_cast<std::uint32_t>(table.size()));
      EXPECT_EQ(1, sidf_put_fldtbl(s.get(), 0x1E, &count));
      out.insert(out.end(), table.begin(), table.begin() + count);
    }
    out.insert(out.end(), after.begin(), after.end());
    return out;
  }

  // The XOR of zlib's CRC-32 of each listed piece of the data.
  std::uint32_t zlibPieces() const {
    // Pieces lie back to back from the start of the data, so the data must hold at least the sum
    // of the lengths. An empty piece has CRC 0 and leaves the fold as it is.
    std::uint32_t folded = 0;
    std::size_t at = 0;
    for (std::uint16_t length : pieceLengths) {
      folded ^= static_cast<std::uint32_t>(crc32(0, data.data() + at, length));
      at += length;
    }
    return folded;
  }
};

class PoolRecordUtilsTest : public ::testing::Test {
 protected:
  // The blocks of one test share the fixture's coder, so a loop over cases also shows that one
  // block leaves nothing behind that spoils the next.
  std::uint32_t crcOf(const Bytes& block, bool& delta) {
    return calculateSidfCrc(block.data(), static_cast<std::uint32_t>(block.size()), coder.get(), delta);
  }

  std::unique_ptr<sidf> coder{sidf_create(0, false)};
};

TEST_F(PoolRecordUtilsTest, DigestsMatchOpenSslOverWhatTheyCover) {
  StreamBlock stream;
  stream.data = pattern(3000, 1);
  stream.after = pattern(77, 2);
  const Bytes block = stream.build();
  // The trailer and the 77 bytes behind it are outside the digest.
  const std::size_t covered = stream.headerSize + stream.data.size();

  StreamBlock exact = stream;
  exact.trailer = false;
  exact.after.clear();
  const Bytes ending = exact.build();  // header and data reach the end exactly

  StreamBlock longer = stream;
  // The header plus this size goes past the block's end, so the digest falls back to the block's
  // full length.
  longer.streamSize = static_cast<long long>(block.size());  // says more than the block holds
  const Bytes past = longer.build();

  Bytes plain = pattern(70000, 3);
  plain[0] = 0x1C;

  struct Case {
    const char* name;
    Bytes block;
    std::size_t hashed;
  };
  const Case cases[] = {
      {"empty", Bytes(), 0},
      {"first byte not 0x1D", plain, plain.size()},
      {"stream data ending before the end", block, covered},
      {"stream data ending at the end", ending, ending.size()},
      {"stream data said to run past the end", past, past.size()},
      {"stream header cut short", Bytes(block.begin(), block.begin() + stream.headerSize - 3), stream.headerSize - 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opensslMd5(c.block.data(), c.hashed), digestOf(c.block)) << c.name;
  }
}

TEST_F(PoolRecordUtilsTest, AnIncompleteTableLeavesTheThreadsCoderReadyForTheNextBlock) {
  StreamBlock stream;
  stream.data = pattern(500, 4);
  const Bytes block = stream.build();
  // Both digests run on this thread and so through the same coder, which must drop the half-read
  // header before the second parse.
  const Bytes cut(block.begin(), block.begin() + stream.headerSize / 2);
  EXPECT_EQ(opensslMd5(cut.data(), cut.size()), digestOf(cut));
  const std::size_t covered = stream.headerSize + stream.data.size();
  EXPECT_EQ(opensslMd5(block.data(), covered), digestOf(block));
}

TEST_F(PoolRecordUtilsTest, AParseThatRaisesLogsTwoWarningsAndHashesTheWholeBlock) {
  // FID 0x1D followed by a length byte the coder refuses.
  Bytes block = {0x1D, 0x90, 1, 2, 3, 4, 5, 6, 7, 8};
  std::string digest;
  const std::string log = logged([&] { digest = digestOf(block); });
  EXPECT_EQ(opensslMd5(block.data(), block.size()), digest);
  EXPECT_TRUE(contains(log, "Unable to calculate block hash value. Block hash will be marked as invalid.")) << log;
  EXPECT_TRUE(contains(log,
                       "Could not parse SIDF while determining if it contains stream data: 'Invalid sidf data. "
                       "Unexpected FID length.'"))
      << log;
  // A raise must leave the thread's coder as usable as an incomplete table does.
  StreamBlock stream;
  stream.data = pattern(10, 5);
  const Bytes next = stream.build();
  EXPECT_EQ(opensslMd5(next.data(), stream.headerSize + 10), digestOf(next));
}

TEST_F(PoolRecordUtilsTest, ThreadsHashStreamBlocksAtOnce) {
  std::vector<Bytes> blocks;
  std::vector<std::string> expected;
  for (unsigned i = 0; i < 24; ++i) {
    StreamBlock stream;
    stream.data = pattern(1000 + 97 * i, i);
    stream.after = pattern(30, i + 1);
    Bytes block = stream.build();
    if (i % 3 == 1) block.resize(stream.headerSize / 2);  // a cut header: hashed whole
    // Must agree with the cut above, made after the build: the stored block is then half a header
    // and has no stream data.
    const std::size_t covered = i % 3 == 1 ? block.size() : stream.headerSize + stream.data.size();
    expected.push_back(opensslMd5(block.data(), covered));
    blocks.push_back(block);
  }
  std::vector<std::thread> threads;
  // Counted instead of asserted inside the threads, so that the one check runs after all have
  // joined.
  std::atomic<int> mismatches{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          // The threads start at blocks 0, 7, 14 and 21, so at a given moment they tend to parse
          // different blocks, cut and whole ones mixed.
          const std::size_t at = (i + t * 7) % blocks.size();
          if (digestOf(blocks[at]) != expected[at]) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
}

class FileRangeTest : public PoolRecordUtilsTest {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Pool");
    bytes = pattern(3 << 20, 6);
    // The same file is opened below through its drive path; the two paths must be changed
    // together.
    vault_test::write_file(vault_test::root() + "/drives/c/Pool/data.bin",
                           std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    file.open("C:\\Pool\\data.bin", FileBase::MODE_READ, FileBase::HINT_RANDOM);
  }

  Bytes bytes;
  FileBase file;
};

TEST_F(FileRangeTest, RangesHashAsTheirBytes) {
  VaultHash hash;
  // The byte at offset 1000 is 87, not 0x1D (29), so the range is not taken for a stream block and
  // all of it is hashed.
  calculateHash(file, 1000, 5000, hash);
  EXPECT_EQ(opensslMd5(bytes.data() + 1000, 5000), static_cast<std::string>(hash));
  // `hash` still holds the digest from above, so this also shows that length 0 replaces an earlier
  // value.
  calculateHash(file, 0, 0, hash);
  EXPECT_TRUE(hash.empty());
}

TEST_F(FileRangeTest, RangesAboveOneMebibyteAreLoggedBeforeAndAfterTheAllocation) {
  VaultHash hash;
  // 2 MiB and 4096 bytes are 2101248 bytes, and 2101248 >> 10 gives the 2052 KBytes looked for
  // below.
  const std::uint32_t length = (2 << 20) + 4096;
  const std::string log = logged([&] { calculateHash(file, 7, length, hash); });
  EXPECT_EQ(opensslMd5(bytes.data() + 7, length), static_cast<std::string>(hash));
  const std::size_t warning =
      log.find("Hash calculation: trying to allocate an unusually large memory block (2052 KBytes)");
  const std::size_t allocated = log.find("Memory allocated successfully");
  ASSERT_NE(std::string::npos, warning) << log;
  // npos is the largest size, so a missing second line would pass the order check if it were not
  // ruled out first.
  ASSERT_NE(std::string::npos, allocated) << log;
  EXPECT_LT(warning, allocated);
  // Exactly 1 MiB is not above the limit, so nothing is logged about its size.
  EXPECT_FALSE(contains(logged([&] { calculateHash(file, 0, 1 << 20, hash); }), "unusually large")) << "1 MiB";
}

TEST_F(FileRangeTest, AShortReadLeavesTheHashInvalid) {
  VaultHash hash;
  // Starts from the empty hash, so that the invalid state seen below comes from the call.
  hash.clear();
  // The range starts 10 bytes before the end and asks for 11, so the read comes back one byte
  // short.
  EXPECT_EQ("Could not read all data from the pool file",
            vault_test::raisedText([&] { calculateHash(file, (3 << 20) - 10, 11, hash); }));
  EXPECT_TRUE(hash.invalid());
}

TEST_F(PoolRecordUtilsTest, PieceCrcsMatchZlib) {
  struct Case {
    const char* name;
    std::uint16_t pieceSize;
    std::vector<std::uint16_t> lengths;
  };
  // A piece size of 8192 means 4 pieces, of which the second case lists 2: the others count as
  // empty. 32768 gives one piece, and 40000 gives none, so both sides are 0.
  const Case cases[] = {
      {"eight pieces, one empty", 4096, {1000, 0, 4096, 3, 700, 1, 2, 4000}},
      {"fewer lengths listed than pieces", 8192, {10, 20}},
      {"32 pieces of 1024", 1024, std::vector<std::uint16_t>(32, 100)},
      {"one piece", 32768, {5000}},
      {"no piece at all", 40000, {}},
  };
  for (const Case& c : cases) {
    StreamBlock stream;
    stream.pieceSize = c.pieceSize;
    stream.pieceLengths = c.lengths;
    std::size_t total = 0;
    for (std::uint16_t length : c.lengths) total += length;
    // The 50 extra bytes belong to no piece; the trailer is found by the stream size and not by
    // the sum of the lengths.
    stream.data = pattern(total + 50, 7);
    stream.after = pattern(40, 8);
    const Bytes block = stream.build();
    // Starts as true so that the call has to set it to false.
    bool delta = true;
    EXPECT_EQ(stream.zlibPieces(), crcOf(block, delta)) << c.name;
    EXPECT_FALSE(delta) << c.name;
  }
}

TEST_F(PoolRecordUtilsTest, TheTrailersTextsSetTheDeltaFlag) {
  for (const auto& texts : {std::make_pair("hash", ""), std::make_pair("", "second"), std::make_pair("a", "b")}) {
    StreamBlock stream;
    stream.pieceLengths = {10};
    stream.data = pattern(10, 9);
    stream.hashText = texts.first;
    stream.secondText = texts.second;
    bool delta = false;
    EXPECT_EQ(stream.zlibPieces(), crcOf(stream.build(), delta));
    EXPECT_TRUE(delta) << texts.first << "/" << texts.second;
  }
}

TEST_F(PoolRecordUtilsTest, BlocksWithoutACrc) {
  StreamBlock pastTheBlock;
  pastTheBlock.pieceLengths = {100, 100};
  pastTheBlock.data = pattern(150, 10);
  // Without the trailer 150 bytes follow the header, and the second piece would end at 200;
  // trailer bytes could fill the gap.
  pastTheBlock.trailer = false;

  StreamBlock noPieceSize;
  noPieceSize.pieceSize = 0;
  noPieceSize.pieceLengths = {4};
  noPieceSize.data = pattern(4, 11);

  StreamBlock smallPieces = noPieceSize;
  // 1023 is the largest size refused, as the limit is 32768 / 32 = 1024.
  smallPieces.pieceSize = 1023;

  // One piece whose CRC-32 is 0xFFFFFFFF: the fold says "no CRC", and the
  // missing trailer is never looked for.
  StreamBlock allOnes;
  allOnes.pieceLengths = {64};
  allOnes.data = pattern(64, 12);
  // Alters the data so that its CRC-32 becomes the given value; the assertion after it makes sure
  // the case tests what it claims.
  reverse_crc(allOnes.data.data(), 64, 0xFFFFFFFFu);
  ASSERT_EQ(0xFFFFFFFFu, allOnes.zlibPieces());
  allOnes.trailer = false;

  const Bytes notStream = {0x1C, 1, 2};
  struct Case {
    const char* name;
    Bytes block;
  };
  const Case cases[] = {
      {"empty", Bytes()},
      {"first byte not 0x1D", notStream},
      {"incomplete header", Bytes{0x1D, 0x02}},
      {"pieces past the block", pastTheBlock.build()},
      {"piece size 0", noPieceSize.build()},
      {"piece size under 1024", smallPieces.build()},
      {"pieces folding to all ones", allOnes.build()},
  };
  for (const Case& c : cases) {
    bool delta = true;
    EXPECT_EQ(NO_SIDF_CRC, crcOf(c.block, delta)) << c.name;
    EXPECT_FALSE(delta) << c.name;
  }
}

TEST_F(PoolRecordUtilsTest, AMissingTrailerRaises) {
  StreamBlock noTrailer;
  noTrailer.pieceLengths = {10};
  noTrailer.data = pattern(20, 13);
  noTrailer.trailer = false;
  StreamBlock otherTable = noTrailer;
  otherTable.after = {0x1D};  // another stream header's first byte
  StreamBlock sizePastTheBlock = noTrailer;
  sizePastTheBlock.trailer = true;
  sizePastTheBlock.streamSize = 1000;
  // All three blocks pass the piece CRCs and fail after them: nothing follows the data, one byte
  // that is no trailer follows it, or the stated 1000 bytes exceed what remains.
  for (StreamBlock* stream : {&noTrailer, &otherTable, &sizePastTheBlock}) {
    const Bytes block = stream->build();
    bool delta = false;
    EXPECT_EQ(kNoTrailer, vault_test::raisedText([&] { crcOf(block, delta); }));
  }
}

TEST_F(PoolRecordUtilsTest, TheNeverRaisingFormResetsTheCoderAndKeepsItsCalculator) {
  StreamBlock noTrailer;
  noTrailer.pieceLengths = {10};
  noTrailer.data = pattern(20, 14);
  noTrailer.trailer = false;
  const Bytes block = noTrailer.build();
  // Kept as a plain pointer to prove later that the very same calculator survived.
  crc* const calculator = coder->crc.get();
  coder->fsethdr.f8072 = 77;
  bool delta = true;
  std::uint32_t result = 0;
  const std::string log = logged([&] {
    result = calculateExistingDataSidfCRC(block.data(), static_cast<std::uint32_t>(block.size()), coder.get(), delta);
  });
  EXPECT_EQ(NO_SIDF_CRC, result);
  EXPECT_FALSE(delta);
  EXPECT_TRUE(contains(log, kNoTrailer)) << log;
  EXPECT_EQ(calculator, coder->crc.get());
  EXPECT_EQ(nullptr, coder->position);
  EXPECT_EQ(0u, coder->available);
  EXPECT_EQ(0u, coder->fsethdr.f8072);  // the blocks are fresh too

  // The coder serves the next block as a new one would.
  StreamBlock good;
  good.pieceLengths = {30};
  good.data = pattern(30, 15);
  const Bytes next = good.build();
  // The kept calculator must still work with the fresh coder, and this block has its trailer, so a
  // real CRC comes back.
  EXPECT_EQ(good.zlibPieces(),
            calculateExistingDataSidfCRC(next.data(), static_cast<std::uint32_t>(next.size()), coder.get(), delta));
}

}  // namespace
