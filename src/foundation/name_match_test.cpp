#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/name_engine.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

struct ComponentCase {
  const char* pattern;
  const char* name;
  int nameSpace;  // of both
  int expected;
};

TEST(NameMatchComponents, PartCompareTable) {
  const ComponentCase cases[] = {
      {"ab*cd", "abxcd", 8, 0},
      {"ab*cd", "abcd", 8, 0},
      {"ab*cd", "abcdxcd", 8, -1},  // first occurrence only, no backtracking
      {"a?c", "abc", 8, 0},
      {"ab?", "ab", 8, 0},          // a trailing '?' may match nothing
      {"ab??", "ab", 8, 1},
      {"ab*", "ab", 8, 0},
      {"*", "", 8, 0},
      {"*", "anything", 8, 0},
      {"*?", "", 8, 0},
      {"**x", "abx", 8, 0},
      {"*x*", "abxcd", 8, 0},
      {"ab*x", "abc", 8, -1},
      {"abc", "abd", 8, -1},
      {"abd", "abc", 8, 1},
      {"ab", "abc", 8, -1},
      {"abc", "ab", 8, 1},
      {"", "", 8, 0},
      {"", "a", 8, -1},
      {"ABC", "abc", 8, 0},
      {"A*C", "axxc", 0, 0},
      {"ABC", "abc", 2, -1},        // slash names keep case
      {"abc", "ABC", 2, 1},
      {"_", "A", 8, -1},            // letters fold to lower case
      {"\xe9", "a", 8, 1},          // unsigned bytes
  };
  for (const ComponentCase& c : cases) {
    const int length = static_cast<int>(std::strlen(c.pattern));
    const int nameLength = static_cast<int>(std::strlen(c.name));
    EXPECT_EQ(c.expected, nam_partcompare(c.pattern, length, c.nameSpace, c.name, nameLength, c.nameSpace))
        << c.pattern << " / " << c.name << " in " << c.nameSpace;
  }
  // Case folds only when neither side is a slash name.
  EXPECT_EQ(-1, nam_partcompare("A", 1, 8, "a", 1, 2));
  EXPECT_EQ(-1, nam_partcompare("A", 1, 2, "a", 1, -1));
  EXPECT_EQ(0, nam_partcompare(nullptr, 0, 8, "", -4, 8));
}

TEST(NameMatchComponents, PlainCompareTable) {
  const ComponentCase cases[] = {
      {"abc", "abd", 8, -1}, {"abc", "ab", 8, 1},  {"ab", "abc", 8, -1}, {"ABC", "abc", 8, 0},
      {"ABC", "abc", 2, -1}, {"*", "a", 8, -1},    {"\xe9", "a", 8, -1},  // signed bytes
      {"", "", 8, 0},
  };
  for (const ComponentCase& c : cases) {
    EXPECT_EQ(c.expected, nam_plaincompare(c.pattern, static_cast<int>(std::strlen(c.pattern)), c.nameSpace,
                                           c.name, static_cast<int>(std::strlen(c.name)), c.nameSpace))
        << c.pattern << " / " << c.name;
  }
}

struct MatchCase {
  const char* pattern;
  int patternSpace;
  const char* name;
  int nameSpace;
  int flags;
  int expected;
};

TEST(NameMatch, MatchTable) {
  const MatchCase cases[] = {
      // File parts component by component, case by name space.
      {"*.TXT", 8, "a.txt", 8, 0, 1},
      {"*.TXT", 8, "a.TXT", 2, 0, 1},
      {"*.TXT", 8, "a.txt", 2, 0, 0},
      {"*.TXT", 2, "a.txt", 8, 0, 0},
      {"*.*", 8, "a", 8, 0, 1},           // a surplus pattern "*" matches nothing
      {"*", 8, "a.txt", 8, 0, 0},         // a surplus name component does not match
      {"*", 8, ".profile", 8, 0, 0},      // read as an empty name and the extension .profile
      {"*", 2, ".profile", 2, 0, 1},
      {".*", 8, ".profile", 8, 0, 1},
      {"*.*", 8, ".profile", 8, 0, 1},
      {"f.txt", 8, "C:\\any\\where\\f.txt", 8, 0, 1},  // no volume, no levels: any directory
      // Volumes and levels.
      {"C:\\data\\*.*", 8, "C:\\data\\f.txt", 8, 0, 1},
      {"C:\\data\\*.*", 8, "c:\\DATA\\F.TXT", 8, 0, 1},
      {"C:\\data\\*.*", 8, "D:\\data\\f.txt", 8, 0, 0},
      {"C:\\data\\*.*", 8, "D:\\data\\f.txt", 8, NAM_SKIP_VOLUME, 1},
      {"C:\\data\\*.*", 8, "C:\\data\\sub\\f.txt", 8, 0, 0},
      {"C:\\data\\*.*", 8, "C:\\other\\f.txt", 8, NAM_SKIP_DIRS, 1},
      {"C:\\data\\x.y", 8, "C:\\data\\f.txt", 8, 0, 0},
      {"C:\\data\\x.y", 8, "C:\\data\\f.txt", 8, NAM_SKIP_FILE, 1},
      {"C:\\", 8, "C:\\f.txt", 8, 0, 1},  // no file part: any file
      {"C:\\", 8, "C:\\a\\f.txt", 8, 0, 0},
      {"*:\\data\\f", 8, "Q:\\data\\f", 8, 0, 1},
      {"\\\\srv\\share\\*.*", 8, "\\\\SRV\\Share\\f.txt", 8, 0, 1},
      {"\\\\srv\\share\\*.*", 8, "\\\\srv\\other\\f.txt", 8, 0, 0},
      // "." stands for any number of levels.
      {"C:\\.\\*.*", 8, "C:\\f.txt", 8, 0, 1},
      {"C:\\.\\*.*", 8, "C:\\a\\b\\c\\f.txt", 8, 0, 1},
      {"C:\\data\\.\\*.*", 8, "C:\\data\\f.txt", 8, 0, 1},
      {"C:\\data\\.\\*.*", 8, "C:\\data\\sub\\deep\\f.txt", 8, 0, 1},
      {"C:\\data\\.\\*.*", 8, "C:\\other\\sub\\f.txt", 8, 0, 0},
      {"C:\\.\\X\\*.*", 8, "C:\\A\\B\\X\\f.txt", 8, 0, 1},
      {"C:\\.\\X\\*.*", 8, "C:\\X\\f.txt", 8, 0, 1},
      {"C:\\.\\X\\*.*", 8, "C:\\A\\B\\X\\Y\\f.txt", 8, 0, 0},
      {"C:\\.\\X\\.\\*.*", 8, "C:\\A\\X\\Y\\Z\\f.txt", 8, 0, 1},
      // Kept as it has always been: a run that is still open when the name
      // runs out matches while the pattern has at most one level more.
      {"C:\\.\\X\\*.*", 8, "C:\\A\\B\\f.txt", 8, 0, 1},
      {"C:\\.\\X\\*.*", 8, "C:\\f.txt", 8, 0, 0},
      {"C:\\.\\X\\Y\\*.*", 8, "C:\\A\\f.txt", 8, 0, 0},
      // Slash patterns.
      {"/a/*", 2, "/a/b", 2, 0, 1},
      {"/*", 2, "/a/b", 2, 0, 0},  // rooted: levels are compared
      {"*", 2, "/a/b", 2, 0, 1},
      {"/a/./*", 2, "/a/b/c/d", 2, 0, 1},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(c.expected, nam_fmtmatch(c.pattern, c.patternSpace, c.name, c.nameSpace, c.flags))
        << c.pattern << " against " << c.name << " flags " << c.flags;
  }
}

TEST(NameMatch, VersionsInPackedNames) {
  const std::string v1("\x83\x80\x01" "F\x01" "E\x01" "1", 8);
  const std::string v2("\x83\x80\x01" "F\x01" "E\x01" "2", 8);
  const std::string plain("\x82\x80\x01" "F\x01" "E", 6);
  EXPECT_EQ(0, nam_fmtmatch(v1.c_str(), NAM_PACKED, v2.c_str(), NAM_PACKED, 0));
  EXPECT_EQ(1, nam_fmtmatch(v1.c_str(), NAM_PACKED, v2.c_str(), NAM_PACKED, NAM_SKIP_VERSION));
  EXPECT_EQ(1, nam_fmtmatch(plain.c_str(), NAM_PACKED, v2.c_str(), NAM_PACKED, 0));  // pattern without version
  EXPECT_EQ(1, nam_fmtmatch("F.E", 8, v2.c_str(), NAM_PACKED, 0));
}

TEST(NameMatch, PartFunctionsOnDescriptors) {
  nam_descriptor pattern;
  nam_descriptor name;
  const char* patternText = "C:\\.\\b\\*.txt";
  const char* nameText = "C:\\a\\b\\c.txt";
  ASSERT_EQ(1, nam_parse(pattern, patternText, 8));
  ASSERT_EQ(1, nam_parse(name, nameText, 8));
  EXPECT_EQ(0, nam_levelscompare(pattern[NAM_VOLUME], patternText, 8, name[NAM_VOLUME], nameText, 8));
  EXPECT_EQ(0, nam_levelsmatch(pattern[NAM_DIRS], patternText, 8, name[NAM_DIRS], nameText, 8));
  EXPECT_NE(0, nam_levelscompare(pattern[NAM_DIRS], patternText, 8, name[NAM_DIRS], nameText, 8));
  EXPECT_EQ(0, nam_filecompare(pattern[NAM_FILE], patternText, 8, name[NAM_FILE], nameText, 8));
  EXPECT_EQ(1, nam_match(8, 8, name, patternText, pattern, nameText, 0));
  // Surplus levels: pattern "*" levels match nothing, name levels sort after.
  nam_descriptor star;
  ASSERT_EQ(1, nam_parse(star, "a\\*\\*\\f", 8));
  EXPECT_EQ(0, nam_levelscompare(star[NAM_DIRS], "a\\*\\*\\f", 8, name[NAM_DIRS], nameText, 8));
}

struct CompareCase {
  const char* a;
  int spaceA;
  const char* b;
  int spaceB;
  int flags;
  int expected;  // sign
};

TEST(NameCompare, CompareTable) {
  const CompareCase cases[] = {
      {"a\\b", 8, "a", 8, 0, 1},  // a name sorts after the entry that holds it
      {"a", 8, "a\\b", 8, 0, -1},
      {"C:\\a\\b", 8, "C:\\a\\c", 8, 0, -1},
      {"C:\\a\\b\\c", 8, "C:\\a\\c", 8, 0, -1},
      {"C:\\a.b\\x", 8, "C:\\a.d", 8, 0, -1},  // levels compare as names
      {"C:\\a.b\\x", 8, "C:\\a.b", 8, 0, 1},
      {"C:\\x", 8, "D:\\x", 8, 0, -1},
      {"C:\\x", 8, "D:\\x", 8, NAM_SKIP_VOLUME, 0},
      {"C:\\ABC", 8, "c:\\abc", 8, 0, 0},
      {"/ABC", 2, "/abc", 2, 0, -1},
      {"C:\\*.txt", 8, "C:\\f.txt", 8, 0, 0},  // a's components are patterns
      {"C:\\a", 8, "C:\\a.txt", 8, 0, -1},     // a surplus component of b
      // Tree order for slash names.
      {"/a/b/c", 2, "/a/b", 2, NAM_TREE_ORDER, 1},
      {"/a/b/c", 2, "/a/c", 2, NAM_TREE_ORDER, -1},
      {"/a/b", 2, "/a/b", 2, NAM_TREE_ORDER, 0},
      {"/a/b", 2, "/a/b/c", 2, NAM_TREE_ORDER, -1},
      {"/a/b.x", 2, "/a/b", 2, NAM_TREE_ORDER, 1},  // the file part is one component
      {"x:/a", 2, "y:/a", 2, NAM_TREE_ORDER, -1},
      {"x:/a", 2, "y:/a", 2, NAM_TREE_ORDER | NAM_SKIP_VOLUME, 0},
      {"/a/*", 2, "/a/b", 2, NAM_TREE_ORDER, -1},   // no wildcards in tree order
      {"/a/*", 2, "/a/b", 2, 0, 0},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(c.expected, sign(nam_fmtcomp(c.a, c.spaceA, c.b, c.spaceB, c.flags)))
        << c.a << " vs " << c.b << " flags " << c.flags;
  }
}

TEST(NameCompare, SortsAsATree) {
  std::vector<std::string> names = {"C:\\b", "C:\\a\\c", "C:\\a\\b\\c", "C:\\a", "C:\\a\\b", "C:\\a\\b\\a.txt"};
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    return nam_fmtcomp(x.c_str(), 8, y.c_str(), 8, 0) < 0;
  });
  EXPECT_EQ((std::vector<std::string>{"C:\\a", "C:\\a\\b", "C:\\a\\b\\a.txt", "C:\\a\\b\\c", "C:\\a\\c", "C:\\b"}),
            names);
}

TEST(NameCompare, PackedAndVersions) {
  const std::string v1("\x83\x80\x01" "F\x01" "E\x01" "1", 8);
  const std::string v2("\x83\x80\x01" "F\x01" "E\x01" "2", 8);
  EXPECT_EQ(-1, sign(nam_fmtcomp(v1.c_str(), NAM_PACKED, v2.c_str(), NAM_PACKED, 0)));
  EXPECT_EQ(0, nam_fmtcomp(v1.c_str(), NAM_PACKED, v2.c_str(), NAM_PACKED, NAM_SKIP_VERSION));
  // A packed level stands for its directory as one component.
  const std::string deeper("\x80\x81\x03" "a.b\x01" "x", 7);
  const std::string entry("\x82\x80\x01" "a\x01" "b", 6);
  EXPECT_EQ(1, sign(nam_fmtcomp(deeper.c_str(), NAM_PACKED, entry.c_str(), NAM_PACKED, 0)));
}

TEST(NameCompare, UnparsableNamesSortLast) {
  std::string tooMany;
  for (int i = 0; i < 301; ++i) tooMany += "a\\";
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, nam_fmtcomp(tooMany.c_str(), 8, "C:\\x", 8, 0));
  EXPECT_EQ(-1, nam_fmtcomp("C:\\x", 8, tooMany.c_str(), 8, 0));
  EXPECT_EQ(0, nam_fmtcomp(tooMany.c_str(), 8, tooMany.c_str(), 8, 0));
  EXPECT_EQ(-1, nam_fmtcomp("x", 3, "y", 3, 0));
  testing::internal::GetCapturedStdout();
}

}  // namespace
