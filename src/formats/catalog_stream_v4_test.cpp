/*
 * Checks the version-4 catalog writer and reader against real files, and the reading of versions 2
 * and 0 against files built by hand. The fixture writes a catalog through VCatalogStreamV4 and
 * reads answers back through the base class, while decodeV4 takes the written bytes apart on its
 * own, so that an error made alike in writer and reader still shows. The last two tests check how
 * the listings sum drives and sub-directories.
 */
#include "formats/catalog_stream_v4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

// posix and path name the same file, once for direct access to its bytes and once as the catalog
// classes are given it.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

// value2 is twice and value4 one more than value1, so a mix-up of the fields shows; value3 keeps
// its default. With value 10 the entry holds 10, 20 and 11.
VCatalogEntry makeEntry(const VFileName& name, int type, unsigned value, std::int32_t id = 0) {
  VCatalogEntry entry;
  entry.name = name;
  entry.type = static_cast<std::uint8_t>(type);
  entry.value1 = VBigInt(value);
  entry.value2 = VBigInt(value * 2);
  entry.value4 = VBigInt(value + 1);
  entry.id = id;
  entry.date = isotime(2026, 12, 12, 22, 1, 0);
  return entry;
}

// What a version-4 entry holds on disk, decoded independently.
struct RawEntry {
  unsigned type;
  int kind;
  unsigned prefix;
  std::string lead;
  std::string suffix;
};

std::vector<RawEntry> decodeV4(const std::string& file) {
  std::vector<RawEntry> out;
  // The entries start after the nine header bytes, which is also the whole size of a catalog
  // without entries.
  std::size_t at = 9;
  auto byte = [&]() { return static_cast<unsigned char>(file.at(at++)); };
  while (at < file.size()) {
    RawEntry raw;
    // The low byte is read in a statement of its own: C++ does not fix which operand of | runs
    // first, and both calls move `at`.
    const unsigned low = byte();
    const unsigned flags = low | byte() << 8;
    raw.type = flags >> 12 & 3;
    // Skips the four values by their 3-bit byte counts. Flags of 0x3401 give counts 1, 0, 0 and 2,
    // so three bytes are passed over.
    for (int i = 0; i < 4; ++i) at += flags >> (3 * i) & 7;
    if (flags & 0x8000) at += 4;
    // The date is little-endian, so its fourth byte holds the top bit that announces a two-byte
    // zone.
    const unsigned last = static_cast<unsigned char>(file.at(at + 3));
    at += 4;
    if (last & 0x80) at += 2;
    raw.kind = byte();
    raw.prefix = byte();
    // Packed names carry their two header bytes apart from the suffix, whatever the prefix length.
    if (raw.kind == 119) {
      raw.lead = file.substr(at, 2);
      at += 2;
    }
    const std::size_t end = file.find('\0', at);
    raw.suffix = file.substr(at, end - at);
    at = end + 1;
    out.push_back(raw);
  }
  return out;
}

class CatalogV4Test : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }

  // The entries are taken by value because WriteEntry wants a pointer to an entry it may change.
  void write(const std::string& file, std::vector<VCatalogEntry> entries) {
    VCatalogStreamV4 catalog;
    ASSERT_TRUE(catalog.OpenNew(path(file).c_str()));
    for (VCatalogEntry& entry : entries) ASSERT_TRUE(catalog.WriteEntry(&entry)) << entry.name.GetPath();
    ASSERT_TRUE(catalog.Close(nullptr));
  }

  // Every answer of a search or listing.
  static std::vector<VCatalogEntry> readAll(const std::string& file, const char* pattern, unsigned flags = 0,
                                            int space = -1) {
    std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(path(file).c_str()));
    EXPECT_NE(nullptr, catalog);
    std::vector<VCatalogEntry> out;
    if (!catalog) return out;
    VCatalogEntry entry;
    // The pattern is passed every time, but the catalog looks at it on the first call; later calls
    // continue. A read error leaves this loop as an exception.
    for (bool first = true; catalog->ReadEntry(pattern, space, flags, first, entry); first = false) {
      out.push_back(entry);
      // Stops a search that never reports its end.
      if (out.size() > 1000) break;
    }
    return out;
  }
};

// Covers the prefix rules together: the first name, a shared directory, a repeated name, a run too
// long for one byte, changes between plain and packed names, and the longest name allowed.
TEST_F(CatalogV4Test, PrefixCompressionRoundTrip) {
  // With "C:\" in front, two names built on this share 303 bytes, well past the 255 a prefix can
  // state.
  const std::string shared(300, 'q');
  VFileName packed("C:\\a\\p.txt");
  packed.Convert(119);
  VFileName packed2("C:\\a\\r.txt");
  packed2.Convert(119);
  const std::vector<VCatalogEntry> entries = {
      makeEntry(VFileName("C:\\a\\c.txt"), 3, 1, 5),
      makeEntry(VFileName("C:\\a\\b.txt"), 3, 2, 5),  // p = 5
      makeEntry(VFileName("C:\\a\\b.txt"), 3, 3),     // the same name: p = 0
      makeEntry(VFileName("C:\\" + shared + "1"), 3, 4),
      makeEntry(VFileName("C:\\" + shared + "2"), 3, 5),  // more than 255 shared: p = 255
      makeEntry(packed, 3, 6),
      makeEntry(packed2, 3, 7),
      makeEntry(VFileName("C:\\" + std::string(507, 'n')), 3, 8),  // 511 bytes: the longest name
  };
  write("p.CAT", entries);
  const std::vector<RawEntry> raw = decodeV4(vault_test::file_contents(posix("p.CAT")));
  ASSERT_EQ(entries.size(), raw.size());
  // A packed name is compared from its third byte on (p = 7: 0x01 C 0x01 a 0x01
  // shared); a plain name after it shares nothing.
  const unsigned prefixes[] = {0, 5, 0, 3, 255, 2, 7, 0};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(prefixes[i], raw[i].prefix) << i;
    // Holds for packed names too, because the prefix counts from the name's first byte and so
    // includes the header.
    EXPECT_EQ(entries[i].name.GetPath().substr(raw[i].prefix), raw[i].suffix) << i;
  }
  EXPECT_EQ("b.txt", raw[1].suffix);
  EXPECT_EQ(packed.GetPath().substr(0, 2), raw[5].lead);

  const std::vector<VCatalogEntry> back = readAll("p.CAT", "*", VCatalogStream::kUniversalSearch);
  ASSERT_EQ(entries.size(), back.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(entries[i].name.GetPath(), back[i].name.GetPath()) << i;
    EXPECT_EQ(entries[i].name.GetNameSpace(), back[i].name.GetNameSpace()) << i;
    EXPECT_EQ(entries[i].value2, back[i].value2) << i;
    EXPECT_EQ(entries[i].value4, back[i].value4) << i;
    EXPECT_EQ(entries[i].id, back[i].id) << i;
  }

  // 512 bytes do not fit the reader's buffer: refused, nothing written.
  VCatalogStreamV4 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("long.CAT").c_str()));
  // Three bytes of "C:\" and 509 more make 512, one byte beyond the longest name that still leaves
  // room for the terminator.
  VCatalogEntry tooLong = makeEntry(VFileName("C:\\" + std::string(509, 'n')), 3, 1);
  EXPECT_FALSE(catalog.WriteEntry(&tooLong));
  ASSERT_TRUE(catalog.Close(nullptr));
  // Only the header is in the file, so the refused entry left no bytes behind.
  EXPECT_EQ(9u, vault_test::file_contents(posix("long.CAT")).size());
}

// The shared run ends at the first differing byte, also where one name is
// the other's beginning, on either side of the eight-byte steps of the compare.
TEST_F(CatalogV4Test, PrefixEndsAtTheFirstDifferenceOrTheShorterName) {
  // Each prefix is measured against the row above. The second name is the first less its last
  // letter, so all its 17 bytes are shared and its suffix is empty; the third is longer again and
  // shares the same 17. A repeated name gives 0. The X in place of h stops the run at 10, inside
  // the second eight-byte step.
  const struct {
    const char* name;
    unsigned prefix;
  } cases[] = {
      {"C:\\abcdefghijklmno", 0},
      {"C:\\abcdefghijklmn", 17},
      {"C:\\abcdefghijklmnopqrstu", 17},
      {"C:\\abcdefgXijklmnopqrstu", 10},
      {"C:\\abcdefgXijklmnopqrstu", 0},
      {"C:\\abcdefgXijklmnopqrstuvwxyz", 24},
      {"C:\\abcdefgXijklmnopqrstuvwxyz", 0},
      {"C:\\abcdefgX", 11},
      {"C:\\abcdefgY", 10},
  };
  std::vector<VCatalogEntry> entries;
  for (const auto& c : cases) entries.push_back(makeEntry(VFileName(c.name), 3, 1));
  write("q.CAT", entries);
  const std::vector<RawEntry> raw = decodeV4(vault_test::file_contents(posix("q.CAT")));
  ASSERT_EQ(entries.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(cases[i].prefix, raw[i].prefix) << cases[i].name;
    EXPECT_EQ(std::string(cases[i].name).substr(raw[i].prefix), raw[i].suffix) << cases[i].name;
  }
}

// The pattern has a file part, so this is a search and not a listing. The other three entries
// differ from it in extension, directory or drive, and the universal search returns all four.
TEST_F(CatalogV4Test, SearchByPattern) {
  write("s.CAT", {makeEntry(VFileName("C:\\a\\x.txt"), 3, 1), makeEntry(VFileName("C:\\a\\y.doc"), 3, 2),
                  makeEntry(VFileName("C:\\b\\z.txt"), 3, 3), makeEntry(VFileName("D:\\a\\w.txt"), 3, 4)});
  std::vector<std::string> names;
  for (const VCatalogEntry& e : readAll("s.CAT", "C:\\a\\*.txt")) names.push_back(e.name.GetPath());
  EXPECT_EQ(std::vector<std::string>({"C:\\a\\x.txt"}), names);
  EXPECT_EQ(4u, readAll("s.CAT", "*", VCatalogStream::kUniversalSearch).size());
}

TEST_F(CatalogV4Test, Version2ValueFourReadsAsValueOne) {
  VFileName name("C:\\a\\f.txt");
  name.Convert(119);
  const std::string text = name.GetPath();
  // Nine header bytes, with the version in the third.
  std::string file = {'\xFA', '\xF0', 2, 0, 0, 0, 0, 0, 8};
  file += std::string{0x01, 0x34};  // value1 one byte, value4 two bytes, type 3
  file += std::string{0x2A, 0x01, 0x00};   // value1 42, value4 256 (not meaningful)
  file += std::string{0, 0, 0, 0};         // date
  file += std::string{2};                  // prefix: the lead bytes come apart
  file += text.substr(0, 2) + text.substr(2) + std::string(1, '\0');
  // The record has no kind byte, as the reader takes version-2 names to be packed. The reader puts
  // the lead bytes at 0 and 1 of its buffer and the rest from 2 on.
  vault_test::write_file(posix("v2.CAT"), file);
  const std::vector<VCatalogEntry> back = readAll("v2.CAT", "*", VCatalogStream::kUniversalSearch);
  ASSERT_EQ(1u, back.size());
  EXPECT_EQ(VBigInt(42u), back[0].value1);
  // The stored 256 must give way to value1, which the reader copies over value4 for this version.
  EXPECT_EQ(VBigInt(42u), back[0].value4);
  EXPECT_EQ(3, back[0].type);
  EXPECT_EQ(text, back[0].name.GetPath());
}

// A version-0 line: values, id and date in fixed columns.
std::string oldLine(long v1, long v2, int id, int space, int type, const std::string& name) {
  isotime date(2026, 12, 12, 22, 1, 45);
  date.typeAndZone = 0x1000 | 60;
  char when[40] = {};
  dat_iso2asc(when, &date, 0, 1);
  char line[700];
  // The fields before the name fill 9 + 9 + 9 + 30 + 2 + 2 = 61 characters. The date is padded or
  // cut to exactly 30, which is the wider of the two layouts the reader knows, with the name at
  // column 61.
  std::snprintf(line, sizeof line, "%9ld%9ld%9d%-30.30s%2d%2d%s\r\n", v1, v2, id, when, space, type, name.c_str());
  // The string built from `line` loses its terminator, so a NUL is added to end the record in the
  // file.
  return std::string(line) + std::string(1, '\0');
}

TEST_F(CatalogV4Test, Version0TextLines) {
  // There is no header: the first line starts at byte 0.
  vault_test::write_file(posix("v0.CAT"), oldLine(11, 22, 5, 8, 3, "C:\\a\\one.txt") +
                                              oldLine(33, 44, 6, 8, 2, "C:\\a\\dir"));
  const std::vector<VCatalogEntry> back = readAll("v0.CAT", "*", VCatalogStream::kUniversalSearch);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(VBigInt(11u), back[0].value1);  // the first line is read whole
  EXPECT_EQ(VBigInt(22u), back[0].value2);
  EXPECT_EQ(5, back[0].id);
  EXPECT_EQ(3, back[0].type);
  EXPECT_EQ(2026, back[0].date.year);
  EXPECT_EQ(45, back[0].date.second);
  // Old names are converted to name space 119 as they are read, so the expected name must be
  // converted as well.
  VFileName expected("C:\\a\\one.txt");
  expected.Convert(119);
  EXPECT_EQ(expected.GetPath(), back[0].name.GetPath());
  EXPECT_EQ(VBigInt(33u), back[1].value1);
  EXPECT_EQ(VBigInt(), back[1].value3);
  EXPECT_EQ(VBigInt(), back[1].value4);

  // A line over 511 characters and a line whose date does not parse end the search with an error.
  for (const std::string& bad : {oldLine(1, 2, 3, 8, 3, "C:\\" + std::string(600, 'x')),
                                 std::string(27, '1') + "not a date at all, not at all" + std::string(30, ' ') +
                                     std::string(1, '\0')}) {
    // The bad line stands between two good ones because a failure at the end of the stream would
    // be taken for the end of the file and nothing would be thrown. The second bad line has 86
    // characters, enough to pass the length check, so it is the date that fails.
    vault_test::write_file(posix("bad0.CAT"), oldLine(1, 1, 1, 8, 3, "C:\\ok") + bad + oldLine(1, 1, 1, 8, 3, "C:\\x"));
    EXPECT_THROW(readAll("bad0.CAT", "*", VCatalogStream::kUniversalSearch), VaultUtilities::Error);
  }
}

TEST_F(CatalogV4Test, DriveListingSumsPerDriveWithTheLastOne) {
  write("d.CAT", {makeEntry(VFileName("C:\\a\\f1"), 3, 10), makeEntry(VFileName("C:\\b\\f2"), 3, 20),
                  makeEntry(VFileName("D:\\x\\f3"), 3, 5), makeEntry(VFileName("D:\\y\\f4"), 3, 6)});
  // An empty pattern has neither volume nor directory, which selects the list of drives.
  const std::vector<VCatalogEntry> drives = readAll("d.CAT", "");
  ASSERT_EQ(2u, drives.size());
  EXPECT_EQ(1, drives[0].type);
  EXPECT_EQ(0, drives[0].id);
  EXPECT_EQ(0, drives[0].date.year);
  // The sum of 10 and 20; type, id and date above belong to the drive and not to either file.
  EXPECT_EQ(VBigInt(30u), drives[0].value1);
  EXPECT_EQ("C:\\", drives[0].name.GetPath());
  // The last drive is reported at the end of the file.
  EXPECT_EQ("D:\\", drives[1].name.GetPath());
  // 5 + 6 here, and 10 + 12 for value2, which shows that the values are summed one by one.
  EXPECT_EQ(VBigInt(11u), drives[1].value1);
  EXPECT_EQ(VBigInt(22u), drives[1].value2);
}

TEST_F(CatalogV4Test, DirectoryListingSumsSubdirectories) {
  write("l.CAT", {makeEntry(VFileName("C:\\a\\f1.txt"), 3, 1), makeEntry(VFileName("C:\\a\\sub"), 2, 0),
                  makeEntry(VFileName("C:\\a\\sub\\g1.txt"), 3, 10), makeEntry(VFileName("C:\\a\\sub\\deep\\g2.txt"), 3, 20),
                  makeEntry(VFileName("C:\\a\\f2.txt"), 3, 2), makeEntry(VFileName("C:\\a\\last\\h.txt"), 3, 100)});
  // The closing backslash leaves the pattern without a file part, so the directory's content is
  // listed one level deep.
  const std::vector<VCatalogEntry> listed = readAll("l.CAT", "C:\\a\\");
  const struct {
    const char* name;
    int type;
    unsigned value1;
  } expected[] = {
      {"f1.txt", 3, 1},
      {"sub", 2, 30},  // its own entry, g1 and deep\g2
      {"f2.txt", 3, 2},
      {"last", 2, 100},  // still open at the end of the file
  };
  ASSERT_EQ(std::size(expected), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Listed names come back as the bare file part, without drive and directory. "last" has no
    // entry of its own in the catalog: it is formed from h.txt, cut back to its directory.
    EXPECT_EQ(expected[i].name, listed[i].name.GetPath()) << i;
    EXPECT_EQ(expected[i].type, listed[i].type) << i;
    EXPECT_EQ(VBigInt(expected[i].value1), listed[i].value1) << i;
  }
}

}  // namespace
