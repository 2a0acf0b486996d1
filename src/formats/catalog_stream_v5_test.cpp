/*
 * Tests the version 5 catalog by writing small and large catalogs, closing them, and checking both
 * the bytes on disk and what a later search returns. The bytes are taken apart by decoders that
 * call none of the catalog's code, so a mistake made alike by its writer and its reader still
 * shows. Entries go through WriteEntry and Close into the file, and come back either through those
 * decoders or through OpenExisting and ReadEntry. CatDir1.tmp and CatDir2.tmp have fixed names
 * beside the catalog and go with the writer object, so a test reads them while that object lives
 * and drops it before another writer uses the directory.
 */
#include "formats/catalog_stream_v5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "formats/catalog_stream_v4.h"
#include "jobs/progress_mgr.h"
#include "logging/progress.h"
#include "platform/process.h"
#include "tests/support/file_contents.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

// A file has two names in these tests. This one serves direct access through the host's file
// system, while path() gives the Windows name that the catalog classes take: r.CAT is
// .../drives/c/Data/r.CAT here and C:\Data\r.CAT there. A change to one function needs the same
// change in the other.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

// Little-endian reads of a file's bytes, written apart from the catalog code.
struct Reader {
  explicit Reader(std::string bytes) : data(std::move(bytes)) {}
  // The cast keeps bytes from 0x80 up positive where char is signed. at() throws std::out_of_range
  // past the end, so a truncated file fails the test instead of yielding stray values.
  unsigned byte() { return static_cast<unsigned char>(data.at(at++)); }
  // Takes n from 1 to 4, since the result has 32 bits. The bytes 34 12 read with n = 2 give 0x34 |
  // 0x12 << 8 = 0x1234.
  std::uint32_t le(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= byte() << (8 * i);
    return v;
  }
  // Leaves the position behind the terminating zero byte, which must be present, so that the next
  // field can be read at once.
  std::string text() {
    const std::size_t end = data.find('\0', at);
    std::string t = data.substr(at, end - at);
    at = end + 1;
    return t;
  }
  bool done() const { return at >= data.size(); }
  std::string data;
  std::size_t at = 0;
};

// One stored entry before its name is put together. The id and zone are optional on disk and stay
// 0 here when absent. prefixAt is the file offset of the prefix length, kept so that the
// corruption tests can overwrite that field.
struct RawEntry {
  std::uint32_t offset;
  unsigned flags;
  bool hasId;
  std::int32_t id;
  bool hasZone;
  unsigned zone;
  unsigned kind;
  unsigned prefix;
  std::size_t prefixAt;
  std::string suffix;
};

// The first `count` entries (the index follows them once the catalog is closed).
std::vector<RawEntry> decodeEntries(const std::string& file, std::size_t count) {
  Reader r(file);
  // Entries begin right behind the 17-byte header, which is all that a catalog closed without
  // entries consists of.
  r.at = 17;
  std::vector<RawEntry> out;
  while (out.size() < count) {
    // The braces set all fields to zero. The tests compare id and zone with 0 for entries that do
    // not store them, so an uninitialized entry would make those checks random.
    RawEntry e{};
    e.offset = static_cast<std::uint32_t>(r.at);
    e.flags = r.le(2);
    // The low twelve bits of the flags hold the byte lengths of four fields, three bits each, and
    // the fields are skipped unread. Flags of 0x0011 mean lengths 1, 2, 0 and 0, so the position
    // moves on by 3. Bits 12 to 14 are the type field and bit 15 announces an id.
    for (int i = 0; i < 4; ++i) r.at += e.flags >> (3 * i) & 7;
    e.hasId = (e.flags & 0x8000) != 0;
    if (e.hasId) e.id = static_cast<std::int32_t>(r.le(4));
    const std::uint32_t packed = r.le(4);
    // The top bit of this word announces the two zone bytes. They have to be consumed exactly when
    // it is set, or all the later fields of the entry are read from the wrong place.
    e.hasZone = (packed & 0x80000000u) != 0;
    if (e.hasZone) e.zone = r.le(2);
    e.kind = r.byte();
    e.prefixAt = r.at;
    // The number of leading characters shared with the previous entry's name. The suffix holds the
    // rest, so "xy.txt" after "x.txt" is stored as prefix 1 and suffix "y.txt".
    e.prefix = r.le(2);
    e.suffix = r.text();
    out.push_back(e);
  }
  return out;
}

// A record of CatDir1.tmp: a run is a stretch of successive entries of one directory. position is
// the catalog offset of the run's first entry and count its number of entries. next is the offset,
// in CatDir1.tmp itself, of the directory's following run; 0xFFFFFFFF ends the chain.
struct RawRun {
  std::uint32_t next;
  std::string path;
  std::uint32_t position;
  std::uint32_t count;
};

std::vector<RawRun> decodeIndex1(const std::string& file) {
  Reader r(file);
  std::vector<RawRun> out;
  // The records have no count in front and differ in length with their paths, so they can only be
  // read in sequence up to the end of the file.
  while (!r.done()) {
    RawRun run;
    run.next = r.le(4);
    run.path = r.text();
    run.position = r.le(4);
    run.count = r.le(4);
    out.push_back(run);
  }
  return out;
}

// The default id and the fixed zone are the same for all entries made here. That leaves a change
// of directory as the one reason for the writer to start a new run, which the run counts in the
// tests rely on.
VCatalogEntry makeEntry(const std::string& name, int type, std::int32_t id = 9) {
  VCatalogEntry entry;
  entry.name = VFileName(name);
  entry.type = static_cast<std::uint8_t>(type);
  entry.value1 = VBigInt(100u);
  entry.id = id;
  entry.date = isotime(2026, 12, 12, 22, 1, 0);
  entry.date.typeAndZone = 0x1000 | 60;
  return entry;
}

// A progress record of this process whose status messages are kept in order.
struct RecordedProgress {
  // The observer holds a pointer to this object, so the object has to stay where it was built for
  // as long as the record can report. The record exists already when the body runs, because the
  // member initializers come first.
  RecordedProgress() {
    manager.Startup(record, GetCurrentProcessId(), 1, "{CATALOG}");
    record->SetStatusObserver([this](const std::string& message) { messages.push_back(message); });
  }
  ProgressMgr manager;
  boost::shared_ptr<VProgress> record = boost::make_shared<VProgress>();
  std::vector<std::string> messages;
};

// The messages of a large index build: the six passes in order, each
// percentage once and rising to 100, "Merging catalog..." after the last
// pass, and the message cleared at the end.
void expectPassMessages(const std::vector<std::string>& messages) {
  // The checks below index the last two messages, so a shorter list must stop here. An ASSERT in a
  // helper leaves just the helper; the calling test goes on.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ("", messages.back());
  EXPECT_EQ("Merging catalog...", messages[messages.size() - 2]);
  // The pass starts at 1, so a build whose first message names pass 2 fails on the percentage
  // check. The -1 lets a pass begin with 0%.
  int lastPass = 1, lastPercent = -1;
  for (std::size_t i = 0; i + 2 < messages.size(); ++i) {
    int pass = 0, passes = 0, percent = 0;
    char close = 0;
    // All four conversions are required, the last one being the character after the percent sign.
    // "Optimizing catalog: 2 of 6 (35%)" gives 2, 6, 35 and ')'.
    ASSERT_EQ(
        4, std::sscanf(messages[i].c_str(), "Optimizing catalog: %d of %d (%d%%%c", &pass, &passes, &percent, &close))
        << messages[i];
    EXPECT_EQ(6, passes);
    EXPECT_EQ(')', close);
    // On a change of pass the finished one must have reached 100, and the new number must be the
    // next one, so a skipped pass shows up too. The percentage is then reset, since it starts over
    // in the new pass.
    if (pass != lastPass) {
      EXPECT_EQ(lastPass + 1, pass) << messages[i];
      EXPECT_EQ(100, lastPercent) << "pass " << lastPass << " ended below 100%";
      lastPass = pass;
      lastPercent = -1;
    }
    EXPECT_GT(percent, lastPercent) << messages[i];
    EXPECT_LE(percent, 100);
    lastPercent = percent;
  }
  EXPECT_EQ(6, lastPass);
  EXPECT_EQ(100, lastPercent);
}

// Makes the emulated C:\Data directory, in which the tests put their catalogs and the writers
// their temporary files.
class CatalogV5Test : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }
};

TEST_F(CatalogV5Test, RunsAndTheirIndex1Records) {
  VCatalogStreamV5 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("r.CAT").c_str()));
  std::vector<VCatalogEntry> entries = {makeEntry("C:\\a\\x.txt", 3), makeEntry("C:\\a\\y.txt", 3),
                                        makeEntry("C:\\b\\z.txt", 3), makeEntry("C:\\a\\w.txt", 3),
                                        makeEntry("C:\\a\\sub", 2),   makeEntry("C:\\a\\sub", 3)};
  // WriteEntry takes a pointer and may change the entry, so the loop must not work on copies: the
  // check after it looks at the type that was handed back.
  for (VCatalogEntry& e : entries) ASSERT_TRUE(catalog.WriteEntry(&e));
  EXPECT_EQ(4, entries[4].type);  // type 2 is stored, and handed back, as 4
  ASSERT_TRUE(catalog.Close(nullptr));

  const std::string file = vault_test::file_contents(posix("r.CAT"));
  const std::vector<RawEntry> raw = decodeEntries(file, 6);
  EXPECT_EQ(17u, raw[0].offset);
  // The first entry of a run stores the id and the zone in full and shares no prefix; the others
  // leave both out. The last "sub" repeats the name before it, so its prefix is 3 and its suffix
  // empty. "y.txt" after "x.txt" shares nothing, because the comparison ends at the first letter.
  const struct {
    bool hasId;
    bool hasZone;
    unsigned prefix;
    const char* suffix;
    unsigned typeField;
  } expected[] = {
      {true, true, 0, "x.txt", 0}, {false, false, 0, "y.txt", 0}, {true, true, 0, "z.txt", 0},
      {true, true, 0, "w.txt", 0}, {false, false, 0, "sub", 1},   {false, false, 3, "", 0},
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(expected[i].hasId, raw[i].hasId) << i;
    EXPECT_EQ(expected[i].hasZone, raw[i].hasZone) << i;
    EXPECT_EQ(expected[i].prefix, raw[i].prefix) << i;
    EXPECT_EQ(expected[i].suffix, raw[i].suffix) << i;
    EXPECT_EQ(expected[i].typeField, raw[i].flags >> 12 & 7) << i;
    EXPECT_EQ(8u, raw[i].kind) << i;
    EXPECT_EQ(raw[i].hasId ? 9 : 0, raw[i].id) << i;
    EXPECT_EQ(raw[i].hasZone ? 0x1000u | 60 : 0u, raw[i].zone) << i;
  }

  // This read has to come after Close, which fills in the links between runs, and before the
  // catalog object goes, which deletes the file.
  const std::vector<RawRun> runs = decodeIndex1(vault_test::file_contents(posix("CatDir1.tmp")));
  ASSERT_EQ(3u, runs.size());
  const struct {
    const char* path;
    std::uint32_t position;
    std::uint32_t count;
  } records[] = {{"C:\\a\\", raw[0].offset, 2}, {"C:\\b\\", raw[2].offset, 1}, {"C:\\a\\", raw[3].offset, 3}};
  // Close linked the runs of C:\a\ and consumed the later one.
  const std::uint32_t next[] = {static_cast<std::uint32_t>(4 + 6 + 8 + 4 + 6 + 8), 0xFFFFFFFFu, 0};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(next[i], runs[i].next) << i;
    EXPECT_EQ(records[i].path, runs[i].path) << i;
    EXPECT_EQ(records[i].position, runs[i].position) << i;
    EXPECT_EQ(records[i].count, runs[i].count) << i;
  }
}

TEST_F(CatalogV5Test, TemporaryFilesGoWithTheObject) {
  {
    // Close is deliberately not called: the destructor alone must remove the two temporary files,
    // and it must leave the catalog file itself in place.
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("t.CAT").c_str()));
    VCatalogEntry entry = makeEntry("C:\\a\\x.txt", 3);
    ASSERT_TRUE(catalog.WriteEntry(&entry));
    EXPECT_EQ(0, ::access(posix("CatDir1.tmp").c_str(), F_OK));
    EXPECT_EQ(0, ::access(posix("CatDir2.tmp").c_str(), F_OK));
  }
  EXPECT_NE(0, ::access(posix("CatDir1.tmp").c_str(), F_OK));
  EXPECT_NE(0, ::access(posix("CatDir2.tmp").c_str(), F_OK));
  EXPECT_EQ(0, ::access(posix("t.CAT").c_str(), F_OK));
}

TEST_F(CatalogV5Test, ExchangeSegmentTypes) {
  const struct {
    const char* name;
    std::vector<int> types;
  } cases[] = {
      {"$EXCHMAPI$:\\Recipients\\b\\c\\d\\item.att", {4, 3, 4, 7}},
      {"$EXCHMAPI$:\\Other\\b\\c\\d\\item.att", {4, 4, 4, 7}},
      {"$EXCHMAPI$:\\Other\\b\\c\\d\\item.ABODY", {4, 4, 4, 8}},
      {"$EXCHMAPI$:\\Box\\x\\y\\item.mbx", {4, 9, 9}},
      {"$EXCHMAPI$:\\Recipients\\x\\y\\item.mbx", {4, 3, 9}},
      {"$EXCHMAPI$:\\Box\\Inbox\\Sub\\m\\item.msg", {4, 4, 5, 9}},
      {"$EXCHMAPI$:\\Box\\Inbox\\item.body", {4, 4}},  // levels 1 and 2 come first
      {"$exchmapi$:\\Recipients\\f\\g\\x.FLD", {4, 3, 4}},
      {"$EXCHMAPI$:\\Box\\Inbox\\item.xyz", {9, 9}},
      {"$EXCHMAPI$:\\item.att", {}},
      {"C:\\a\\b\\f.att", {}},
      {"$EXCH$:\\a\\b\\f.att", {}},
  };
  // The result has one type per directory level below the prefix: Recipients\b\c\d gives four, and
  // a file directly under the prefix gives none. The prefix is matched without regard to case, and
  // names with another prefix give an empty list whatever their depth.
  for (const auto& c : cases) {
    VFileName name(c.name);
    std::vector<std::unique_ptr<int>> types;
    VCatalogStreamV5::GetSegmentTypes(name, types);
    std::vector<int> values;
    for (const auto& t : types) values.push_back(*t);
    EXPECT_EQ(c.types, values) << c.name;
  }

  VCatalogStreamV5 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("x.CAT").c_str()));
  VCatalogEntry entry = makeEntry("$EXCHMAPI$:\\Recipients\\b\\c\\d\\item.att", 3);
  ASSERT_TRUE(catalog.WriteEntry(&entry));
  ASSERT_TRUE(catalog.Close(nullptr));
  const std::vector<RawRun> runs = decodeIndex1(vault_test::file_contents(posix("CatDir1.tmp")));
  ASSERT_EQ(1u, runs.size());
  // In a stored path the type of a level is a single byte in front of the level's name. The
  // literal is cut into pieces because a hexadecimal escape takes in all hex digits that follow:
  // "\x03b" would be one character and not the byte 3 and a "b".
  EXPECT_EQ(std::string("$EXCHMAPI$:\\\x04Recipients\\\x03"
                        "b\\\x04"
                        "c\\\x07"
                        "d\\"),
            runs[0].path);
  const std::string file = vault_test::file_contents(posix("x.CAT"));
  const std::vector<RawEntry> raw = decodeEntries(file, 1);
  EXPECT_EQ("item.att", raw[0].suffix);
}

// Each entry keeps the file part the name engine gives its name, and each
// run the text before it, whichever way the writer finds the part: plain
// drive names are split without a parse, the others by the engine.
TEST_F(CatalogV5Test, StoredNamesAreTheEnginesFileParts) {
  const char* const names[] = {
      "C:\\a\\x.txt",
      "C:\\a\\y.",
      "C:\\a\\y.z.",
      "C:\\b\\.hidden",
      "C:\\c\\.",
      "C:\\c\\..",
      "C:\\d\\",
      "C:\\",
      "C:\\e\\\\f\\g.h.i",
      "C:\\f.g\\file",
      "c:\\lower\\z",
      "C:\\k\\a:b",
      "C:\\q\\\"x\"::y",
      "D:rel\\x.txt",
      "\\\\srv\\share\\d\\f.txt",
      "1:\\digit\\x",
      "C:\\dots\\a..",
      "C:\\sp ace\\f i.le",
      "C:a",
      "C:\\a\\x.txt",
      // Names after a plain one, in its directory or leaving it.
      "C:\\m\\one",
      "C:\\m\\two",
      "C:\\m\\n\\deeper",
      "C:\\m\\three",
      "C:\\m\\p:q",
      "C:\\m\\p:r",  // its leading "p:" is shared with a name that was not plain
      "C:\\m\\p\\s",
      "C:\\m\\four",
      "C:\\m\\",
      "C:\\m\\five.",
      "C:\\m\\six",
      "C:\\mm\\x",
      "C:\\m\\\"q\"",
  };
  VCatalogStreamV5 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("n.CAT").c_str()));
  for (const char* name : names) {
    VCatalogEntry entry = makeEntry(name, 3);
    ASSERT_TRUE(catalog.WriteEntry(&entry)) << name;
  }
  ASSERT_TRUE(catalog.Close(nullptr));
  const std::size_t count = sizeof names / sizeof names[0];
  const std::vector<RawEntry> raw = decodeEntries(vault_test::file_contents(posix("n.CAT")), count);
  const std::vector<RawRun> runs = decodeIndex1(vault_test::file_contents(posix("CatDir1.tmp")));
  // The last name put together, against which the next entry's prefix is resolved. It need not be
  // cleared between runs, as the first entry of a run is expected to have prefix 0.
  std::string previous;
  std::size_t run = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = names[i];
    const std::string part = VFileName(name).GetPart(NAM_CODE_FILEPART);
    // Every entry here has the same id and zone: a new run writes its id.
    if (raw[i].hasId) {
      // The names and the runs are walked side by side, and the run index moves on at entries that
      // store an id. For "C:\a\x.txt" the engine's file part is "x.txt", so the run's path must be
      // "C:\a\".
      ASSERT_LT(run, runs.size()) << name;
      EXPECT_EQ(name.substr(0, name.size() - part.size()), runs[run].path) << name;
      EXPECT_EQ(0u, raw[i].prefix) << name;
      ++run;
    }
    // A prefix longer than the previous name cannot be resolved: substr would return the shorter
    // text and hide the error behind a plain name mismatch.
    ASSERT_LE(raw[i].prefix, previous.size()) << name;
    const std::string stored = previous.substr(0, raw[i].prefix) + raw[i].suffix;
    EXPECT_EQ(part, stored) << name;
    previous = stored;
  }
  // Ends with as many run starts as there are records, so a record without entries of its own
  // would be noticed.
  EXPECT_EQ(runs.size(), run);
}

TEST_F(CatalogV5Test, UnsupportedEntryTypesWriteNothing) {
  VCatalogStreamV5 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("u.CAT").c_str()));
  // The refusals come before the first good entry on purpose. If one of them had left bytes in the
  // catalog, the good entry would not start at 17, and a leftover run would raise the record count
  // above 1.
  for (int type : {0, 1, 5, 255}) {
    VCatalogEntry entry = makeEntry("C:\\a\\x.txt", type);
    EXPECT_FALSE(catalog.WriteEntry(&entry)) << type;
  }
  VCatalogEntry good = makeEntry("C:\\a\\x.txt", 3);
  ASSERT_TRUE(catalog.WriteEntry(&good));
  ASSERT_TRUE(catalog.Close(nullptr));
  const std::string file = vault_test::file_contents(posix("u.CAT"));
  const std::vector<RawEntry> raw = decodeEntries(file, 1);
  EXPECT_EQ(17u, raw[0].offset);
  EXPECT_EQ(1u, decodeIndex1(vault_test::file_contents(posix("CatDir1.tmp"))).size());
}

TEST_F(CatalogV5Test, SecondWriterInTheSameDirectoryFails) {
  vault_test::SkippedSleeps sleeps;  // the refused delete is retried first
  VCatalogStreamV5 first;
  VCatalogStreamV5 second;
  ASSERT_TRUE(first.OpenNew(path("one.CAT").c_str()));
  // Opening succeeds for both writers. The conflict appears when the second one writes its first
  // entry, since its temporary files would have the names that the first one is using.
  ASSERT_TRUE(second.OpenNew(path("two.CAT").c_str()));
  VCatalogEntry a = makeEntry("C:\\a\\x.txt", 3);
  ASSERT_TRUE(first.WriteEntry(&a));
  VCatalogEntry b = makeEntry("C:\\b\\y.txt", 3);
  EXPECT_FALSE(second.WriteEntry(&b));
  VCatalogEntry c = makeEntry("C:\\c\\z.txt", 3);
  // The failed writer must not have harmed the other one: the first goes on writing, closes, and
  // finds both of its runs in CatDir1.tmp.
  ASSERT_TRUE(first.WriteEntry(&c));
  ASSERT_TRUE(first.Close(nullptr));
  const std::vector<RawRun> runs = decodeIndex1(vault_test::file_contents(posix("CatDir1.tmp")));
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ("C:\\a\\", runs[0].path);
  EXPECT_EQ("C:\\c\\", runs[1].path);
}

TEST_F(CatalogV5Test, PlantedLinkIsNotFollowed) {
  vault_test::write_file(posix("victim.txt"), "keep");
  ASSERT_EQ(0, ::symlink(posix("victim.txt").c_str(), posix("CatDir1.tmp").c_str()));
  ASSERT_EQ(0, ::symlink(posix("victim.txt").c_str(), posix("CatDir2.tmp").c_str()));
  {
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("l.CAT").c_str()));
    VCatalogEntry entry = makeEntry("C:\\a\\x.txt", 3);
    ASSERT_TRUE(catalog.WriteEntry(&entry));
    ASSERT_TRUE(catalog.Close(nullptr));
  }
  EXPECT_EQ("keep", vault_test::file_contents(posix("victim.txt")));
}

TEST_F(CatalogV5Test, CatalogWithoutIndexGivesNoEntries) {
  {
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("n.CAT").c_str()));
    VCatalogEntry entry = makeEntry("C:\\a\\x.txt", 3);
    ASSERT_TRUE(catalog.WriteEntry(&entry));
  }
  // The writer was destroyed without a Close, so the entry is in the file but no index leads to
  // it. Opening still works and reports version 5; a search starts from the index and finds
  // nothing.
  std::unique_ptr<VCatalogStream> read(VCatalogStream::OpenExisting(path("n.CAT").c_str()));
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(5, read->GetVersion());
  VCatalogEntry entry;
  EXPECT_FALSE(read->ReadEntry("*", -1, VCatalogStream::kUniversalSearch, true, entry));
}

}  // namespace

namespace {

// The directory index of a closed catalog, walked from the drive list by a
// decoder of its own: each directory's full path, merged name and runs.
struct IndexedDirectory {
  std::string name;  // as stored: the path below the parent
  // The catalog offset of a run's first entry, and the number of entries in the run.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::vector<std::string> children;  // full paths, in list order
};

// A drive appears in directories with an empty name but not in order. A directory reached twice
// would be twice in order and just once in the map, so comparing the two sizes reveals an index
// that leads to one record by two ways.
struct DecodedIndex {
  std::vector<std::string> drives;
  std::vector<std::string> order;  // full paths in walk order
  std::map<std::string, IndexedDirectory> directories;
};

// A child list is a count followed by that many record offsets. A record is a name, a count of
// runs, the runs as position and count, and the offset of its own child list, or 0xFFFFFFFF for
// none. The function calls itself for that list and has no guard against loops, so it is meant for
// catalogs that Close has just written.
void walkChildren(Reader& r, std::uint32_t list, const std::string& parent, DecodedIndex& index,
                  std::vector<std::string>& children) {
  if (list == 0xFFFFFFFFu) return;
  r.at = list;
  const std::uint32_t k = r.le(4);
  // All offsets are read before the first record is visited, because the records share the one
  // reader and visiting them moves its position away from the list.
  std::vector<std::uint32_t> records;
  for (std::uint32_t i = 0; i < k; ++i) records.push_back(r.le(4));
  for (std::uint32_t record : records) {
    r.at = record;
    IndexedDirectory directory;
    directory.name = r.text();
    const std::uint32_t n = r.le(4);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Read in a statement of its own: the order in which function arguments are evaluated is not
      // fixed, and two reads in one call could swap position and count.
      const std::uint32_t position = r.le(4);
      directory.runs.emplace_back(position, r.le(4));
    }
    const std::uint32_t childList = r.le(4);
    const std::string full = parent + directory.name;
    children.push_back(full);
    index.order.push_back(full);
    walkChildren(r, childList, full, index, directory.children);
    index.directories[full] = directory;
  }
}

DecodedIndex decodeIndex(const std::string& file) {
  Reader r(file);
  // The header holds the offset of the index at byte 9 and, once an index has been written,
  // 0xFFFFFFFF in the four bytes behind it. The index opens with the drive table: a count, then
  // for each drive its path and the offset of its child list.
  r.at = 9;
  const std::uint32_t offset = r.le(4);
  EXPECT_EQ(0xFFFFFFFFu, r.le(4));
  r.at = offset;
  DecodedIndex index;
  const std::uint32_t count = r.le(4);
  std::vector<std::pair<std::string, std::uint32_t>> drives;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string path = r.text();
    drives.emplace_back(path, r.le(4));
  }
  for (const auto& drive : drives) {
    index.drives.push_back(drive.first);
    std::vector<std::string> children;
    walkChildren(r, drive.second, drive.first, index, children);
    index.directories[drive.first].children = children;
  }
  return index;
}

TEST_F(CatalogV5Test, IndexOfDirectoriesDrivesAndRuns) {
  struct Expected {
    const char* path;
    const char* name;
    // The entry counts of the directory's runs, in order; two runs of one entry each are {1, 1}. A
    // drive has none in these cases.
    std::vector<std::uint32_t> runCounts;
    std::vector<std::string> children;
  };
  const struct {
    const char* what;
    std::vector<const char*> entries;
    std::vector<std::string> drives;
    std::vector<Expected> directories;
  } cases[] = {
      {"a directory below another",
       {"C:\\a\\f1", "C:\\a\\f2", "C:\\a\\b\\f3"},
       {"C:\\"},
       {{"C:\\", "", {}, {"C:\\a\\"}}, {"C:\\a\\", "a\\", {2}, {"C:\\a\\b\\"}}, {"C:\\a\\b\\", "b\\", {1}, {}}}},
      {"a deep directory alone",
       {"C:\\x\\y\\z\\f"},
       {"C:\\"},
       {{"C:\\", "", {}, {"C:\\x\\y\\z\\"}}, {"C:\\x\\y\\z\\", "x\\y\\z\\", {1}, {}}}},
      {"two runs of one directory",
       {"C:\\a\\1", "C:\\b\\2", "C:\\b\\3", "C:\\a\\4"},
       {"C:\\"},
       {{"C:\\", "", {}, {"C:\\a\\", "C:\\b\\"}}, {"C:\\a\\", "a\\", {1, 1}, {}}, {"C:\\b\\", "b\\", {2}, {}}}},
      {"drives in order of appearance, a child written before its parent",
       {"D:\\q\\r\\s", "C:\\a\\b\\t", "C:\\a\\u", "D:\\q\\v"},
       {"D:\\", "C:\\"},
       {{"D:\\", "", {}, {"D:\\q\\"}},
        {"C:\\", "", {}, {"C:\\a\\"}},
        {"D:\\q\\r\\", "r\\", {1}, {}},
        {"C:\\a\\b\\", "b\\", {1}, {}},
        {"C:\\a\\", "a\\", {1}, {"C:\\a\\b\\"}},
        {"D:\\q\\", "q\\", {1}, {"D:\\q\\r\\"}}}},
  };
  for (const auto& c : cases) {
    const std::string file = std::string("i") + std::to_string(&c - cases) + ".CAT";
    std::vector<std::uint32_t> offsets;
    {
      VCatalogStreamV5 catalog;
      ASSERT_TRUE(catalog.OpenNew(path(file).c_str()));
      for (const char* name : c.entries) {
        VCatalogEntry entry = makeEntry(name, 3);
        ASSERT_TRUE(catalog.WriteEntry(&entry)) << c.what;
      }
      ASSERT_TRUE(catalog.Close(nullptr)) << c.what;
      EXPECT_TRUE(catalog.Close(nullptr)) << c.what;  // a second close does nothing
    }
    const std::string bytes = vault_test::file_contents(posix(file));
    const std::vector<RawEntry> raw = decodeEntries(bytes, c.entries.size());
    const DecodedIndex index = decodeIndex(bytes);
    EXPECT_EQ(c.drives, index.drives) << c.what;
    // Adds up the entries of all expected runs. Equality with the number written means that none
    // is missing from the index, while the comparison of the map sizes below rules out additional
    // directories.
    std::size_t covered = 0;
    for (const Expected& e : c.directories) {
      auto found = index.directories.find(e.path);
      ASSERT_NE(index.directories.end(), found) << c.what << " " << e.path;
      EXPECT_EQ(e.name, found->second.name) << c.what << " " << e.path;
      EXPECT_EQ(e.children, found->second.children) << c.what << " " << e.path;
      ASSERT_EQ(e.runCounts.size(), found->second.runs.size()) << c.what << " " << e.path;
      for (std::size_t i = 0; i < e.runCounts.size(); ++i) {
        EXPECT_EQ(e.runCounts[i], found->second.runs[i].second) << c.what << " " << e.path;
        covered += found->second.runs[i].second;
        // A run starts at an entry of its directory.
        bool atEntry = false;
        for (std::size_t j = 0; j < raw.size(); ++j) {
          if (raw[j].offset == found->second.runs[i].first) {
            atEntry = true;
            // Finding the directory at position 0 of the entry's path means that the entry lies in
            // it or below it. It is checked at run starts, the offsets that the index stores.
            EXPECT_EQ(0u, VFileName(c.entries[j]).GetPath().find(e.path)) << c.what << " " << e.path;
          }
        }
        EXPECT_TRUE(atEntry) << c.what << " " << e.path;
      }
    }
    EXPECT_EQ(c.entries.size(), covered) << c.what;
    EXPECT_EQ(c.directories.size(), index.directories.size()) << c.what;
    EXPECT_NE(0, ::access(posix("CatDirH.tmp").c_str(), F_OK)) << c.what;
  }
}

TEST_F(CatalogV5Test, ASmallIndexBuildShowsNoPasses) {
  VCatalogStreamV5 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("s.CAT").c_str()));
  for (const char* name : {"C:\\a\\x.txt", "C:\\a\\b\\y.txt"}) {
    VCatalogEntry entry = makeEntry(name, 3);
    ASSERT_TRUE(catalog.WriteEntry(&entry));
  }
  // The status observer is attached after the writing, so the messages are those of Close alone.
  // With just two directories the single message is the empty one that clears the status.
  RecordedProgress progress;
  ASSERT_TRUE(catalog.Close(progress.record));
  EXPECT_EQ(std::vector<std::string>{""}, progress.messages);
}

TEST_F(CatalogV5Test, ClosedWithoutEntriesHasNoIndex) {
  VCatalogStreamV5 catalog;
  ASSERT_TRUE(catalog.OpenNew(path("e.CAT").c_str()));
  ASSERT_TRUE(catalog.Close(nullptr));
  ASSERT_TRUE(catalog.Close(nullptr));
  // The string is built from a list of characters, as a literal read as a C string would end at
  // the first zero byte. The four bytes from offset 9, where decodeIndex looks for the index, are
  // 0, and so are the four after them, which are 0xFFFFFFFF in a catalog with an index.
  EXPECT_EQ(std::string({'\xFA', '\xF0', 5, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}),
            vault_test::file_contents(posix("e.CAT")));
}

}  // namespace

namespace {

TEST_F(CatalogV5Test, FailedIndexBuildDeletesTheCatalog) {
  vault_test::SkippedSleeps sleeps;
  // A directory (not empty, so not deleted) where the hash table's file
  // goes: the first pass cannot create it.
  vault_test::write_file(posix("CatDirH.tmp/inside"), "x");
  {
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("f.CAT").c_str()));
    VCatalogEntry entry = makeEntry("C:\\a\\x.txt", 3);
    ASSERT_TRUE(catalog.WriteEntry(&entry));
    // A failed Close removes the catalog, since it has no usable index, but leaves the temporary
    // files to the destructor. The second call finds nothing more to do and reports success.
    EXPECT_FALSE(catalog.Close(nullptr));
    EXPECT_NE(0, ::access(posix("f.CAT").c_str(), F_OK));
    EXPECT_EQ(0, ::access(posix("CatDir1.tmp").c_str(), F_OK));  // until the object goes
    EXPECT_TRUE(catalog.Close(nullptr));
  }
  EXPECT_NE(0, ::access(posix("CatDir1.tmp").c_str(), F_OK));
  EXPECT_NE(0, ::access(posix("CatDir2.tmp").c_str(), F_OK));
}

// Child lists and run lists longer than the pieces the merged index is
// appended in (64 KiB) come out whole: a drive with 20 000 folders and two
// folders written in 9 000 alternating runs each.
TEST_F(CatalogV5Test, LongChildAndRunListsAreMergedWhole) {
  // 20000 child offsets of 4 bytes make 80000 bytes, and 9000 runs of 8 bytes make 72000. Both
  // lists are longer than the 65536 bytes of one piece, so lowering these numbers can take the
  // lists below the boundary under test.
  const int kFolders = 20000;
  const int kRuns = 9000;
  {
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("long.CAT").c_str()));
    for (int d = 0; d < kFolders; ++d) {
      VCatalogEntry entry = makeEntry("C:\\f" + std::to_string(d) + "\\a.txt", 3);
      ASSERT_TRUE(catalog.WriteEntry(&entry));
    }
    for (int r = 0; r < kRuns; ++r) {
      // Alternating between the two directories starts a new run with each entry, so both get 9000
      // runs of one entry.
      for (const char* dir : {"D:\\x\\", "D:\\y\\"}) {
        VCatalogEntry entry = makeEntry(std::string(dir) + std::to_string(r), 3);
        ASSERT_TRUE(catalog.WriteEntry(&entry));
      }
    }
    ASSERT_TRUE(catalog.Close(nullptr));
  }
  const DecodedIndex index = decodeIndex(vault_test::file_contents(posix("long.CAT")));
  ASSERT_EQ(1u, index.directories.count("C:\\"));
  const std::vector<std::string>& children = index.directories.at("C:\\").children;
  ASSERT_EQ(static_cast<std::size_t>(kFolders), children.size());
  for (int d = 0; d < kFolders; ++d) EXPECT_EQ("C:\\f" + std::to_string(d) + "\\", children[d]) << d;
  for (const char* dir : {"D:\\x\\", "D:\\y\\"}) {
    ASSERT_EQ(1u, index.directories.count(dir)) << dir;
    const auto& runs = index.directories.at(dir).runs;
    ASSERT_EQ(static_cast<std::size_t>(kRuns), runs.size()) << dir;
    // Positions must rise strictly: the runs are listed in writing order, and a piece repeated or
    // misplaced at a boundary would break the sequence.
    for (std::size_t r = 1; r < runs.size(); ++r) {
      EXPECT_LT(runs[r - 1].first, runs[r].first) << dir << r;
      EXPECT_EQ(1u, runs[r].second) << dir << r;
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(kFolders + 2), index.order.size());
}

TEST_F(CatalogV5Test, RandomTreeAgreesWithAModel) {
  // The seed is fixed and the numbers are reduced with % instead of a standard distribution, whose
  // results may differ between libraries. A failure can so be repeated with the same tree.
  std::mt19937 random(11);
  // 1500 directories over three drives, up to five levels, visited in
  // random order with several runs each.
  std::vector<std::string> directories;
  const char* drives[] = {"C:\\", "D:\\", "E:\\"};
  while (directories.size() < 1500) {
    std::string dir = drives[random() % 3];
    const int levels = 1 + static_cast<int>(random() % 5);
    for (int l = 0; l < levels; ++l) dir += "d" + std::to_string(random() % 4) + "\\";
    // The list may hold the same directory more than once, as there are just four names per level.
    // The counts below are therefore kept by path and not by position in this list.
    directories.push_back(dir);
  }
  std::map<std::string, std::uint32_t> entriesPerDirectory;
  std::map<std::string, std::uint32_t> runsPerDirectory;
  {
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("m.CAT").c_str()));
    std::string last;
    for (int i = 0; i < 6000; ++i) {
      const std::string& dir = directories[random() % directories.size()];
      const int files = 1 + static_cast<int>(random() % 3);
      for (int f = 0; f < files; ++f) {
        VCatalogEntry entry = makeEntry((dir + "f" + std::to_string(f)).c_str(), 3);
        ASSERT_TRUE(catalog.WriteEntry(&entry));
      }
      // Two visits to the same directory in a row continue one run, so a run is counted just when
      // the path differs from that of the visit before.
      if (dir != last) ++runsPerDirectory[dir];
      entriesPerDirectory[dir] += static_cast<std::uint32_t>(files);
      last = dir;
    }
    ASSERT_TRUE(catalog.Close(nullptr));
  }
  const DecodedIndex index = decodeIndex(vault_test::file_contents(posix("m.CAT")));
  std::size_t records = 0;
  for (const auto& [full, directory] : index.directories) {
    // An empty name marks a drive here, because no file is written into a root directory. All the
    // other records must belong to directories that received entries; levels passed through
    // without entries are part of a child's name.
    if (directory.name.empty()) continue;  // a drive
    ++records;
    auto expected = entriesPerDirectory.find(full);
    ASSERT_NE(entriesPerDirectory.end(), expected) << full;
    std::uint32_t sum = 0;
    for (const auto& run : directory.runs) sum += run.second;
    EXPECT_EQ(expected->second, sum) << full;
    EXPECT_EQ(runsPerDirectory[full], directory.runs.size()) << full;
  }
  EXPECT_EQ(entriesPerDirectory.size(), records);
  EXPECT_EQ(index.order.size(), records);  // each reached once
}

}  // namespace

namespace {

// What a search returned, reduced to the fields that the tests compare. The types expected below
// are 1 for a drive, 2 for a directory known from the index, 3 for a file and 4 for a stored
// directory entry.
struct Found {
  int type;
  std::string name;
  std::int32_t id;
  bool operator<(const Found& o) const { return std::tie(type, name, id) < std::tie(o.type, o.name, o.id); }
  bool operator==(const Found& o) const { return type == o.type && name == o.name && id == o.id; }
};

// Lets GoogleTest print readable values when two result lists differ.
std::ostream& operator<<(std::ostream& out, const Found& f) { return out << f.type << ":" << f.name << ":" << f.id; }

std::vector<Found> search(VCatalogStream& catalog, const std::string& pattern, unsigned flags = 0, int space = -1) {
  std::vector<Found> out;
  VCatalogEntry entry;
  // The first call starts the search and the later ones continue it, until ReadEntry returns
  // false. An error thrown by it passes on to the caller together with the loss of what was
  // collected.
  for (bool first = true; catalog.ReadEntry(pattern.c_str(), space, flags, first, entry); first = false) {
    out.push_back({entry.type, entry.name.GetPath(), entry.id});
    // Keeps a search that would not end from filling the memory; the test then fails on the
    // result.
    if (out.size() > 1000000) break;
  }
  return out;
}

std::unique_ptr<VCatalogStream> written(const std::string& file, const std::vector<VCatalogEntry>& entries) {
  {
    VCatalogStreamV5 catalog;
    EXPECT_TRUE(catalog.OpenNew(path(file).c_str()));
    // Each entry is copied, because WriteEntry may change its type and the caller's list is const.
    // The checks are EXPECTs since GoogleTest's ASSERT cannot be used in a function that returns a
    // value.
    for (VCatalogEntry e : entries) EXPECT_TRUE(catalog.WriteEntry(&e));
    EXPECT_TRUE(catalog.Close(nullptr));
  }
  // The writer is gone by now, so the reader works from the finished file alone. The result can be
  // null, which callers check before use.
  return std::unique_ptr<VCatalogStream>(VCatalogStream::OpenExisting(path(file).c_str()));
}

TEST_F(CatalogV5Test, SearchPatternsOfEveryForm) {
  auto catalog = written(
      "p.CAT", {makeEntry("C:\\dir\\a.txt", 3), makeEntry("C:\\dir\\b.dat", 3), makeEntry("C:\\dir\\sub\\x.txt", 3),
                makeEntry("C:\\dir\\sub", 4), makeEntry("C:\\dir\\c.txt", 3), makeEntry("D:\\e\\f.txt", 3),
                makeEntry("C:\\dir\\sub\\deep\\y.txt", 3), makeEntry("C:\\dir\\nodot", 3)});
  ASSERT_NE(nullptr, catalog);
  // Flag 1 asks for full file names, and 4 drops a directory of the index for which an entry is
  // stored, as "sub" shows. Entries carry the id 9 from makeEntry, directories of the index 1. "*"
  // goes down level by level: both drives' first levels come before x.txt in sub, and just the
  // first-level directories are listed themselves.
  const struct {
    const char* pattern;
    unsigned flags;
    std::vector<Found> expected;
  } cases[] = {
      {"", 0, {{1, "C:\\", 0}, {1, "D:\\", 0}}},
      {"C:\\dir\\*.txt", 0, {{3, "a.txt", 9}, {3, "c.txt", 9}}},
      {"C:\\dir\\*.txt", 1, {{3, "C:\\dir\\a.txt", 9}, {3, "C:\\dir\\c.txt", 9}}},
      {"C:\\dir\\*.*",
       0,
       {{3, "a.txt", 9}, {3, "b.dat", 9}, {4, "sub", 9}, {3, "c.txt", 9}, {3, "nodot", 9}, {2, "sub", 1}}},
      // The stored directory entry stands for the sub-directory.
      {"C:\\dir\\*.*", 4, {{3, "a.txt", 9}, {3, "b.dat", 9}, {4, "sub", 9}, {3, "c.txt", 9}, {3, "nodot", 9}}},
      {"C:\\dir\\",
       0,
       {{3, "a.txt", 9}, {3, "b.dat", 9}, {4, "sub", 9}, {3, "c.txt", 9}, {3, "nodot", 9}, {2, "sub", 1}}},
      {"C:\\.\\*.txt",
       1,
       {{3, "C:\\dir\\a.txt", 9},
        {3, "C:\\dir\\c.txt", 9},
        {3, "C:\\dir\\sub\\x.txt", 9},
        {3, "C:\\dir\\sub\\deep\\y.txt", 9}}},
      {"C:\\dir\\.\\*",
       0,
       {{3, "a.txt", 9},
        {3, "b.dat", 9},
        {4, "sub", 9},
        {3, "c.txt", 9},
        {3, "nodot", 9},
        {2, "sub", 1},
        {3, "x.txt", 9},
        {3, "y.txt", 9}}},
      {"*",
       8,
       {{2, "dir", 1},
        {3, "a.txt", 9},
        {3, "b.dat", 9},
        {4, "sub", 9},
        {3, "c.txt", 9},
        {3, "nodot", 9},
        {2, "e", 1},
        {3, "f.txt", 9},
        {3, "x.txt", 9},
        {3, "y.txt", 9}}},
      {"C:\\none\\*.*", 0, {}},
      {"E:\\dir\\*.*", 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, search(*catalog, c.pattern, c.flags)) << c.pattern << " " << c.flags;
  // A new search discards the one under way.
  VCatalogEntry entry;
  ASSERT_TRUE(catalog->ReadEntry("C:\\dir\\*.*", -1, 0, true, entry));
  EXPECT_EQ(std::vector<Found>({{1, "C:\\", 0}, {1, "D:\\", 0}}), search(*catalog, ""));
}

// The files a search finds, sorted, full names.
std::vector<std::string> filesFound(VCatalogStream& catalog, const std::string& pattern, unsigned flags) {
  std::vector<std::string> names;
  // Flag 1 is added so that files of the same name in different directories stay distinct.
  // Directories are left out and the names sorted, so that neither matters in comparing two
  // versions.
  for (const Found& f : search(catalog, pattern, flags | 1)) {
    if (f.type == VCatalogEntry::TYPE_FILE) names.push_back(f.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file in a drive's root gives its root directory a record of an empty
// name; catalogs so written are read, and find what version 4 finds.
TEST_F(CatalogV5Test, RootFilesAndDrivelessPatternsAsInVersion4) {
  const std::vector<VCatalogEntry> entries{makeEntry("C:\\a\\x.txt", 3), makeEntry("C:\\root.txt", 3),
                                           makeEntry("C:\\dir\\a.txt", 3), makeEntry("C:\\other\\b.txt", 3),
                                           makeEntry("D:\\dir\\sub\\c.txt", 3)};
  auto v5 = written("r5.CAT", entries);
  ASSERT_NE(nullptr, v5);
  {
    VCatalogStreamV4 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("r4.CAT").c_str()));
    for (VCatalogEntry e : entries) ASSERT_TRUE(catalog.WriteEntry(&e));
    ASSERT_TRUE(catalog.Close(nullptr));
  }
  std::unique_ptr<VCatalogStream> v4(VCatalogStream::OpenExisting(path("r4.CAT").c_str()));
  ASSERT_NE(nullptr, v4);
  const struct {
    const char* pattern;
    unsigned flags;
    std::vector<std::string> expected;
  } cases[] = {
      {"C:\\a\\*.*", 0, {"C:\\a\\x.txt"}},
      {"C:\\*.*", 0, {"C:\\root.txt"}},
      {"C:\\root.txt", 0, {"C:\\root.txt"}},
      {"\\dir\\*.txt", 0, {"C:\\dir\\a.txt"}},
      {"\\dir\\sub\\*.*", 0, {"D:\\dir\\sub\\c.txt"}},
      {"C:\\.\\*.txt", 0, {"C:\\a\\x.txt", "C:\\dir\\a.txt", "C:\\other\\b.txt", "C:\\root.txt"}},
      {"*",
       VCatalogStream::kUniversalSearch,
       {"C:\\a\\x.txt", "C:\\dir\\a.txt", "C:\\other\\b.txt", "C:\\root.txt", "D:\\dir\\sub\\c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.expected, filesFound(*v5, c.pattern, c.flags));
    // The same entries were written to a version 4 catalog, and its answers must be the same. The
    // fixed list above is still needed: two readers could agree on a wrong result. A pattern
    // without a drive looks on all drives, so \dir\sub\*.* finds the file on D:.
    EXPECT_EQ(filesFound(*v4, c.pattern, c.flags), filesFound(*v5, c.pattern, c.flags));
  }
  // The drives are listed once each.
  EXPECT_EQ(std::vector<Found>({{1, "C:\\", 0}, {1, "D:\\", 0}}), search(*v5, ""));

  // Names without a drive go under the empty drive; the close keeps the
  // catalog, and every other name is found as before. (A slash name read
  // as a Win32 name has no drive either.)
  using Named = std::pair<std::string, int>;
  for (const std::vector<Named>& names : std::vector<std::vector<Named>>{
           {{"x.txt", 8}, {"C:\\a\\x.txt", 8}},
           {{"C:\\a\\x.txt", 8}, {"rel\\deeper\\y.txt", 8}, {"rel\\z.txt", 8}},
           {{"\\\\srv\\sh\\a\\x", 2}, {"C:\\a\\x.txt", 8}}}) {
    std::vector<VCatalogEntry> mixed;
    for (const Named& name : names) {
      mixed.push_back(makeEntry(name.first, 3));
      // Replaces the name that makeEntry built, since these cases need the second constructor
      // argument as well.
      mixed.back().name = VFileName(name.first, name.second);
    }
    auto catalog = written("n5.CAT", mixed);
    ASSERT_NE(nullptr, catalog) << names.front().first;
    EXPECT_EQ(std::vector<std::string>{"C:\\a\\x.txt"}, filesFound(*catalog, "C:\\a\\*.*", 0));
  }
}

TEST_F(CatalogV5Test, ExchangeLevelsWithoutTheirTypes) {
  const std::string folder = "$EXCHMAPI$:\\Box\\Inbox\\";
  auto catalog = written("x.CAT", {makeEntry(folder + "m1.msg", 3), makeEntry(folder + "Sub\\m2.msg", 3)});
  ASSERT_NE(nullptr, catalog);
  // The index stores a type byte in front of each level, and the search has to take it off: the
  // directory must come back as "Sub" alone, with the type moved to the id. For ordinary
  // directories that id is 1.
  const auto found = search(*catalog, folder + "*.*");
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ((Found{3, "m1.msg", 9}), found[0]);
  EXPECT_EQ(2, found[1].type);
  EXPECT_EQ("Sub", found[1].name);
  EXPECT_EQ(9, found[1].id);  // the level's segment type
  const auto full = search(*catalog, folder + "*.*", 1);
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(folder + "m1.msg", full[0].name);
}

}  // namespace

namespace {

// Catalog offsets of the walk C:\ -> a\ -> b\ in a catalog of C:\a\x.txt and C:\a\b\y.txt.
struct SmallIndex {
  // driveChildList is the offset of the list itself. The two fields ending in Word are the places
  // where such an offset is stored, so that a test can put another value there.
  std::uint32_t driveChildList;
  std::uint32_t driveChildListWord;
  std::uint32_t bChildListWord;
};

SmallIndex locate(const std::string& file) {
  Reader r(file);
  r.at = 9;
  // Follows the header to the drive table, which must hold a single drive with a single child, and
  // that child one child in turn. Other catalogs would lead the steps below astray.
  r.at = r.le(4);
  EXPECT_EQ(1u, r.le(4));
  r.text();
  SmallIndex at{};
  at.driveChildListWord = static_cast<std::uint32_t>(r.at);
  at.driveChildList = r.le(4);
  // The 4 skips the count at the start of the child list and lands on the first record offset.
  r.at = at.driveChildList + 4;
  r.at = r.le(4);  // record a, the drive's only child
  r.text();
  // Skips the runs, 8 bytes each. The right side is evaluated first in C++17, so the skip is
  // counted from behind the run count that it reads: one run moves the position on by 4 and then 8
  // bytes.
  r.at += 8 * r.le(4);
  r.at = r.le(4) + 4;
  r.at = r.le(4);  // record b
  r.text();
  r.at += 8 * r.le(4);
  at.bChildListWord = static_cast<std::uint32_t>(r.at);
  return at;
}

void put32(std::string& file, std::size_t at, std::uint32_t value) {
  // Overwrites four bytes in little-endian order and leaves the length of the file alone, so all
  // other offsets in it stay valid.
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
}

// The bytes of a closed catalog of C:\a\x.txt, C:\a\xy.txt and C:\a\b\y.txt.
std::string smallCatalog(const std::string& file) {
  VCatalogStreamV5 catalog;
  EXPECT_TRUE(catalog.OpenNew(path(file).c_str()));
  for (const char* name : {"C:\\a\\x.txt", "C:\\a\\xy.txt", "C:\\a\\b\\y.txt"}) {
    VCatalogEntry entry = makeEntry(name, 3);
    EXPECT_TRUE(catalog.WriteEntry(&entry));
  }
  EXPECT_TRUE(catalog.Close(nullptr));
  return vault_test::file_contents(posix(file));
}

// Every search of a damaged catalog ends, with error 4151 or no entries.
TEST_F(CatalogV5Test, CorruptCatalogsEndTheSearch) {
  const std::string good = smallCatalog("c.CAT");
  const SmallIndex at = locate(good);
  ASSERT_EQ(0xFFFFFFFFu, Reader(good.substr(at.bChildListWord, 4)).le(4));
  const std::vector<RawEntry> raw = decodeEntries(good, 2);
  ASSERT_EQ(1u, raw[1].prefix);  // "xy.txt" after "x.txt"

  // The damage follows from the intact values. A prefix of 9 exceeds the five characters of
  // "x.txt", and the first entry of a run has no earlier name to take even one character from. An
  // index offset of 0 is what a catalog without an index has, so that case is expected to find
  // nothing and raise no error.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    bool error;
  } cases[] = {
      {"prefix past the previous name", [&](std::string& f) { f[raw[1].prefixAt] = 9; }, true},
      {"prefix in a run's first entry", [&](std::string& f) { f[raw[0].prefixAt] = 1; }, true},
      {"child list past the end", [&](std::string& f) { put32(f, at.driveChildListWord, 0x7FFFFFFF); }, true},
      {"child list looping back", [&](std::string& f) { put32(f, at.bChildListWord, at.driveChildList); }, true},
      {"index offset past the end", [&](std::string& f) { put32(f, 9, static_cast<std::uint32_t>(f.size())); }, true},
      {"index offset 0", [&](std::string& f) { put32(f, 9, 0); }, false},
  };
  for (const auto& c : cases) {
    std::string damaged = good;
    c.damage(damaged);
    vault_test::write_file(posix("d.CAT"), damaged);
    std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(path("d.CAT").c_str()));
    ASSERT_NE(nullptr, catalog) << c.what;
    // The universal search passes through the whole index and all entries, so it has to meet the
    // damage. The narrower patterns may not touch the damaged place, and for them it is enough
    // that they end.
    for (const auto& [pattern, flags] : std::vector<std::pair<const char*, unsigned>>{
             {"*", VCatalogStream::kUniversalSearch}, {"C:\\a\\*.*", 0}, {"C:\\a\\b\\*.*", 4}}) {
      unsigned error = 0;
      std::size_t count = 0;
      try {
        count = search(*catalog, pattern, flags).size();
      } catch (const VaultUtilities::Error& e) {
        error = e.getErrorId();
      }
      // Three files and their directories give far fewer than 100 results, so reaching that number
      // means that the search went in circles. If the search threw, count is still 0.
      EXPECT_LT(count, 100u) << c.what;
      if (c.error && std::string(pattern) == "*") {
        EXPECT_EQ(4151u, error) << c.what;
      }
      if (!c.error) {
        EXPECT_EQ(0u, count + error) << c.what;
      }
    }
  }
}

// A child list leading back to a record already entered is refused there:
// no entry comes twice before the error.
TEST_F(CatalogV5Test, ALoopingIndexIsRefusedAtTheFirstRepeat) {
  std::string file = smallCatalog("l.CAT");
  const SmallIndex at = locate(file);
  put32(file, at.bChildListWord, at.driveChildList);  // b's children: the drive's (a)
  vault_test::write_file(posix("l.CAT"), file);
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(path("l.CAT").c_str()));
  ASSERT_NE(nullptr, catalog);
  for (const auto& [pattern, flags] :
       std::vector<std::pair<const char*, unsigned>>{{"*", VCatalogStream::kUniversalSearch}, {"C:\\.\\*.*", 1}}) {
    SCOPED_TRACE(pattern);
    // ReadEntry is called directly here, because search() would lose its results when the error is
    // thrown. The multiset keeps repeats, which are what this test looks for.
    std::multiset<std::string> seen;
    unsigned error = 0;
    try {
      VCatalogEntry entry;
      for (bool first = true; catalog->ReadEntry(pattern, -1, flags, first, entry); first = false) {
        seen.insert(std::to_string(entry.type) + entry.name.GetPath());
        ASSERT_LT(seen.size(), 100u);
      }
    } catch (const VaultUtilities::Error& e) {
      error = e.getErrorId();
    }
    EXPECT_EQ(4151u, error);
    for (const std::string& name : seen) EXPECT_EQ(1u, seen.count(name)) << name;
  }
}

}  // namespace

namespace {

// The in-memory model of a catalog: each directory's entries in writing order.
struct ModelEntry {
  std::string name;
  int type;
};

bool endsWith(const std::string& text, const std::string& tail) {
  // The length is compared first, as the unsigned subtraction would wrap around for a text shorter
  // than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<Found> sorted(std::vector<Found> found) {
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(CatalogV5Test, SearchesOfARandomCatalogAgreeWithTheModel) {
  std::mt19937 random(5);
  const char* drives[] = {"C:\\", "D:\\", "E:\\"};
  std::set<std::string> chosen;
  std::vector<std::string> order;
  // One to four levels of ten names on three drives allow 33330 different directories, so the loop
  // can reach 10001. The set rejects repeats, and the vector keeps the order of writing.
  while (chosen.size() < 10001) {
    std::string dir = drives[random() % 3];
    const int levels = 1 + static_cast<int>(random() % 4);
    for (int l = 0; l < levels; ++l) dir += "d" + std::to_string(random() % 10) + "\\";
    if (chosen.insert(dir).second) order.push_back(dir);
  }
  std::map<std::string, std::vector<ModelEntry>> model;
  {
    VCatalogStreamV5 catalog;
    ASSERT_TRUE(catalog.OpenNew(path("r.CAT").c_str()));
    // Each directory once, a fifth of them again later as a second run.
    std::vector<std::string> visits = order;
    // Takes indexes 0, 5, 10 and so on up to 10000, which adds 2001 visits to the 10001 first
    // ones.
    for (std::size_t i = 0; i < order.size(); i += 5) visits.push_back(order[i]);
    for (std::size_t v = 0; v < visits.size(); ++v) {
      const std::string& dir = visits[v];
      std::vector<ModelEntry> run = {{"f" + std::to_string(v) + ".txt", 3}, {"g" + std::to_string(v) + ".dat", 3}};
      // Such a stored directory can have the same name as a real sub-directory. The queries with
      // flag 4 need these matches, as the index directory must then be left out.
      if (v % 3 == 0) run.push_back({"d" + std::to_string(random() % 10), 4});
      for (const ModelEntry& e : run) {
        VCatalogEntry entry = makeEntry(dir + e.name, e.type);
        ASSERT_TRUE(catalog.WriteEntry(&entry));
        model[dir].push_back(e);
      }
    }
    RecordedProgress progress;
    ASSERT_TRUE(catalog.Close(progress.record));
    expectPassMessages(progress.messages);
    std::string status;
    VBigInt bytes, safesetBytes;
    std::uint32_t files = 0;
    progress.record->GetTotals(status, bytes, files, safesetBytes);
    EXPECT_EQ("", status);
  }
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(path("r.CAT").c_str()));
  ASSERT_NE(nullptr, catalog);

  EXPECT_EQ(std::vector<Found>({{1, "C:\\", 0}, {1, "D:\\", 0}, {1, "E:\\", 0}}), sorted(search(*catalog, "")));

  // Plain patterns: the directory's entries in writing order, then its sub-directories.
  auto plain = [&](const std::string& dir, bool txt, unsigned flags) {
    std::vector<Found> entries;
    // The brackets add an empty list to the model for a level without entries. This does not
    // disturb the later loops over the model: the level lies above a chosen directory, so it
    // brings in no entries and no new first-level name.
    for (const ModelEntry& e : model[dir]) {
      if (txt && !endsWith(e.name, ".txt")) continue;
      entries.push_back({e.type, (flags & 1) ? dir + e.name : e.name, 9});
    }
    std::set<std::string> subs;
    if (!txt) {
      for (const auto& [other, list] : model) {
        if (other.size() > dir.size() && other.compare(0, dir.size(), dir) == 0) {
          subs.insert(other.substr(dir.size(), other.find('\\', dir.size()) - dir.size()));
        }
      }
    }
    std::vector<Found> listed;
    for (const std::string& s : subs) {
      bool stored = false;
      for (const ModelEntry& e : model[dir]) stored = stored || (e.type == 4 && e.name == s);
      if (!((flags & 4) && stored)) listed.push_back({2, s, 1});
    }
    return std::make_pair(entries, listed);
  };
  for (int q = 0; q < 40; ++q) {
    std::string dir = order[random() % order.size()];
    // Also the levels above a chosen directory, which may have no entries of their own.
    const int cut = static_cast<int>(random() % 3);
    for (int c = 0; c < cut && std::count(dir.begin(), dir.end(), '\\') > 2; ++c) {
      dir.erase(dir.rfind('\\', dir.size() - 2) + 1);
    }
    const bool txt = q % 2 == 1;
    // The flags repeat after three queries and the pattern after two, so six queries in a row
    // cover all combinations.
    const unsigned flags = q % 3 == 0 ? 0 : q % 3 == 1 ? 1 : 4;
    const auto expected = plain(dir, txt, flags);
    const std::vector<Found> found = search(*catalog, dir + (txt ? "*.txt" : "*.*"), flags);
    // The sizes must agree before the result is split, or the iterators below could run past its
    // end.
    ASSERT_EQ(expected.first.size() + expected.second.size(), found.size()) << dir;
    EXPECT_EQ(expected.first, std::vector<Found>(found.begin(), found.begin() + expected.first.size())) << dir;
    // Entries are compared in writing order, but the sub-directories sorted, since the model takes
    // them from a set and does not know their order in the index.
    EXPECT_EQ(expected.second, sorted(std::vector<Found>(found.begin() + expected.first.size(), found.end()))) << dir;
  }

  // "." levels: every .txt entry at or below the directory.
  for (const std::string& dir : {std::string("C:\\"), std::string("D:\\d3\\"), order[7]}) {
    std::vector<Found> expected;
    for (const auto& [other, list] : model) {
      if (other.compare(0, dir.size(), dir) != 0) continue;
      for (const ModelEntry& e : list) {
        if (endsWith(e.name, ".txt")) expected.push_back({3, other + e.name, 9});
      }
    }
    EXPECT_EQ(sorted(expected), sorted(search(*catalog, dir + ".\\*.txt", 1))) << dir;
  }

  // The universal search: every entry, and the first-level directories.
  std::vector<Found> expected;
  std::set<std::string> firstLevel;
  for (const auto& [dir, list] : model) {
    for (const ModelEntry& e : list) expected.push_back({e.type, dir + e.name, 9});
    firstLevel.insert(dir.substr(0, dir.find('\\', 3) + 1));
  }
  for (const std::string& f : firstLevel) expected.push_back({2, f.substr(3, f.size() - 4), 1});
  EXPECT_EQ(sorted(expected), sorted(search(*catalog, "*", VCatalogStream::kUniversalSearch | 1)));
}

}  // namespace

namespace {

// A pass that cannot make, write or read a temporary file (through the
// error-injecting file services) fails the whole Close the same way. The
// passes keep "CatDir2.tmp" in memory when it fits: the first pass's write
// of the last run's count and its reads are what reach "CatDir1.tmp".
TEST_F(CatalogV5Test, InjectedPassFailureDeletesTheCatalog) {
  vault_test::SkippedSleeps sleeps;
  // Each rule gives a call, the error it is to fail with and a pattern for the file. The three
  // cover creating, writing and reading.
  for (const char* rules : {"CreateFile=5@*CatDirH.tmp", "WriteFile=112@*CatDir1.tmp", "ReadFile=5@*CatDir1.tmp"}) {
    SCOPED_TRACE(rules);
    vault_test::injectFileFailures("");
    {
      VCatalogStreamV5 catalog;
      ASSERT_TRUE(catalog.OpenNew(path("i.CAT").c_str()));
      for (const char* name : {"C:\\a\\x.txt", "C:\\a\\b\\y.txt", "D:\\z.txt"}) {
        VCatalogEntry entry = makeEntry(name, 3);
        ASSERT_TRUE(catalog.WriteEntry(&entry));
      }
      // Set after the entries are written, so that the failure falls into Close and not into
      // WriteEntry, which uses CatDir1.tmp too.
      vault_test::injectFileFailures(rules);
      EXPECT_FALSE(catalog.Close(nullptr));
      // The rules are lifted before the object is destroyed, so that its cleanup runs undisturbed
      // and the checks after the block show whether it removed the files.
      vault_test::injectFileFailures("");
      EXPECT_NE(0, ::access(posix("i.CAT").c_str(), F_OK));
      EXPECT_TRUE(catalog.Close(nullptr));
    }
    EXPECT_NE(0, ::access(posix("CatDir1.tmp").c_str(), F_OK));
    EXPECT_NE(0, ::access(posix("CatDir2.tmp").c_str(), F_OK));
    EXPECT_NE(0, ::access(posix("CatDirH.tmp").c_str(), F_OK));
  }
}

}  // namespace
