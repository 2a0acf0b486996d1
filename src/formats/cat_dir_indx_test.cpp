#include "formats/cat_dir_indx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/catalog_stream_v5.h"
#include "foundation/error.h"
#include "platform/coding.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

// Reaches the catalog's own "CatDir2.tmp" after its close.
struct CatalogV5Testing {
  static void keepIndex2(VCatalogStreamV5& catalog) { catalog.keepIndex2 = true; }
  static VCatDirIndx2& index2(VCatalogStreamV5& catalog) { return catalog.index2; }
  static void skipJumps(VCatalogStreamV5& catalog) { catalog.SkipJumps(); }
};

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
const char kReadError[] = "CatDir2.tmp error reading data";

std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

std::int64_t positionOf(VBinaryStream& stream) {
  std::int64_t at = 0;
  stream.GetCurFilePos(at);
  return at;
}

struct IndexRun {
  std::uint32_t offset;
  std::uint32_t entries;
};

// The runs held in an entry's jumps, decoded apart from the reader.
std::vector<IndexRun> runsOf(const INDX2_ENTRY& entry) {
  std::vector<IndexRun> runs;
  if (entry.jumpsSize < 4) return runs;
  const std::uint32_t n = coding::get_le32(entry.jumps.get());
  EXPECT_EQ(4 + 8 * n, entry.jumpsSize) << entry.path;
  for (std::uint32_t i = 0; i < n && 12 + 8 * i <= entry.jumpsSize; ++i) {
    runs.push_back({coding::get_le32(entry.jumps.get() + 4 + 8 * i), coding::get_le32(entry.jumps.get() + 8 + 8 * i)});
  }
  return runs;
}

class CatDirIndx2Test : public ::testing::Test {
 protected:
  // Writes the entries into a catalog, closes it keeping its Index2, and
  // opens that file again for reading in `reader()`.
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    ASSERT_TRUE(catalog_.OpenNew(path("w.CAT").c_str()));
    CatalogV5Testing::keepIndex2(catalog_);
    for (const char* name : {"C:\\a\\1", "C:\\b\\2", "C:\\b\\3", "C:\\a\\4", "C:\\a\\b\\5", "D:\\x\\y\\6"}) {
      VCatalogEntry entry;
      entry.name = VFileName(name);
      entry.type = 3;
      entry.value1 = VBigInt(7u);
      entry.date = isotime(2026, 12, 13, 8, 0, 0);
      ASSERT_TRUE(catalog_.WriteEntry(&entry)) << name;
    }
    ASSERT_TRUE(catalog_.Close(nullptr));
    reader().VBinaryStream::Open(path("CatDir2.tmp").c_str(), VBinaryStream::READ);
  }

  VCatDirIndx2& reader() { return CatalogV5Testing::index2(catalog_); }

  VCatalogStreamV5 catalog_;
};

struct Directory {
  const char* path;
  std::uint16_t parentPathLength;
  bool hasChildren;
  std::vector<std::uint32_t> runEntries;
};
const Directory kDirectories[] = {
    {"C:\\a\\", 3, true, {1, 1}},  // two runs, in writing order
    {"C:\\b\\", 3, false, {2}},
    {"C:\\a\\b\\", 5, false, {1}},
    {"D:\\x\\y\\", 3, false, {1}},  // its parent is the drive
};

TEST_F(CatDirIndx2Test, ReadsTheDirectoryRecordsTheirRunsAndTheDrives) {
  VCatDirIndx2& index = reader();
  for (const Directory& d : kDirectories) {
    const std::int64_t at = positionOf(index);
    ASSERT_TRUE(index.ReadEntry(false, false)) << d.path;
    EXPECT_EQ(at, index.entry.offset) << d.path;
    EXPECT_EQ(d.path, index.entry.path);
    EXPECT_EQ(d.parentPathLength, index.entry.parentPathLength) << d.path;
    EXPECT_EQ(d.hasChildren, index.entry.childList != kNone) << d.path;
    EXPECT_EQ(0u, index.entry.parent) << d.path;  // not read
    const std::vector<IndexRun> runs = runsOf(index.entry);
    ASSERT_EQ(d.runEntries.size(), runs.size()) << d.path;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(d.runEntries[i], runs[i].entries) << d.path;
      EXPECT_GE(runs[i].offset, VCatalogStreamV5::kHeaderSize) << d.path;
    }
    if (&d == kDirectories) {
      EXPECT_EQ(VCatalogStreamV5::kHeaderSize, runs[0].offset);  // the first entry
      EXPECT_GT(runs[1].offset, runs[0].offset);
    }
  }
  // The end of the directories, without drives.
  EXPECT_EQ(index.driveListStart, static_cast<std::uint64_t>(positionOf(index)));
  EXPECT_FALSE(index.ReadEntry(false, false));
  EXPECT_EQ(index.driveListStart, static_cast<std::uint64_t>(positionOf(index)));

  // With drives: the count is stepped over, then the drive records.
  for (const char* drive : {"C:\\", "D:\\"}) {
    const std::int64_t at = positionOf(index);
    ASSERT_TRUE(index.ReadEntry(false, true)) << drive;
    EXPECT_EQ(drive, index.entry.path);
    EXPECT_EQ(at + (drive[0] == 'C' ? 4 : 0), index.entry.offset);
    EXPECT_NE(kNone, index.entry.childList) << drive;
    EXPECT_EQ(0u, index.entry.jumpsSize) << drive;
  }
  // Past the drive list's start, directories only is a read error.
  EXPECT_EQ(kReadError, vault_test::raisedText([&] { index.ReadEntry(false, false); }));
  // At the end of the data: nothing, whatever is asked.
  index.SetCurFilePos(static_cast<std::int64_t>(index.dataEnd));
  EXPECT_FALSE(index.ReadEntry(false, true));
  EXPECT_FALSE(index.ReadEntry(true, false));
  index.SetCurFilePos(static_cast<std::int64_t>(index.dataEnd) + 100);
  EXPECT_FALSE(index.ReadEntry(false, true));
}

// The walk of the parent pass: the path only, the parent word, then a
// rewind to the next record; the parents name the records read before.
TEST_F(CatDirIndx2Test, PathsParentsAndRewindsWalkToTheDriveList) {
  VCatDirIndx2& index = reader();
  std::vector<std::uint32_t> records;
  std::vector<std::uint32_t> parents;
  for (const Directory& d : kDirectories) {
    ASSERT_TRUE(index.ReadEntry(true, false)) << d.path;
    EXPECT_EQ(d.path, index.entry.path);
    EXPECT_EQ(0u, index.entry.jumpsSize) << d.path;
    records.push_back(index.entry.offset);
    EXPECT_EQ(index.entry.offset + std::string(d.path).size() + 1, static_cast<std::uint64_t>(positionOf(index)));
    std::uint32_t parent = 0;
    index.ReadInt32(parent);
    parents.push_back(parent);
    index.RewindEntry();
  }
  EXPECT_EQ(index.driveListStart, static_cast<std::uint64_t>(positionOf(index)));
  index.RewindEntry();  // at the drive list: stays
  EXPECT_EQ(index.driveListStart, static_cast<std::uint64_t>(positionOf(index)));

  const std::uint64_t driveC = index.driveListStart + 4;
  const std::uint64_t driveD = driveC + 4 + 4 + 4;  // "C:\" and its NUL, child list, reserved
  EXPECT_EQ(driveC, parents[0]);
  EXPECT_EQ(driveC, parents[1]);
  EXPECT_EQ(records[0], parents[2]);  // C:\a\b\ below C:\a\ .
  EXPECT_EQ(driveD, parents[3]);
  index.SetCurFilePos(static_cast<std::int64_t>(driveD));
  ASSERT_TRUE(index.ReadEntry(true, true));
  EXPECT_EQ("D:\\", index.entry.path);

  // Skipping the runs from a record's run count lands on the next record,
  // through the index and through the catalog alike.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    const std::size_t pathSize = std::string(kDirectories[i].path).size() + 1;
    index.SetCurFilePos(static_cast<std::int64_t>(records[i] + pathSize + 4 + 2 + 4 + 4));
    if (i % 2 == 0) {
      index.SkipJumps();
    } else {
      CatalogV5Testing::skipJumps(catalog_);
    }
    EXPECT_EQ(static_cast<std::int64_t>(records[i + 1]), positionOf(index)) << kDirectories[i].path;
  }
}

TEST_F(CatDirIndx2Test, EntriesCopyMemberWiseSharingTheirRuns) {
  VCatDirIndx2& index = reader();
  ASSERT_TRUE(index.ReadEntry(false, false));
  INDX2_ENTRY copy = index.entry;
  EXPECT_EQ(index.entry.jumps.get(), copy.jumps.get());
  EXPECT_EQ(index.entry.jumpsSize, copy.jumpsSize);
  copy.Reset();
  EXPECT_EQ("", copy.path);
  EXPECT_EQ(nullptr, copy.jumps.get());
  EXPECT_EQ(0u, copy.jumpsSize);
  EXPECT_EQ(0u, copy.childList);
  EXPECT_EQ(2u, runsOf(index.entry).size());  // the original keeps its runs
  // The next read replaces the buffer; a copy taken before keeps the old one.
  INDX2_ENTRY before = index.entry;
  ASSERT_TRUE(index.ReadEntry(false, false));
  EXPECT_NE(before.jumps.get(), index.entry.jumps.get());
  EXPECT_EQ(2u, runsOf(before).size());
  EXPECT_EQ(1u, runsOf(index.entry).size());
}

// Damaged files: run counts past the records, a path without its NUL.
TEST(CatDirIndx2, DamagedRecordsAreReadErrors) {
  vault_test::make_dirs(posix(""));
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t driveListStart;
  };
  auto record = [](const std::string& name, std::uint32_t runs, std::size_t runBytes) {
    std::string r = name + '\0';
    coding::append_le32(r, kNone);
    coding::append_le16(r, 3);
    coding::append_le32(r, kNone);
    coding::append_le32(r, kNone);
    coding::append_le32(r, runs);
    r.append(runBytes, '\x01');
    return r;
  };
  const Case cases[] = {
      {"more runs than the file holds", record("C:\\a\\", 0x20000000u, 16), 0},
      {"runs past the drive list", record("C:\\a\\", 3, 24), 30},
      {"a path without its end", std::string("C:\\abc"), 0},
      {"a record cut in its words", record("C:\\a\\", 1, 8).substr(0, 12), 0},
  };
  for (const Case& c : cases) {
    VCatDirIndx2 index;
    index.Open(path("CatDir2.tmp").c_str(), VBinaryStream::WRITE);
    index.WriteBytes(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
    index.Close();
    index.VBinaryStream::Open(path("CatDir2.tmp").c_str(), VBinaryStream::READ);
    index.driveListStart = c.driveListStart ? c.driveListStart : c.bytes.size();
    index.dataEnd = c.bytes.size() + 100;
    EXPECT_EQ(kReadError, vault_test::raisedText([&] { index.ReadEntry(false, false); })) << c.what;
  }
}

}  // namespace
