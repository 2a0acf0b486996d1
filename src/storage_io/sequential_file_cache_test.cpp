/*
 * Tests both caches in two ways. The differential tests play the same random steps on a cache and
 * on a plain OsFile and compare results, position and size after each step, which covers windows,
 * tails and growth without working out the expected calls. The others put CountingAccess between
 * the cache and its file, so that the reads, writes and seeks that get through can be counted, and
 * check the window rules on small cases with fixed numbers. The files are opened without a cache
 * of their own, so the one under test is the sole buffer.
 */
#include "storage_io/sequential_file_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage_io/os_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Passes every call to a file and counts the transfers, and can fail the
// next writes.
class CountingAccess : public DataAccessInterface {
 public:
  explicit CountingAccess(DataAccessInterface& file) : file_(file) {}

  void writeData(const void* data, std::uint64_t length) override {
    // A failing write is neither counted nor passed on, so the file stays as it was, and
    // failWrites counts down to let a later write succeed.
    if (failWrites > 0) {
      --failWrites;
      throw std::runtime_error("disk full");
    }
    ++writes;
    writeSizes.push_back(length);
    file_.writeData(data, length);
  }
  std::uint64_t readData(void* buffer, std::uint64_t length) override {
    ++reads;
    return file_.readData(buffer, length);
  }
  std::uint64_t setPosition(std::int64_t offset, std::uint32_t origin) override {
    ++seeks;
    return file_.setPosition(offset, origin);
  }
  std::uint64_t getPosition() override { return file_.getPosition(); }
  std::uint64_t getFileSize() override { return file_.getFileSize(); }
  void flushData() override {
    ++flushes;
    file_.flushData();
  }

  int reads = 0, writes = 0, seeks = 0, flushes = 0, failWrites = 0;
  std::vector<std::uint64_t> writeSizes;

 private:
  DataAccessInterface& file_;
};

// The plain calls of an OsFile, as every cache-less file makes them.
struct PlainFile {
  explicit PlainFile(OsFile& file) : file(file) {}
  std::uint64_t read(void* buffer, std::uint64_t n) { return file.read(buffer, static_cast<unsigned>(n)); }
  void write(const void* data, std::uint64_t n) { file.writeAll(data, static_cast<unsigned>(n)); }
  // Returns the new position so that it can be compared with what setPosition returns.
  std::uint64_t seek(std::int64_t offset, std::uint32_t origin) {
    file.seek(offset, origin);
    return static_cast<std::uint64_t>(file.tell64());
  }
  std::uint64_t tell() { return static_cast<std::uint64_t>(file.tell64()); }
  std::uint64_t size() { return static_cast<std::uint64_t>(file.getSize().QuadPart); }
  void flush() { file.flush(); }
  OsFile& file;
};

class SequentialFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(vault_test::root() + "/drives/c/Cache"); }

  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Cache/" + name; }
  static std::string windows(const std::string& name) { return "C:\\Cache\\" + name; }
  static std::unique_ptr<OsFile> openForWriting(const std::string& name) {
    // CREATE_ALWAYS empties a file left by the previous geometry, so old bytes cannot reach the
    // comparison.
    return std::make_unique<OsFile>(windows(name), GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
  }
  static std::unique_ptr<OsFile> openForReading(const std::string& name) {
    // Sharing for reading lets the differential test open the same file twice, once behind the
    // cache and once plain.
    return std::make_unique<OsFile>(windows(name), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  }
  static std::string randomBytes(std::mt19937& random, std::size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }
};

// Geometries of the differential tests: alignment, cache size and the kept
// tail in percent (reads) or the growth step (writes).
struct Geometry {
  std::int32_t alignment;
  std::uint64_t cacheSize;
  std::uint64_t extra;
};

// Random reads and moves through a read cache give what the same calls on
// the plain file give.
TEST_F(SequentialFileCacheTest, ReadCacheMatchesPlainReads) {
  // The kept tails come to 0, 16, 32, 0 and 960 bytes: 1 % of 2048 is 20, less than 512, and 100 %
  // of 1024 is cut to leave 64 to read.
  const Geometry geometries[] = {{1, 7, 0}, {16, 64, 25}, {16, 64, 50}, {512, 2048, 1}, {64, 1024, 100}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (const Geometry& g : geometries) {
      // A fixed seed makes a failure repeatable with the seed in its trace. The two geometries of
      // 64 bytes get the same seed and so the same bytes and steps, and differ in the tail alone.
      std::mt19937 random(seed * 7919 + static_cast<unsigned>(g.cacheSize));
      const std::string bytes = randomBytes(random, random() % 5000);
      vault_test::write_file(posix("r.bin"), bytes);
      std::unique_ptr<OsFile> cachedFile = openForReading("r.bin");
      std::unique_ptr<OsFile> plainFile = openForReading("r.bin");
      SequentialFileReadCache cache(*cachedFile, g.alignment, g.cacheSize, static_cast<std::uint32_t>(g.extra),
                                    bytes.size());
      PlainFile plain(*plainFile);
      // Moves reach up to three cache sizes past the end, where a read must give 0 bytes.
      const std::uint64_t span = bytes.size() + 3 * g.cacheSize;
      for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " cache " + std::to_string(g.cacheSize) + " step " +
                     std::to_string(step));
        switch (random() % 6) {
          case 0:
          case 1:
          case 2: {
            // From nothing up to one byte more than three windows, so a read can stay inside a
            // window or cross several.
            const std::uint64_t n = random() % (g.cacheSize * 3 + 2);
            // The extra byte keeps data() usable for n = 0, and as the whole vectors are compared,
            // a byte written past the count that was read shows up.
            std::vector<char> viaCache(n + 1), viaPlain(n + 1);
            ASSERT_EQ(plain.read(viaPlain.data(), n), cache.readData(viaCache.data(), n));
            ASSERT_EQ(viaPlain, viaCache);
            break;
          }
          case 3: {
            const std::int64_t to = static_cast<std::int64_t>(random() % (span + 1));
            ASSERT_EQ(plain.seek(to, 0), cache.setPosition(to, 0));
            break;
          }
          case 4: {
            // Short moves back and forth, into the kept tail and out of it.
            const std::int64_t delta =
                static_cast<std::int64_t>(random() % (2 * g.cacheSize + 1)) - static_cast<std::int64_t>(g.cacheSize);
            // A target before the start of the file is left out; the break ends the switch, and
            // the checks after it still run.
            if (static_cast<std::int64_t>(plain.tell()) + delta < 0) break;
            ASSERT_EQ(plain.seek(delta, 1), cache.setPosition(delta, 1));
            break;
          }
          default: {
            const std::int64_t back = -static_cast<std::int64_t>(random() % (bytes.size() + 1));
            ASSERT_EQ(plain.seek(back, 2), cache.setPosition(back, 2));
            break;
          }
        }
        ASSERT_EQ(plain.tell(), cache.getPosition());
        ASSERT_EQ(plain.size(), cache.getFileSize());
      }
    }
  }
}

// Random writes, moves and flushes through a write cache leave the same
// bytes, positions and sizes as the same calls on the plain file.
TEST_F(SequentialFileCacheTest, WriteCacheMatchesPlainWrites) {
  // The last number is the growth step here: the whole cache size at once, half, a quarter, half,
  // and 1, where the buffer grows by just what a write needs.
  const Geometry geometries[] = {{1, 5, 5}, {16, 64, 32}, {16, 64, 16}, {512, 2048, 1024}, {64, 1024, 1}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (const Geometry& g : geometries) {
      std::mt19937 random(seed * 104729 + static_cast<unsigned>(g.cacheSize + g.extra));
      {
        std::unique_ptr<OsFile> cachedFile = openForWriting("cached.bin");
        std::unique_ptr<OsFile> plainFile = openForWriting("plain.bin");
        SequentialFileWriteCache cache(*cachedFile, g.alignment, g.cacheSize, g.extra);
        PlainFile plain(*plainFile);
        for (int step = 0; step < 300; ++step) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " cache " + std::to_string(g.cacheSize) + " step " +
                       std::to_string(step));
          switch (random() % 8) {
            case 0:
            case 1:
            case 2:
            case 3: {
              // Lengths of the cache size or more can go past an empty buffer; shorter ones are
              // gathered.
              const std::string data = randomBytes(random, random() % (g.cacheSize * 3 + 2));
              plain.write(data.data(), data.size());
              cache.writeData(data.data(), data.size());
              break;
            }
            case 4: {
              // Up to two cache sizes past the end: a write there leaves a gap that must read the
              // same in both files.
              const std::int64_t to = static_cast<std::int64_t>(random() % (plain.size() + 2 * g.cacheSize + 1));
              ASSERT_EQ(plain.seek(to, 0), cache.setPosition(to, 0));
              break;
            }
            case 5: {
              const std::int64_t delta =
                  static_cast<std::int64_t>(random() % (2 * g.cacheSize + 1)) - static_cast<std::int64_t>(g.cacheSize);
              if (static_cast<std::int64_t>(plain.tell()) + delta < 0) break;
              ASSERT_EQ(plain.seek(delta, 1), cache.setPosition(delta, 1));
              break;
            }
            case 6: {
              const std::int64_t back = -static_cast<std::int64_t>(random() % (plain.size() + 1));
              ASSERT_EQ(plain.seek(back, 2), cache.setPosition(back, 2));
              break;
            }
            default:
              plain.flush();
              cache.flushData();
              break;
          }
          ASSERT_EQ(plain.tell(), cache.getPosition());
          ASSERT_EQ(plain.size(), cache.getFileSize());
        }
        // The cache is used here without an OsFile that owns it, so what its buffer still holds
        // has to be flushed before the file closes.
        cache.flushData();
      }
      ASSERT_EQ(vault_test::file_contents(posix("plain.bin")), vault_test::file_contents(posix("cached.bin")))
          << "seed " << seed << " cache " << g.cacheSize;
    }
  }
}

TEST_F(SequentialFileCacheTest, ReadAheadInWindowsAndKeptTail) {
  std::mt19937 random(5);
  const std::string bytes = randomBytes(random, 10000);
  vault_test::write_file(posix("r.bin"), bytes);
  std::unique_ptr<OsFile> file = openForReading("r.bin");
  CountingAccess counting(*file);
  // 1024-byte windows keeping 25 % (256 bytes) of a full one.
  SequentialFileReadCache cache(counting, 128, 1024, 25, bytes.size());
  EXPECT_EQ(256u, cache.keptTailSize());
  std::vector<char> out(bytes.size());
  // 10 does not divide 1024, so the read at 1020 takes 4 bytes from the first window and 6 from
  // the second.
  for (std::size_t at = 0; at < 2000; at += 10) ASSERT_EQ(10u, cache.readData(&out[at], 10));
  EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), 2000));
  EXPECT_EQ(3, counting.reads);  // windows [0,1024), [768,1792) and [1536,2560)
  EXPECT_EQ(1024u, cache.getCacheSize());

  // A move back into the kept tail needs no read; one before it does.
  EXPECT_EQ(1600u, cache.setPosition(1600, 0));
  // The third window starts at 1536, so 1600 is still held.
  EXPECT_EQ(10u, cache.readData(out.data(), 10));
  EXPECT_EQ(0, std::memcmp(out.data(), bytes.data() + 1600, 10));
  EXPECT_EQ(3, counting.reads);
  EXPECT_EQ(0, counting.seeks);
  // 1500 lies before 1536: the window is dropped and the file is moved.
  cache.setPosition(1500, 0);
  EXPECT_EQ(1, counting.seeks);

  // Read to the end; then nothing reaches the file, even when it has grown.
  cache.setPosition(0, 2);
  // The position equals the size given at construction, so the loop ends before asking the file.
  EXPECT_EQ(0u, cache.readData(out.data(), 10));
  vault_test::write_file(posix("r.bin"), bytes + "more");
  const int readsBefore = counting.reads;
  EXPECT_EQ(0u, cache.readData(out.data(), 10));
  EXPECT_EQ(readsBefore, counting.reads);

  try {
    cache.writeData("x", 1);
    FAIL() << "wrote through a read cache";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("writing is not expected to be called for read cache", error.what());
  }
  EXPECT_THROW(cache.flushData(), std::runtime_error);
}

TEST_F(SequentialFileCacheTest, WriteBehindWindowRules) {
  std::unique_ptr<OsFile> file = openForWriting("w.bin");
  CountingAccess counting(*file);
  SequentialFileWriteCache cache(counting, 16, 64, 32);
  cache.writeData("0123456789", 10);
  EXPECT_EQ(32u, cache.getCacheSize());  // grown by one step
  EXPECT_EQ(0, counting.writes);
  EXPECT_EQ(10u, cache.getFileSize());

  // Exactly the window's end keeps the window; one byte further ends it.
  EXPECT_EQ(10u, cache.setPosition(10, 0));
  EXPECT_EQ(0, counting.writes);
  EXPECT_EQ(11u, cache.setPosition(11, 0));
  // The move to 11 wrote the 10 buffered bytes; byte 10 is skipped and is the zero in the file
  // contents below.
  EXPECT_EQ(1, counting.writes);

  // Back inside the window, then a flush: the whole window goes out and the
  // position stays where the caller left it.
  cache.writeData("abcdef", 6);  // [11,17)
  cache.setPosition(12, 0);
  // Replaces b inside the buffer without shortening the window, so the flush still writes 6 bytes
  // and then moves the file back from 17 to 13, where Y replaces c.
  cache.writeData("X", 1);
  cache.flushData();
  EXPECT_EQ(13u, cache.getPosition());
  EXPECT_EQ(std::vector<std::uint64_t>({10, 6}), counting.writeSizes);
  cache.writeData("Y", 1);
  cache.flushData();
  // The length 17 is given because the text contains a zero character.
  EXPECT_EQ(std::string("0123456789\0aXYdef", 17), vault_test::file_contents(posix("w.bin")));

  // A write of the cache size or more into an empty buffer goes straight through.
  counting.writeSizes.clear();
  const std::string big(100, 'b');
  cache.setPosition(0, 2);
  cache.writeData(big.data(), big.size());
  EXPECT_EQ(std::vector<std::uint64_t>({100}), counting.writeSizes);

  // A failed write-out keeps the window; the next flush writes it.
  cache.writeData("tail", 4);
  // Fails the next write alone. flushCache changes its state after a successful write, so "tail"
  // is still held and reaches the file once.
  counting.failWrites = 1;
  EXPECT_THROW(cache.flushData(), std::runtime_error);
  cache.flushData();
  EXPECT_EQ(std::string("0123456789\0aXYdef", 17) + big + "tail", vault_test::file_contents(posix("w.bin")));

  char buffer[4];
  EXPECT_THROW(cache.readData(buffer, 4), std::runtime_error);
}

TEST_F(SequentialFileCacheTest, ZeroSizePassesThrough) {
  vault_test::write_file(posix("z.bin"), "abc");
  std::unique_ptr<OsFile> file = openForReading("z.bin");
  CountingAccess counting(*file);
  // The size 0 passed for the 3-byte file must not matter, since with a cache size of 0 reads,
  // moves and sizes go to the file.
  SequentialFileReadCache cache(counting, 512, 0, 1, 0);
  char buffer[8];
  EXPECT_EQ(3u, cache.readData(buffer, 8));
  EXPECT_EQ(1, counting.reads);
  EXPECT_EQ(3u, cache.getPosition());
  EXPECT_EQ(3u, cache.getFileSize());  // the file's own size, not the one at construction
  EXPECT_EQ(1u, cache.setPosition(1, 0));
  EXPECT_EQ(0u, cache.getCacheSize());
}

}  // namespace
