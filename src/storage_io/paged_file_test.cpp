#include "storage_io/paged_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "foundation/error.h"
#include "tests/support/file_contents.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

class PagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }
};

// Scattered reads and writes through a cache of three or four 16-byte pages, so
// that pages are evicted and read again all the time, against a string
// model: every read, and the file after Flush, holds what the model does.
// A zero file of 40 bytes fits the cache: it is used in place, flushed, and
// then grown past the cache; so is the file of bytes, which is read whole,
// once into a new block and once into one a cache before left full of bytes.
TEST_F(PagedFileTest, EvictedPagesComeBackAsWritten) {
  for (const std::size_t zeros : {0, 100, 40, 0}) {
    for (const std::size_t cacheBytes : {48, 64}) {
      SCOPED_TRACE(zeros);
      SCOPED_TRACE(cacheBytes);
      const bool zeroFile = zeros != 0;
      std::string model =
          zeroFile ? std::string(zeros, '\0') : std::string("existing bytes, not a page's worth of them");
      vault_test::write_file(posix("p.bin"), model);
      VBinaryStream file;
      file.Open(path("p.bin").c_str(), VBinaryStream::UPDATE);
      VPagedFile pages(file, cacheBytes, 16, zeroFile);
      EXPECT_EQ(model.size(), pages.Size());
      std::mt19937 random(3);
      for (int i = 0; i < 3000; ++i) {
        if (i == 1000) {
          pages.Flush();
          ASSERT_EQ(model, vault_test::file_contents(posix("p.bin")));
        }
        const bool inside = zeros == 40 && i < 1500;
        const std::uint64_t at = random() % (inside ? 36 : 160);
        const std::size_t n = random() % (inside ? 40 - at : 40);
        if (random() % 2) {
          std::string bytes(n, '\0');
          for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
          pages.Write(at, bytes.data(), n);
          if (model.size() < at + n) model.resize(at + n, '\0');
          model.replace(at, n, bytes);
        } else if (at + n <= model.size()) {
          std::string got(n, '?');
          pages.Read(at, &got[0], n);
          ASSERT_EQ(model.substr(at, n), got) << i;
        }
        ASSERT_EQ(model.size(), pages.Size());
      }
      pages.WriteWord(4, 0x64636261u);
      model.replace(4, 4, "abcd");
      EXPECT_EQ(0x6463u, pages.ReadHalf(6));
      pages.Flush();
      EXPECT_EQ(model, vault_test::file_contents(posix("p.bin")));
    }
  }
}

// A zero file held whole is zeroed again in place only while nothing of it
// went to the file; a file of bytes never is.
TEST_F(PagedFileTest, ZeroFileIsZeroedAgainUntilWrittenOut) {
  vault_test::write_file(posix("z.bin"), std::string(40, '\0'));
  VBinaryStream file;
  file.Open(path("z.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile pages(file, 48, 16, true);
  pages.WriteWord(20, 0xABCDEF01u);
  ASSERT_TRUE(pages.ZeroAgain());
  EXPECT_EQ(0u, pages.ReadWord(20));
  EXPECT_EQ(40u, pages.Size());
  pages.WriteWord(36, 7);
  pages.Flush();
  EXPECT_FALSE(pages.ZeroAgain());
  EXPECT_EQ(7u, pages.ReadWord(36));

  vault_test::write_file(posix("b.bin"), std::string(40, '\0'));
  VBinaryStream bytes;
  bytes.Open(path("b.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile held(bytes, 48, 16);
  EXPECT_FALSE(held.ZeroAgain());
}

TEST_F(PagedFileTest, StringsAcrossPagesAndTheEnd) {
  vault_test::write_file(posix("s.bin"), std::string("first\0a text that spans pages\0open end", 38));
  VBinaryStream file;
  file.Open(path("s.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile pages(file, 32, 8);
  std::string text;
  EXPECT_EQ(6u, pages.ReadString(0, text));
  EXPECT_EQ("first", text);
  EXPECT_EQ(30u, pages.ReadString(6, text));
  EXPECT_EQ("a text that spans pages", text);
  EXPECT_TRUE(pages.StringEquals(6, "a text that spans pages"));
  EXPECT_FALSE(pages.StringEquals(6, "a text that spans"));
  EXPECT_FALSE(pages.StringEquals(6, "a text that spans pages!"));
  EXPECT_EQ(0u, pages.ReadString(30, text));  // no NUL before the end
  EXPECT_EQ(30u, pages.SkipString(6));
  EXPECT_EQ(0u, pages.SkipString(30));
  char byte = 0;
  try {
    pages.Read(38, &byte, 1);
    ADD_FAILURE() << "a read past the end passed";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_EQ(4151u, error.getErrorId());
  }
}

// A cache is the power of two of pages that holds the file, within its
// bound: a small file takes little memory, a large one no more than the bound.
TEST(PagedFileCache, SizedToTheFileWithinTheBound) {
  const struct {
    std::uint64_t fileBytes;
    std::size_t most;
    std::uint32_t page;
    std::size_t expected;
  } cases[] = {
      {0, 1u << 20, 4096, 4096},
      {1, 1u << 20, 4096, 4096},
      {4097, 1u << 20, 4096, 8192},
      {80 * 1000 + 9, 128u << 20, 4096, 128u << 10},
      {300u << 20, 128u << 20, 16384, 128u << 20},
      {5000, 1000, 4096, 4096},
      {(1u << 20) + 1, 3u << 20, 16384, 2u << 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, VPagedFile::CacheFor(c.fileBytes, c.most, c.page)) << c.fileBytes << " " << c.most;
  }
}

// A write-back that fails, on eviction or on Flush, raises 4152 and keeps
// the page, so that a later Flush writes it. An evicted page is kept aside
// first, and written back when the next one takes its place there.
TEST_F(PagedFileTest, FailedWriteBackRaisesAndKeepsThePage) {
  vault_test::SkippedSleeps sleeps;
  vault_test::write_file(posix("f.bin"), "");
  vault_test::injectFileFailures("");  // the handle is opened through the plug-in
  VBinaryStream file;
  file.Open(path("f.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile pages(file, 16, 16);
  pages.Write(0, "0123456789abcdef", 16);
  pages.Write(16, "x", 1);
  EXPECT_EQ("", vault_test::file_contents(posix("f.bin"))) << "the page set aside was written";
  vault_test::injectFileFailures("WriteFile=112@*f.bin");
  for (const bool evict : {true, false}) {
    try {
      if (evict) {
        pages.Write(32, "y", 1);
      } else {
        pages.Flush();
      }
      ADD_FAILURE() << "the write-back passed";
    } catch (const VaultUtilities::Error& error) {
      EXPECT_EQ(4152u, error.getErrorId()) << evict;
    }
  }
  vault_test::injectFileFailures("");
  pages.Flush();
  EXPECT_EQ("0123456789abcdefx", vault_test::file_contents(posix("f.bin")));
}

// The first byte of each of `count` pages of 16 bytes, read through the
// cache.
std::string firstBytes(VPagedFile& pages, std::uint64_t first, std::uint64_t count) {
  std::string bytes;
  for (std::uint64_t page = first; page < first + count; ++page) {
    char c = 0;
    pages.Read(page * 16, &c, 1);
    bytes.push_back(c);
  }
  return bytes;
}

// A file past the cache that is swept again keeps the pages that own their
// places (all but the last sixteenth of them) and reads again only those
// past them: the file changed behind the cache shows which pages were read
// again. Were every place shared alike, the first pages would have given
// their places to the last ones and been read again too.
TEST_F(PagedFileTest, ASweepPastTheCacheKeepsTheFirstPages) {
  vault_test::write_file(posix("s.bin"), std::string(20 * 16, 'a'));
  VBinaryStream file;
  file.Open(path("s.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile pages(file, 16 * 16, 16);  // 15 places of their own, one shared
  EXPECT_EQ(std::string(20, 'a'), firstBytes(pages, 0, 20));
  vault_test::write_file(posix("s.bin"), std::string(20 * 16, 'b'));
  EXPECT_EQ(std::string(15, 'a') + std::string(5, 'b'), firstBytes(pages, 0, 20));
}

// Two pages that take turns at one place (a record swept past and a parent
// it updates) are not read again at each turn, and both changes reach the
// file.
TEST_F(PagedFileTest, PagesTakingTurnsAtAPlaceStayInMemory) {
  vault_test::write_file(posix("t.bin"), std::string(40 * 16, 'a'));
  VBinaryStream file;
  file.Open(path("t.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile pages(file, 16 * 16, 16);  // pages 15 and 31 share place 15
  EXPECT_EQ("a", firstBytes(pages, 15, 1));
  EXPECT_EQ("a", firstBytes(pages, 31, 1));
  vault_test::write_file(posix("t.bin"), std::string(40 * 16, 'b'));
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ("a", firstBytes(pages, 15, 1)) << turn;
    pages.Write(15 * 16 + 1 + turn, "x", 1);
    EXPECT_EQ("a", firstBytes(pages, 31, 1)) << turn;
    pages.Write(31 * 16 + 1 + turn, "y", 1);
  }
  pages.Flush();
  const std::string bytes = vault_test::file_contents(posix("t.bin"));
  EXPECT_EQ("axxxaaaaaaaaaaaa", bytes.substr(15 * 16, 16));
  EXPECT_EQ("ayyyaaaaaaaaaaaa", bytes.substr(31 * 16, 16));
}

}  // namespace

namespace {

// Pages dropped are forgotten with the one kept aside: after Drop each page
// is read again from the file, and two pages taking turns at one place
// hold their own bytes.
TEST_F(PagedFileTest, AfterADropEveryPageIsReadAgainAsTheFileHoldsIt) {
  std::string firsts, bytes;
  for (char page = 0; page < 40; ++page) firsts += static_cast<char>('A' + page % 26);
  for (const char first : firsts) bytes += std::string(16, first);
  vault_test::write_file(posix("d.bin"), std::string(40 * 16, 'a'));
  VBinaryStream file;
  file.Open(path("d.bin").c_str(), VBinaryStream::UPDATE);
  VPagedFile pages(file, 16 * 16, 16);  // pages 15 and 31 share place 15
  for (const std::uint64_t page : {15, 31, 15}) EXPECT_EQ("a", firstBytes(pages, page, 1)) << page;
  pages.Write(15 * 16, "z", 1);  // dropped unwritten
  pages.Drop();
  vault_test::write_file(posix("d.bin"), bytes);
  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_EQ("P", firstBytes(pages, 15, 1)) << turn;
    EXPECT_EQ("F", firstBytes(pages, 31, 1)) << turn;
  }
  EXPECT_EQ(firsts, firstBytes(pages, 0, 40));
  pages.Flush();
  EXPECT_EQ(bytes, vault_test::file_contents(posix("d.bin")));
}

}  // namespace
