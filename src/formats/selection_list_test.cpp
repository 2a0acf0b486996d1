/*
 * Checks the selection list through its public calls: adding and ordering items, matching names,
 * and turning the list into flat arrays. Small builders make items from C strings, describe and
 * entries turn results into string vectors that can be compared at once, and RawLists owns the
 * arrays a call hands back. The last test runs on a log file fixture, since DumpList shows its
 * result only in the log.
 */
#include "formats/selection_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/full_pth.h"
#include "tests/support/log_file_fixture.h"

namespace {

using Kind = VSelectionItem::SelType;

VSelectionItem inc(const char* name) { return VSelectionItem(VSelectionItem::INCLUDE, VFileName(name)); }
VSelectionItem exc(const char* name) { return VSelectionItem(VSelectionItem::EXCLUDE, VFileName(name)); }
VSelectionItem ovr(const char* name) { return VSelectionItem(VSelectionItem::OVERRIDE, VFileName(name)); }

// "I:C:\a" per item, in list order.
std::vector<std::string> describe(const VSelectionList& list) {
  // The kind's number indexes "NIEO", so the letters must stand in the order of SelType: 0 gives
  // N, 1 I, 2 E and 3 O.
  std::vector<std::string> out;
  for (const VSelectionItem& item : list.items()) {
    out.push_back(std::string(1, "NIEO"[item.kind]) + ":" + item.name.GetPath());
  }
  return out;
}

// A null array and an empty one both give an empty vector, so tests that care whether an output
// was left alone compare the pointer with nullptr instead.
std::vector<std::string> entries(const filelst* array) {
  std::vector<std::string> out;
  if (!array) return out;
  for (std::size_t i = 0; array[i][0] != '\0'; ++i) out.emplace_back(array[i]);
  return out;
}

// The outputs begin as null, which lets a test see that a call left one untouched. The destructor
// frees whatever arrived, and delete[] on null does nothing.
struct RawLists {
  filelst* processedIncludes = nullptr;
  filelst* rawIncludes = nullptr;
  filelst* excludes = nullptr;
  filelst* rawOverrides = nullptr;
  filelst* processedOverrides = nullptr;
  ~RawLists() {
    for (filelst* array : {processedIncludes, rawIncludes, excludes, rawOverrides, processedOverrides}) delete[] array;
  }
};

TEST(SelectionList, AddDropsEmptyNamesAndReducesWithinAKind) {
  VSelectionList list;
  list.Add(VSelectionItem(), VSORT_NONE, true);
  list.Add(VSelectionItem(VSelectionItem::NONE, VFileName()), VSORT_NONE, true);
  EXPECT_EQ(list.size(), 0u);

  // The three items stand as a, b, c until C:\* erases both includes and is appended behind the
  // exclude. The later exclude of C:\* erases only C:\b.txt and is appended in turn, so the
  // include then comes first.
  list.Add(inc("C:\\a.txt"), VSORT_NONE, true);
  list.Add(exc("C:\\b.txt"), VSORT_NONE, true);
  list.Add(inc("C:\\c.txt"), VSORT_NONE, true);
  list.Add(inc("C:\\*"), VSORT_NONE, true);  // replaces both includes it covers
  EXPECT_EQ(describe(list), (std::vector<std::string>{"E:C:\\b.txt", "I:C:\\*"}));
  list.Add(inc("C:\\a.txt"), VSORT_NONE, true);  // already covered: dropped
  list.Add(exc("C:\\*"), VSORT_NONE, true);      // replaces the exclude, not the include
  EXPECT_EQ(describe(list), (std::vector<std::string>{"I:C:\\*", "E:C:\\*"}));
  list.Add(inc("C:\\a.txt"), VSORT_NONE, false);  // no reduce: kept
  EXPECT_EQ(list.size(), 3u);
}

TEST(SelectionList, AddInOrder) {
  // The items arrive out of order: C:\x\a.txt goes before C:\x\y\a.txt, its exclude before both,
  // the override to the end, and C:\.\a.txt to the front.
  VSelectionList ascending;
  for (const VSelectionItem& item : {inc("C:\\x\\y\\a.txt"), inc("C:\\x\\a.txt"), exc("C:\\x\\a.txt"),
                                     ovr("C:\\x\\y\\z\\a.txt"), inc("C:\\.\\a.txt")}) {
    ascending.Add(item, VSORT_ASCENDING, false);
  }
  // Less specific first, an exclude before an include of the same pattern;
  // the override is never put before an include or exclude.
  EXPECT_EQ(describe(ascending), (std::vector<std::string>{"I:C:\\.\\a.txt", "E:C:\\x\\a.txt", "I:C:\\x\\a.txt",
                                                           "I:C:\\x\\y\\a.txt", "O:C:\\x\\y\\z\\a.txt"}));
  // This override is less specific than the includes, yet it passes them because it is not
  // comparable with them, and it stops at index 4, before the more specific override.
  ascending.Add(ovr("C:\\.\\b.txt"), VSORT_ASCENDING, false);
  EXPECT_EQ(describe(ascending).back(), "O:C:\\x\\y\\z\\a.txt");
  EXPECT_EQ(describe(ascending)[4], "O:C:\\.\\b.txt");

  VSelectionList descending;
  // The second item is more specific than the first and goes before it; the third is less specific
  // than both and goes to the end.
  for (const VSelectionItem& item : {inc("C:\\x\\a.txt"), inc("C:\\x\\y\\a.txt"), inc("C:\\.\\a.txt")}) {
    descending.Add(item, VSORT_DESCENDING, false);
  }
  EXPECT_EQ(describe(descending),
            (std::vector<std::string>{"I:C:\\x\\y\\a.txt", "I:C:\\x\\a.txt", "I:C:\\.\\a.txt"}));
  // An override goes before the first item it is not comparable with.
  descending.Add(ovr("C:\\.\\z.txt"), VSORT_DESCENDING, false);
  EXPECT_EQ(describe(descending)[0], "O:C:\\.\\z.txt");
}

TEST(SelectionList, InsertAndRemove) {
  VSelectionList list;
  list.Add(inc("C:\\a"), VSORT_NONE, false);
  list.Add(exc("C:\\b"), VSORT_NONE, false);
  list.Insert(1, ovr("C:\\c"));
  // Index 3 equals the size at this point, so it appends just as 99 does.
  list.Insert(3, inc("C:\\d"));
  list.Insert(99, inc("C:\\e"));
  EXPECT_EQ(describe(list), (std::vector<std::string>{"I:C:\\a", "O:C:\\c", "E:C:\\b", "I:C:\\d", "I:C:\\e"}));
  list.Remove(exc("c:\\A"));  // the kind does not count, the case neither
  list.Remove(inc("C:\\nothing"));
  EXPECT_EQ(describe(list), (std::vector<std::string>{"O:C:\\c", "E:C:\\b", "I:C:\\d", "I:C:\\e"}));
}

TEST(SelectionList, ExcludeWinsWhereverItStands) {
  // Both orders are run, as the exclude has to win before and after the include. The include
  // matches x.tmp too, so the false result comes from the exclude alone.
  for (bool excludeFirst : {false, true}) {
    SCOPED_TRACE(excludeFirst);
    VSelectionList list;
    if (excludeFirst) list.Add(exc("C:\\data\\*.tmp"), VSORT_NONE, false);
    list.Add(inc("C:\\data\\*.*"), VSORT_NONE, false);
    if (!excludeFirst) list.Add(exc("C:\\data\\*.tmp"), VSORT_NONE, false);
    Kind kind = VSelectionItem::NONE;
    EXPECT_FALSE(list.IsSelected(VFileName("C:\\data\\x.tmp"), &kind, false));
    EXPECT_TRUE(list.IsSelected(VFileName("C:\\data\\x.doc"), &kind, false));
    EXPECT_EQ(kind, VSelectionItem::INCLUDE);
    EXPECT_FALSE(list.IsSelected(VFileName("D:\\data\\x.doc"), &kind, false));
  }
  EXPECT_FALSE(VSelectionList().IsSelected(VFileName("C:\\a"), nullptr, false));
}

TEST(SelectionList, KindIsTheFirstIncludeOrOverrideThatMatched) {
  VSelectionList list;
  // a.doc matches both items and the override stands first, so it gives the kind; b.doc matches
  // only the include. With these two lines swapped, a.doc would report INCLUDE as well.
  list.Add(ovr("C:\\data\\a.doc"), VSORT_NONE, false);
  list.Add(inc("C:\\data\\*.*"), VSORT_NONE, false);
  Kind kind = VSelectionItem::NONE;
  EXPECT_TRUE(list.IsSelected(VFileName("C:\\data\\a.doc"), &kind, false));
  EXPECT_EQ(kind, VSelectionItem::OVERRIDE);
  EXPECT_TRUE(list.IsSelected(VFileName("C:\\data\\b.doc"), &kind, false));
  EXPECT_EQ(kind, VSelectionItem::INCLUDE);
  EXPECT_TRUE(list.IsOverrideFile(VFileName("C:\\data\\a.doc")));
  EXPECT_FALSE(list.IsOverrideFile(VFileName("C:\\data\\b.doc")));
}

TEST(SelectionList, SpecialObjectsNeedAnItemOfTheirOwnType) {
  // Each row holds one include pattern, a name and the expected answer. The first two rows differ
  // only in plainNames, which turns the object type check off. The $SYSST$ rows show that an item
  // whose second path part is "." does not count, while one that names that level does.
  const struct {
    const char* item;
    const char* name;
    bool plainNames;
    bool selected;
  } rows[] = {
      {"*:\\.\\*.*", "$NDS$:\\tree\\x", false, false},  // a plain pattern does not take an object
      {"*:\\.\\*.*", "$NDS$:\\tree\\x", true, true},
      {"$NDS$:\\.\\*.*", "$NDS$:\\tree\\x", false, true},
      {"$SYSST$:\\.\\*.*", "$SYSST$:\\x\\y", false, true},
      {"$SYSST$:\\x\\.\\*.*", "$SYSST$:\\x\\y\\z", false, false},  // level 2 is "."
      {"$SYSST$:\\x\\y\\*.*", "$SYSST$:\\x\\y\\z", false, true},
      {"$BIN$:\\.\\*.*", "$BIN$:\\a\\b", false, true},
      {"$EXCH$:\\.\\*.*", "$EXCH$:\\a\\b", false, true},
      {"$EXCHMAPI$:\\.\\*.*", "$EXCHMAPI$:\\a\\b", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.item) + " ~ " + row.name);
    VSelectionList list;
    list.Add(inc(row.item), VSORT_NONE, false);
    EXPECT_EQ(list.IsSelected(VFileName(row.name), nullptr, row.plainNames), row.selected);
  }
  // Any exclude that matches still wins.
  VSelectionList list;
  // The include has the right type and alone would select the name. The plain exclude wins because
  // excludes are not held to the type check.
  list.Add(inc("$BIN$:\\.\\*.*"), VSORT_NONE, false);
  list.Add(exc("*:\\.\\*.*"), VSORT_NONE, false);
  EXPECT_FALSE(list.IsSelected(VFileName("$BIN$:\\a\\b"), nullptr, false));
}

TEST(SelectionList, FullPathTestsItsFirstNameBlock) {
  VSelectionList list;
  list.Add(inc("C:\\data\\*.*"), VSORT_NONE, false);
  full_pth path;
  EXPECT_FALSE(list.IsSelected(path));
  fnsblk first;
  first.name_space = 8;
  first.path_name = "C:\\data\\x.doc";
  path.names.push_back(first);
  fnsblk second = first;
  // The second block names drive D:, which no item covers, and the path still counts as selected.
  second.path_name = "D:\\other";
  path.names.push_back(second);
  EXPECT_TRUE(list.IsSelected(path));
}

TEST(SelectionList, GetMatchedSelection) {
  VSelectionList list;
  // Insert is used because Add would drop an item without a name. The lookup has to pass over this
  // NONE item.
  list.Insert(0, VSelectionItem());
  list.Add(exc("C:\\data\\*.tmp"), VSORT_NONE, false);
  list.Add(ovr("C:\\data\\a.*"), VSORT_NONE, false);
  list.Add(inc("C:\\data\\*.*"), VSORT_NONE, false);
  EXPECT_EQ(list.GetMatchedSelection(VFileName("C:\\data\\a.doc")).GetPath(), "C:\\data\\a.*");
  EXPECT_EQ(list.GetMatchedSelection(VFileName("C:\\data\\b.doc")).GetPath(), "C:\\data\\*.*");
  // a.tmp also matches the two patterns further down, but the exclude comes first and ends the
  // search with an empty name.
  EXPECT_EQ(list.GetMatchedSelection(VFileName("C:\\data\\a.tmp")).GetPath(), "");
  EXPECT_EQ(list.GetMatchedSelection(VFileName("E:\\b.doc")).GetPath(), "");
}

TEST(SelectionList, ProcessedIncludes) {
  const struct {
    std::vector<const char*> includes;
    std::vector<std::string> processed;
  } rows[] = {
      {{"C:\\data\\a.doc"}, {"C:\\data\\*.*"}},
      {{"C:\\data\\a.doc", "C:\\data\\b.doc"}, {"C:\\data\\*.*"}},
      {{"C:\\data\\sub\\b.doc", "C:\\data\\a.doc"}, {"C:\\data\\.\\*.*"}},
      {{"C:\\data\\.\\*.*", "C:\\data\\x\\y.doc"}, {"C:\\data\\.\\*.*"}},
      {{"C:\\one\\a.doc", "D:\\two\\b.doc"}, {"C:\\one\\*.*", "D:\\two\\*.*"}},
      {{"$EXCH$:\\store\\box"}, {"$EXCH$:\\store\\box"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.includes.front());
    VSelectionList list;
    // Added without order or reduction, so the raw array can be compared with the row as written.
    for (const char* name : row.includes) list.Add(inc(name), VSORT_NONE, false);
    RawLists out;
    list.MakeRawLists(&out.processedIncludes, &out.rawIncludes, nullptr, nullptr, nullptr);
    EXPECT_EQ(entries(out.processedIncludes), row.processed);
    EXPECT_EQ(entries(out.rawIncludes), std::vector<std::string>(row.includes.begin(), row.includes.end()));
  }
}

TEST(SelectionList, RawListsByKind) {
  VSelectionList list;
  list.Add(inc("C:\\data\\a.doc"), VSORT_NONE, false);
  list.Add(exc("C:\\data\\x.tmp"), VSORT_NONE, false);
  list.Add(ovr("C:\\keep\\k.doc"), VSORT_NONE, false);
  {
    RawLists out;
    list.MakeRawLists(&out.processedIncludes, &out.rawIncludes, &out.excludes, &out.rawOverrides,
                      &out.processedOverrides);
    EXPECT_EQ(entries(out.rawIncludes), std::vector<std::string>{"C:\\data\\a.doc"});
    EXPECT_EQ(entries(out.excludes), std::vector<std::string>{"C:\\data\\x.tmp"});
    EXPECT_EQ(entries(out.rawOverrides), std::vector<std::string>{"C:\\keep\\k.doc"});
    EXPECT_EQ(entries(out.processedOverrides), std::vector<std::string>{"C:\\keep\\*.*"});
  }
  {
    // Without a raw-overrides pointer the overrides go among the includes.
    RawLists out;
    list.MakeRawLists(&out.processedIncludes, &out.rawIncludes, nullptr, nullptr, &out.processedOverrides);
    EXPECT_EQ(entries(out.rawIncludes), (std::vector<std::string>{"C:\\data\\a.doc", "C:\\keep\\k.doc"}));
    EXPECT_EQ(entries(out.processedIncludes), (std::vector<std::string>{"C:\\data\\*.*", "C:\\keep\\*.*"}));
    // Stays null although its pointer was passed, since the raw override array it would be derived
    // from was not built.
    EXPECT_EQ(out.processedOverrides, nullptr);
  }
  {
    RawLists out;
    list.MakeRawLists(nullptr, nullptr, &out.excludes, nullptr, nullptr);
    EXPECT_EQ(entries(out.excludes), std::vector<std::string>{"C:\\data\\x.tmp"});
    EXPECT_EQ(out.rawIncludes, nullptr);
    EXPECT_EQ(out.processedIncludes, nullptr);
  }
}

TEST(SelectionList, LongNamesAreRefusedWithoutLeavingArrays) {
  const std::string fits = "C:\\" + std::string(500, 'd') + "\\a.doc";  // 509 characters
  const std::string tooLong = "C:\\" + std::string(503, 'd') + "\\a.doc";  // 512 characters
  VSelectionList list;
  list.Add(inc(fits.c_str()), VSORT_NONE, false);
  {
    RawLists out;
    // The processed form has \*.* in place of \a.doc and is 507 characters long, so both arrays
    // fit.
    list.MakeRawLists(&out.processedIncludes, &out.rawIncludes, nullptr, nullptr, nullptr);
    EXPECT_EQ(entries(out.rawIncludes), std::vector<std::string>{fits});
    EXPECT_EQ(entries(out.processedIncludes), std::vector<std::string>{"C:\\" + std::string(500, 'd') + "\\*.*"});
  }
  list.Add(exc("C:\\x.tmp"), VSORT_NONE, false);
  // One overlong include withholds every output: the exclude had already been copied into its
  // array by then, but nothing is handed over before all the work is done.
  list.Add(inc(tooLong.c_str()), VSORT_NONE, false);
  RawLists out;
  EXPECT_THROW(
      list.MakeRawLists(&out.processedIncludes, &out.rawIncludes, &out.excludes, nullptr, nullptr),
      std::length_error);
  EXPECT_EQ(out.rawIncludes, nullptr);
  EXPECT_EQ(out.processedIncludes, nullptr);
  EXPECT_EQ(out.excludes, nullptr);

  // A name that fits but whose processed form would not.
  VSelectionList growing;
  // Two characters plus 508 make 510, which fits raw. Without a backslash the name gets no
  // directory mark, so the five characters .\*.* are added, and 515 exceeds the limit of 511.
  growing.Add(inc(("C:" + std::string(508, 'n')).c_str()), VSORT_NONE, false);
  RawLists grown;
  EXPECT_THROW(growing.MakeRawLists(&grown.processedIncludes, nullptr, nullptr, nullptr, nullptr),
               std::length_error);
  EXPECT_EQ(grown.processedIncludes, nullptr);
}

class SelectionListLog : public vault_test::LogFileTest {};

TEST_F(SelectionListLog, DumpList) {
  const std::string name = openLog();
  VSelectionList list;
  list.Add(inc("C:\\data\\*.*"), VSORT_NONE, false);
  list.Add(exc("C:\\data\\*.tmp"), VSORT_NONE, false);
  list.Add(ovr("C:\\data\\a.tmp"), VSORT_NONE, false);
  list.Insert(3, VSelectionItem());
  list.DumpList();
  batutil_HouseKeep();
  const std::vector<std::string> lines = linesAfterBanner(name);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("--- START OF SELECTION LIST ---"), std::string::npos);
  EXPECT_NE(lines[1].find(" 0 INC: C:\\data\\*.*"), std::string::npos);
  EXPECT_NE(lines[2].find(" 1 EXC: C:\\data\\*.tmp"), std::string::npos);
  EXPECT_NE(lines[3].find(" 2 OVR: C:\\data\\a.tmp"), std::string::npos);
  EXPECT_NE(lines[4].find(" 3 ???: "), std::string::npos);
  EXPECT_NE(lines[5].find("--- END OF SELECTION LIST ---"), std::string::npos);
}

}  // namespace
