/*
 * Tests what the two catalog versions have in common: choosing the class from the header, the
 * exact bytes of header and fixed part, the checks on search arguments, and failures on opening,
 * writing and closing. Most tests write a real file below the test root, either raw or through a
 * catalog class, and then compare its bytes or read it back through OpenExisting. The last fixture
 * adds simulated flush failures, which it must undo after each test.
 */
#include "formats/catalog_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/catalog_stream_v4.h"
#include "formats/catalog_stream_v5.h"
#include "foundation/error.h"
#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Both helpers name the same file: posix() for the test's own file access, path() as the drive
// path that the catalog classes take.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

// Takes ints so that values such as 0xFA can be listed without a narrowing error; each is cut to
// one byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Reaches the header reader, which only the catalog classes call.
struct HeaderProbe : VCatalogStreamV4 {
  // The base's reader is protected and static, so a derived class can pass it on without a catalog
  // object being made.
  static HDR read(VBinaryStream& stream) { return VCatalogStream::ReadFileHeader(stream); }
};

class CatalogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }
};

// Covers each way through OpenExisting: no signature, a broken one, refused versions, both classes
// and files that end too early. Version 7 shows that anything from 5 upward gets the version-5
// class.
TEST_F(CatalogStreamTest, VersionTableChoosesTheClass) {
  struct Case {
    const char* what;
    std::string content;
    int version;  // -1: refused
    bool v5;
  };
  // The eight bytes of index words that version 5 reads after the common header; without them
  // opening fails, as a later case shows.
  const std::string zeros8(8, '\0');
  const Case cases[] = {
      {"no signature: version 0, byte pushed back", "x", 0, false},
      {"FA without F0", bytes({0xFA, 0x00, 2, 0, 0, 0, 0, 0, 8}), -1, false},
      {"version 0 under a signature", bytes({0xFA, 0xF0, 0, 0, 0, 0, 0, 0, 8}), -1, false},
      {"version 1", bytes({0xFA, 0xF0, 1, 0, 0, 0, 0, 0, 8}), -1, false},
      {"version 2", bytes({0xFA, 0xF0, 2, 0, 0, 0, 0, 0, 8}), 2, false},
      {"version 4", bytes({0xFA, 0xF0, 4, 0, 0, 0, 0, 0, 8}), 4, false},
      {"version 5", bytes({0xFA, 0xF0, 5, 0, 0, 0, 0, 0, 8}) + zeros8, 5, true},
      {"version 7", bytes({0xFA, 0xF0, 7, 0, 0, 0, 0, 0, 8}) + zeros8, 7, true},
      {"version 5 without its index words", bytes({0xFA, 0xF0, 5, 0, 0, 0, 0, 0, 8, 1}), -1, false},
      {"cut in the header value", bytes({0xFA, 0xF0, 2, 0, 0}), -1, false},
      {"empty file", "", -1, false},
  };
  for (const Case& c : cases) {
    vault_test::write_file(posix("v.CAT"), c.content);
    // OpenExisting hands over ownership, so the unique_ptr deletes the catalog after each case.
    std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(path("v.CAT").c_str()));
    if (c.version < 0) {
      EXPECT_EQ(nullptr, catalog) << c.what;
      continue;
    }
    ASSERT_NE(nullptr, catalog) << c.what;
    EXPECT_EQ(c.version, catalog->GetVersion()) << c.what;
    EXPECT_EQ(c.v5, dynamic_cast<VCatalogStreamV5*>(catalog.get()) != nullptr) << c.what;
  }
  EXPECT_EQ(nullptr, VCatalogStream::OpenExisting(path("missing.CAT").c_str()));
}

// Refusals raised inside the header reader and read errors of the stream both arrive as 4151 of
// module 30. Only the single cause tells them apart, by its module and id.
TEST_F(CatalogStreamTest, HeaderErrorsAre4151WithTheirCause) {
  struct Case {
    std::string content;
    int causeModule;
    unsigned causeId;
  };
  const Case cases[] = {
      {bytes({0xFA, 0xF1}), 30, 4352},
      {bytes({0xFA, 0xF0, 1, 0, 0, 0, 0, 0, 8}), 30, 4352},
      {bytes({0xFA, 0xF0, 2, 0, 0}), 55, 4151},  // the stream's own read error
  };
  for (const Case& c : cases) {
    vault_test::write_file(posix("h.CAT"), c.content);
    VBinaryStream stream;
    stream.Open(path("h.CAT").c_str(), VBinaryStream::READ);
    try {
      HeaderProbe::read(stream);
      ADD_FAILURE() << "accepted";
    } catch (const VaultUtilities::Error& error) {
      EXPECT_EQ(30, error.getModuleId());
      EXPECT_EQ(4151u, error.getErrorId());
      // Must stop the test on failure, because front() on an empty list is undefined.
      ASSERT_EQ(1u, error.getCausingErrors().size());
      EXPECT_EQ(c.causeModule, error.getCausingErrors().front().getModuleId());
      EXPECT_EQ(c.causeId, error.getCausingErrors().front().getErrorId());
    }
  }
  // A first byte other than FA stays in the stream.
  vault_test::write_file(posix("h.CAT"), "AB");
  VBinaryStream stream;
  stream.Open(path("h.CAT").c_str(), VBinaryStream::READ);
  const VCatalogStream::HDR header = HeaderProbe::read(stream);
  EXPECT_EQ(0, header.version);
  EXPECT_EQ(8, header.nameSpace);
  unsigned char first = 0;
  // Reading 'A' again proves that the header reader pushed the byte back and took nothing more.
  stream.ReadByte(first);
  EXPECT_EQ('A', first);
}

// Checks both sides of the byte limits: 255 fits in one byte and 256 needs two. Zero uses none,
// which is why a zero value leaves no bytes in an entry.
TEST_F(CatalogStreamTest, BytesUsed) {
  const struct {
    unsigned long long value;
    int bytes;
  } cases[] = {{0, 0}, {1, 1}, {255, 1}, {256, 2}, {0xFFFFFF, 3}, {0x1000000, 4}, {1ull << 32, 5},
               {1ull << 40, 6}, {1ull << 48, 7}, {(1ull << 56) - 1, 7}, {1ull << 56, 8}, {~0ull, 8}};
  for (const auto& c : cases) EXPECT_EQ(c.bytes, VBigInt(c.value).BytesUsed()) << c.value;
}

// Fixes the stored form byte by byte with three entries: the first brings a new id and zone, the
// second repeats both, the third sets both back to 0. The file is then read back to show that the
// reader restores what the second entry left out.
TEST_F(CatalogStreamTest, FixedPartGoldenBytes) {
  VCatalogStreamV4 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("g.CAT").c_str()));
  VCatalogEntry entry;
  entry.name = VFileName("C:\\a");
  entry.type = 3;
  entry.value1 = VBigInt(0u);
  entry.value2 = VBigInt(0x1234u);
  entry.value3 = VBigInt(1ull << 32);
  entry.value4 = VBigInt(255u);
  entry.id = 7;
  entry.date = isotime(2050, 12, 31, 23, 59, 58, 99);
  entry.date.typeAndZone = 0x1000 | 60;
  ASSERT_TRUE(catalog.WriteEntry(&entry));
  ASSERT_TRUE(catalog.WriteEntry(&entry));  // same id and zone: neither again
  entry.id = 0;
  entry.date.typeAndZone = 0;
  ASSERT_TRUE(catalog.WriteEntry(&entry));
  ASSERT_TRUE(catalog.Close(nullptr));

  // 2050 keeps its low 11 bits (2); seconds are dropped.
  const std::uint32_t packed = 59u | 23u << 6 | 31u << 11 | 12u << 16 | 2u << 20;
  auto le32 = [](std::uint32_t v) { return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); };
  // Byte counts of the four values: 0 for 0, 2 for 0x1234, 5 for 2^32 and 1 for 255. Together they
  // make 0x0350, and with type 3 in bits 12 and 13 the flags are 0x3350.
  const std::uint16_t counts = 0 | 2 << 3 | 5 << 6 | 1 << 9;
  const std::string values = bytes({0x12, 0x34, 0x01, 0, 0, 0, 0, 0xFF});
  const std::string header = bytes({0xFA, 0xF0, 4, 0, 0, 0, 0, 0, 8});
  const std::uint16_t flags = counts | 3 << 12;
  std::string expected = header;
  // Bit 15 of the flags makes the word 0xB350 and announces the id; the top bit of the date
  // announces the zone word 0x103C, stored as 3C 10.
  expected += bytes({(flags | 0x8000) & 0xFF, (flags | 0x8000) >> 8}) + values + le32(7) + le32(packed | 0x80000000u) +
              bytes({60, 0x10}) + bytes({8, 0}) + "C:\\a" + std::string(1, '\0');
  expected += bytes({flags & 0xFF, flags >> 8}) + values + le32(packed) + bytes({8, 0}) + "C:\\a" + std::string(1, '\0');
  // Going back to 0 is a change like any other, so id and zone are written out as zeros. Otherwise
  // a reader would carry on with 7 and 0x103C.
  expected += bytes({(flags | 0x8000) & 0xFF, (flags | 0x8000) >> 8}) + values + le32(0) +
              le32(packed | 0x80000000u) + bytes({0, 0}) + bytes({8, 0}) + "C:\\a" + std::string(1, '\0');
  EXPECT_EQ(expected, vault_test::file_contents(posix("g.CAT")));

  std::unique_ptr<VCatalogStream> read(VCatalogStream::OpenExisting(path("g.CAT").c_str()));
  ASSERT_NE(nullptr, read);
  VCatalogEntry back;
  ASSERT_TRUE(read->ReadEntry("*", -1, VCatalogStream::kUniversalSearch, true, back));
  EXPECT_EQ(VBigInt(1ull << 32), back.value3);
  EXPECT_EQ(7, back.id);
  EXPECT_EQ(0x1000 | 60, back.date.typeAndZone);
  EXPECT_EQ(2, back.date.year);
  EXPECT_EQ(59, back.date.minute);
  EXPECT_EQ(0, back.date.second);
  // The pattern may be null here because only the first call of a search reads it.
  ASSERT_TRUE(read->ReadEntry(nullptr, -1, VCatalogStream::kUniversalSearch, false, back));
  EXPECT_EQ(7, back.id);
  EXPECT_EQ(0x1000 | 60, back.date.typeAndZone);
  ASSERT_TRUE(read->ReadEntry(nullptr, -1, VCatalogStream::kUniversalSearch, false, back));
  EXPECT_EQ(0, back.id);
  EXPECT_EQ(0, back.date.typeAndZone);
  EXPECT_FALSE(read->ReadEntry(nullptr, -1, VCatalogStream::kUniversalSearch, false, back));
}

// A 3-bit count reaches 7, so 2^56 - 1 is the largest value that can be stored. 2^56 is the first
// that needs eight bytes, and both versions must answer false instead of cutting it.
TEST_F(CatalogStreamTest, ValuesOfEightBytesAreRefused) {
  for (VBigInt value : {VBigInt(1ull << 56), VBigInt(-1)}) {
    VCatalogStreamV4 v4;
    VCatalogStreamV5 v5;
    ASSERT_TRUE(v4.OpenNew(path("big4.CAT").c_str()));
    ASSERT_TRUE(v5.OpenNew(path("big5.CAT").c_str()));
    VCatalogEntry entry;
    entry.name = VFileName("C:\\a\\b");
    entry.type = 3;
    entry.value2 = value;
    EXPECT_FALSE(v4.WriteEntry(&entry));
    EXPECT_FALSE(v5.WriteEntry(&entry));
  }
}

TEST_F(CatalogStreamTest, OpenNewNamesTheFileAfterTheSafeset) {
  // The name engine sets the last level by adding one after the given directory.
  vault_test::make_dirs(posix("sets/cats"));
  VCatalogStreamV4 catalog;
  ASSERT_TRUE(catalog.OpenNew("C:\\Data\\sets\\", "cats", 7));
  ASSERT_TRUE(catalog.Close(nullptr));
  // Nine bytes are the common header alone: a version-4 catalog without entries holds nothing
  // else.
  EXPECT_EQ(9u, vault_test::file_contents(posix("sets/cats/00000007.CAT")).size());
  VCatalogStreamV5 v5;
  ASSERT_TRUE(v5.OpenNew(path("five.CAT").c_str()));
  ASSERT_TRUE(v5.Close(nullptr));
  // Version 5 adds its eight bytes of index words, which are still zero when no entry was written.
  EXPECT_EQ(bytes({0xFA, 0xF0, 5, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}),
            vault_test::file_contents(posix("five.CAT")));
  VCatalogStreamV4 nowhere;
  EXPECT_FALSE(nowhere.OpenNew("C:\\Data\\missing\\dir\\x.CAT"));
}

TEST_F(CatalogStreamTest, SearchArgumentsAreChecked) {
  VCatalogStreamV4 writer;
  ASSERT_TRUE(writer.OpenNew(path("s.CAT").c_str()));
  ASSERT_TRUE(writer.Close(nullptr));
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(path("s.CAT").c_str()));
  ASSERT_NE(nullptr, catalog);
  VCatalogEntry entry;
  // 3, 5 and 6 lie inside the range but are refused; 9, 119 and -2 lie outside it. -1 is left out
  // because it selects the catalog's own name space.
  for (int space : {3, 5, 6, 9, 119, -2}) {
    try {
      catalog->ReadEntry("C:\\*", space, 0, true, entry);
      ADD_FAILURE() << space;
    } catch (const VaultUtilities::Error& error) {
      EXPECT_EQ(4099u, error.getErrorId());
      EXPECT_STREQ("Unsupported namespace", error.what());
    }
  }
  try {
    catalog->ReadEntry("C:\\*", 8, VCatalogStream::kUniversalSearch, true, entry);
    ADD_FAILURE();
  } catch (const VaultUtilities::Error& error) {
    EXPECT_STREQ("Unsupported universal search constant: C:\\*", error.what());
  }
  // The same flag with "*" passes the check; the answer is false only because the catalog has no
  // entries.
  EXPECT_FALSE(catalog->ReadEntry("*", 8, VCatalogStream::kUniversalSearch, true, entry));
}

}  // namespace

namespace {

namespace power_loss = platform::power_loss;

class CatalogCloseFailureTest : public CatalogStreamTest {
 protected:
  // Runs even when an ASSERT leaves the test early, so the simulated failure can't reach the tests
  // that follow.
  ~CatalogCloseFailureTest() override { power_loss::reset(); }
};

// A catalog whose flush failed is not written: Close answers false in both
// versions, whatever the power does afterwards.
TEST_F(CatalogCloseFailureTest, AFailedFlushMakesCloseAnswerFalse) {
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    std::unique_ptr<VCatalogStream> catalog;
    if (version == 4) {
      catalog.reset(new VCatalogStreamV4);
    } else {
      catalog.reset(new VCatalogStreamV5);
    }
    const std::string name = "f" + std::to_string(version) + ".CAT";
    ASSERT_TRUE(catalog->OpenNew(path(name).c_str()));
    for (const char* file : {"C:\\a\\x.txt", "C:\\root.txt"}) {
      VCatalogEntry entry;
      entry.name = VFileName(file);
      entry.type = VCatalogEntry::TYPE_FILE;
      entry.date = isotime(2026, 12, 12, 22, 1, 0);
      ASSERT_TRUE(catalog->WriteEntry(&entry));
    }
    // Started only after the entries are written, so the OpenNew and WriteEntry checks above run
    // without the failure and Close is the call that meets it.
    power_loss::start();
    power_loss::fail_file_syncs(EIO, -1);
    EXPECT_FALSE(catalog->Close(nullptr));
    // Ends the failure before the next version opens and writes its own file.
    power_loss::reset();
  }
}

}  // namespace
