/*
 * Exercises VFileName and the wildcard matcher through their public interface, mostly with tables
 * of rows whose failure messages print the inputs that went wrong. Texts are parsed, split into
 * parts, changed, converted and compared, and the results are checked as plain strings or small
 * status numbers. Fresh objects per row keep one row's cached parse or altered text out of the
 * next, while the step-by-step tests reuse one object on purpose, so there the order of the
 * statements matters. Names that the engine refuses, by component count or by length, run through
 * many of the tests to pin down how each call reports a parse failure.
 */
#include "foundation/file_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A name the engine refuses: more than 300 components.
std::string tooManyComponents() { return "C:\\" + repeat("d\\", 301) + "f.txt"; }

// Gives the packed text of a Win32 name by way of Convert, so the packed tests rest on that
// conversion working. A failed conversion is reported with its input but does not stop the caller.
// The text is returned by value because GetPath only refers to the local object's string.
std::string packed(const char* win32) {
  VFileName name(win32, 8);
  EXPECT_TRUE(name.Convert(NAM_PACKED)) << win32;
  return name.GetPath();
}

TEST(FileName, Construction) {
  VFileName empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(8, empty.GetNameSpace());
  EXPECT_EQ('\\', empty.GetPathSeparator());

  EXPECT_EQ(8, VFileName("x", -1).GetNameSpace());
  EXPECT_TRUE(VFileName(static_cast<const char*>(nullptr), 8).IsEmpty());
  // An empty text still gets a separator, so the result is the separator alone and no longer
  // empty.
  EXPECT_EQ("\\", VFileName("", 8, true).GetPath());
  EXPECT_EQ("/", VFileName("", 2, true).GetPath());
  EXPECT_EQ("C:\\x\\", VFileName("C:\\x", 0, true).GetPath());
  // A text that already ends with the separator is not given a second one.
  EXPECT_EQ("C:\\x\\", VFileName(std::string("C:\\x\\"), 8, true).GetPath());
  EXPECT_EQ("/a/", VFileName("/a", 2, true).GetPath());
  EXPECT_EQ('/', VFileName("/a", 2).GetPathSeparator());
  // Name space 3 is unknown to the engine: it has no separator, and even a simple text like "a"
  // does not parse in it, while the same text parses in 7.
  EXPECT_EQ('\0', VFileName("a", 3).GetPathSeparator());
  EXPECT_EQ(-1, VFileName("a", 3).Descriptorize());
  EXPECT_EQ(1, VFileName("a", 7).Descriptorize());
  EXPECT_EQ(5, VFileName("C:\\ab").GetLength());

  // Text assignment keeps the name space and drops the old parse.
  VFileName name("C:\\a\\f.txt", 0);
  // This query fills the cached sections. Without it the assignment below would have no old parse
  // to drop, and the second query would prove nothing about stale data.
  EXPECT_EQ("f.txt", name.GetPart(NAM_CODE_FILEPART));
  name = "D:\\b\\g.doc";
  EXPECT_EQ(0, name.GetNameSpace());
  EXPECT_EQ("g.doc", name.GetPart(NAM_CODE_FILEPART));
  name.Empty();
  EXPECT_TRUE(name.IsEmpty());
}

struct PartCase {
  const char* text;
  int nameSpace;
  int part;
  // Its length doubles as the expected status, so an absent part is written as "" and expects 0.
  const char* expected;
};

TEST(FileName, GetPartTable) {
  // Parts come back without the punctuation around them: "C" without its colon, "data\\sub"
  // without outer separators, "txt" without its dot. A share is the exception, as its volume keeps
  // the leading backslashes and spans both server and share. The node exists only with "::" in
  // front, so part 1 of a plain drive name is empty.
  const PartCase cases[] = {
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_VOLUME, "C"},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_LASTDIR, "sub"},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_NAME, "report"},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_EXTENSION, "txt"},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_VERSION, ""},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_VOLUMEPART, "C"},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_DIRPART, "data\\sub"},
      {"C:\\data\\sub\\report.txt", 8, NAM_CODE_FILEPART, "report.txt"},
      {"C:\\data\\sub\\report.txt", 8, 1, ""},
      {"\\\\srv\\share\\dir\\f.txt", 8, NAM_CODE_VOLUME, "\\\\srv\\share"},
      {"\\\\srv\\share\\dir\\f.txt", 8, NAM_CODE_DIRPART, "dir"},
      {"NODE::C:\\x\\f", 8, 1, "NODE"},
      {"NODE::C:\\x\\f", 8, NAM_CODE_SERVERPART, "NODE"},
      {"NODE::C:\\x\\f", 8, NAM_CODE_VOLUME, "C"},
      {"/usr/lib/libz.so", 2, NAM_CODE_DIRPART, "usr/lib"},
      {"/usr/lib/libz.so", 2, NAM_CODE_EXTENSION, "so"},
      {"cloud:bucket\\dir\\f.txt", 8, NAM_CODE_VOLUME, "cloud"},
  };
  for (const PartCase& c : cases) {
    VFileName name(c.text, c.nameSpace);
    // GetPart reports a length, 0 or -1, so -2 can only survive when the status was not written at
    // all.
    int status = -2;
    EXPECT_EQ(c.expected, name.GetPart(c.part, &status)) << c.text << " part " << c.part;
    EXPECT_EQ(static_cast<int>(std::string(c.expected).size()), status) << c.text << " part " << c.part;
  }
  VFileName name("C:\\a\\f.txt");
  int status = 0;
  // Codes end at 15, and 16 is the first one beyond. An unknown code gives -1, which keeps it
  // apart from a known but absent part with status 0; the returned text is empty in both cases.
  EXPECT_EQ("", name.GetPart(16, &status));
  EXPECT_EQ(-1, status);
  VFileName refused(tooManyComponents());
  EXPECT_EQ("", refused.GetPart(NAM_CODE_NAME, &status));
  EXPECT_EQ(-1, status);
}

TEST(FileName, PackedNames) {
  VFileName name(packed("C:\\data\\sub\\report.txt"), NAM_PACKED);
  EXPECT_EQ('\\', name.GetPathSeparator());
  EXPECT_FALSE(name.IsEmpty());
  EXPECT_EQ("report", name.GetPart(NAM_CODE_NAME));
  EXPECT_EQ("report.txt", name.GetPart(NAM_CODE_FILEPART, nullptr, true));
  // The whole section keeps its two-byte header and length bytes.
  EXPECT_EQ(std::string("\x82\x80\x06report\x03txt"), name.GetPart(NAM_CODE_FILEPART));
  EXPECT_EQ("sub", name.GetPathPart(2, false));
  EXPECT_EQ("data\\sub", name.GetPathPart(2, true));
  // Header and length bytes are written in hex without leading zeros, and the letters of a
  // component as they are. After the two header bytes each component follows its own length: 0x1
  // and C, 0x4 and data, 0x3 and sub, 0x6 and report, 0x3 and txt. The dots, colon and backslashes
  // of the Win32 form are not stored.
  EXPECT_EQ(
      "0x86"
      "0x82"
      "0x1"
      "C"
      "0x4"
      "data"
      "0x3"
      "sub"
      "0x6"
      "report"
      "0x3"
      "txt",
      name.Dump());
  EXPECT_EQ("C:\\data\\sub\\report.txt", VFileName("C:\\data\\sub\\report.txt").Dump());

  // The same two bytes are a bare header in the packed name space but two ordinary characters in a
  // Win32 name, so emptiness depends on the name space as well as on the text.
  EXPECT_TRUE(VFileName(std::string("\x80\x80"), NAM_PACKED).IsEmpty());
  EXPECT_FALSE(VFileName(std::string("\x80\x80"), 8).IsEmpty());

  // Convert changes the object itself, both text and name space. The name began as this same Win32
  // text, so the check covers the round trip through the packed form.
  EXPECT_TRUE(name.Convert(8));
  EXPECT_EQ("C:\\data\\sub\\report.txt", name.GetPath());
  EXPECT_EQ(8, name.GetNameSpace());
  EXPECT_EQ("C:\\data\\sub\\report.txt", name.Format(8, 0, false));
  EXPECT_EQ("/data/sub/report.txt", VFileName("\\data\\sub\\report.txt").Format(2, 0, false));
}

// An input and its expected result, shared by the path tables here and the share table of
// UncAndLongPaths.
struct PathCase {
  const char* text;
  const char* expected;
};

TEST(FileName, PathsOfAName) {
  // A name without a device has no root, even if it starts with a backslash. The long-path prefix
  // counts as part of the root and is kept.
  const PathCase roots[] = {
      {"C:\\data\\f.txt", "C:\\"},
      {"\\\\srv\\share\\dir\\f.txt", "\\\\srv\\share\\"},
      {"\\data\\f.txt", ""},
      {"\\\\?\\C:\\data\\f.txt", "\\\\?\\C:\\"},
  };
  for (const PathCase& c : roots) EXPECT_EQ(c.expected, VFileName(c.text).GetRootPath()) << c.text;

  // The cut is made at the first separator behind whatever the engine takes as the device, and a
  // text without such a separator comes back whole, as with "C:". In "C:\\a:b\\c" the second colon
  // moves the end of the device, so the result runs on to "C:\\a:b\\". In "C:rel\\x" the first
  // separator only comes after rel.
  const PathCase drives[] = {
      {"C:\\data\\f.txt", "C:\\"},
      {"\\\\srv\\share\\dir\\f.txt", "\\\\srv\\share\\"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"C:", "C:"},
      // Plain drive names, and names like them that the engine reads otherwise.
      {"C:\\", "C:\\"},
      {"c:\\Bench\\Loc0\\", "c:\\"},
      {"Z:\\a\\\\b.", "Z:\\"},
      {"C:\\a:b\\c", "C:\\a:b\\"},
      {"C:\\\"x\"\\y", "C:\\"},
      {"1:\\digit\\x", "1:\\"},
      {"C:rel\\x", "C:rel\\"},
      {"CD:\\x", "CD:\\"},
  };
  for (const PathCase& c : drives) {
    EXPECT_EQ(c.expected, VFileName(c.text).GetDrivePath()) << c.text;
    // For shares the two calls differ: GetDrivePath ends "\\\\srv\\share\\" with a separator,
    // getDevice leaves it off. Only the other names can therefore share one expected value.
    if (!VFileName::isUNC(c.text)) {
      EXPECT_EQ(c.expected, VFileName::getDevice(std::string(c.text))) << c.text;
    }
  }

  // The result depends on counting separators, not on directories. "C:\\a\\b\\" has three, so the
  // cut falls behind a; "C:\\a\\b" has two, so it falls behind the drive; "C:\\a" has one and
  // gives an empty text.
  const PathCase parents[] = {
      {"C:\\a\\b\\", "C:\\a\\"},
      {"C:\\a\\b", "C:\\"},
      {"C:\\a", ""},
      {"", ""},
  };
  for (const PathCase& c : parents) EXPECT_EQ(c.expected, VFileName(c.text).GetParentPath()) << c.text;
  EXPECT_EQ("/a/", VFileName("/a/b/", 2).GetParentPath());
  EXPECT_EQ("/", VFileName("/a/b", 2).GetParentPath());

  EXPECT_EQ("C:\\a\\b", VFileName("C:\\a\\b\\f.txt").GetFullPath());
  EXPECT_THROW(VFileName("f.txt").GetFullPath(), std::exception);
  // The check above already fails when nothing is thrown, so this block only has to compare the
  // message.
  try {
    VFileName("f.txt").GetFullPath();
  } catch (const std::exception& e) {
    EXPECT_STREQ("Invalid parameter. Cannot extract full path from full file name.", e.what());
  }
  // In name spaces 3 and 5 these calls throw. That differs from a name with too few separators,
  // for which GetParentPath returns an empty text.
  EXPECT_THROW(VFileName("C:\\a\\b", 3).GetDrivePath(), std::exception);
  EXPECT_THROW(VFileName("C:\\a\\b", 5).GetParentPath(), std::exception);
}

TEST(FileName, DirectoryLevels) {
  VFileName name("C:\\data\\sub\\x\\f.txt");
  EXPECT_EQ("sub", name.GetPathPart(2, false));
  EXPECT_EQ("data\\sub", name.GetPathPart(2, true));
  EXPECT_EQ("data\\sub\\x", name.GetPathPart(3, true));
  // Levels count from 1 and this name has three, so 0 and 4 lie just outside the range at either
  // end. With fromRoot a level that is too high gives an empty text and is not lowered to 3.
  EXPECT_EQ("", name.GetPathPart(0, false));
  EXPECT_EQ("", name.GetPathPart(4, true));

  struct LevelCase {
    const char* text;
    int levels;
    bool any;
  };
  // Counting stops at the first "." level. "C:\\a\\.\\b\\f" gives 1, because b stands behind the
  // pattern level, and "C:\\.\\a\\f" gives 0. Server and share belong to the device and are not
  // counted.
  const LevelCase cases[] = {
      {"C:\\a\\b\\c\\f", 3, false},       {"C:\\f", 0, false}, {"C:\\.\\a\\f", 0, true}, {"C:\\a\\.\\b\\f", 1, true},
      {"\\\\srv\\share\\a\\f", 1, false},
  };
  for (const LevelCase& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the flag alone fails the
    // row.
    bool any = !c.any;
    EXPECT_EQ(c.levels, VFileName(c.text).GetNbOfLevels(&any)) << c.text;
    EXPECT_EQ(c.any, any) << c.text;
  }
}

TEST(FileName, SetPart) {
  VFileName name("C:\\data\\f.txt");
  // Setting the last directory adds a level behind data and does not replace it. Removing it takes
  // off one level at a time, so the empty text below drops sub and the null text then drops data.
  EXPECT_EQ(1, name.SetPart(NAM_CODE_LASTDIR, "sub"));
  EXPECT_EQ("C:\\data\\sub\\f.txt", name.GetPath());
  EXPECT_EQ(1, name.SetPart(NAM_CODE_LASTDIR, ""));
  EXPECT_EQ(1, name.SetPart(NAM_CODE_LASTDIR, nullptr));
  EXPECT_EQ("C:\\f.txt", name.GetPath());
  EXPECT_EQ(1, name.SetPart(NAM_CODE_EXTENSION, "log"));
  EXPECT_EQ("C:\\f.log", name.GetPath());
  // A drive can be exchanged for a share as one volume part; the separator in front of the file
  // name stays single.
  EXPECT_EQ(1, name.SetPart(NAM_CODE_VOLUMEPART, "\\\\srv\\share"));
  EXPECT_EQ("\\\\srv\\share\\f.log", name.GetPath());
  EXPECT_EQ("srv", VFileName(name).GetPart(NAM_CODE_VOLUME).substr(2, 3));
  // The name parses but the engine refuses the code, hence 0. The -1 further down stands for a
  // name that does not parse.
  EXPECT_EQ(0, name.SetPart(99, "x"));

  VFileName refused(tooManyComponents());
  EXPECT_EQ(-1, refused.SetPart(NAM_CODE_NAME, "g"));
  try {
    refused.SetPart(NAM_CODE_NAME, "g", true);
    FAIL() << "no throw";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_TRUE(e.matches(40, 4352));
    EXPECT_STREQ("VFileName::SetPart", e.what());
  }
  // The limit for throwing is any result below 1, so a refused change throws just as an unparsable
  // name does.
  EXPECT_THROW(name.SetPart(99, "x", true), VaultUtilities::Error);

  // A change that would make the name too long for the engine leaves it as it was.
  VFileName wide("C:\\" + repeat("a", 40000) + "\\f");
  // The name has 3 + 40000 + 2 = 40005 characters, and the new level with its separator would make
  // it 70006. The result 0 instead of -1 shows that the 40005 characters themselves still parse.
  EXPECT_EQ(0, wide.SetPart(NAM_CODE_LASTDIR, repeat("b", 30000).c_str()));
  EXPECT_EQ(40005, wide.GetLength());
}

// Here one component is too long, while the other refused names have too many components. Each
// call answers in its own way: an empty text with status -1, -1, -999 or false, and none of them
// throws.
TEST(FileName, NamesTooLongForTheEngineFailQuietly) {
  VFileName name("C:\\" + repeat("a", 70000));
  int status = 0;
  EXPECT_EQ("", name.GetPart(NAM_CODE_NAME, &status));
  EXPECT_EQ(-1, status);
  EXPECT_EQ(-1, name.Descriptorize());
  VFileName pattern("*");
  EXPECT_EQ(-999, name.Compare(pattern));
  EXPECT_FALSE(name.Matches(pattern));
  EXPECT_FALSE(name.Convert(2));
}

TEST(FileName, UncAndLongPaths) {
  struct UncCase {
    const char* text;
    bool unc;
  };
  // A server alone is enough to be UNC; no share is needed. Behind the long-path prefix the word
  // UNC decides, in either letter case, so a drive in long form is not UNC.
  const UncCase cases[] = {
      {"\\\\srv\\share\\x", true},
      {"\\\\srv", true},
      {"\\\\?\\UNC\\srv\\share", true},
      {"\\\\?\\unc\\srv\\s", true},
      {"\\\\?\\C:\\x", false},
      {"C:\\x", false},
      {"\\x", false},
      {"", false},
  };
  for (const UncCase& c : cases) EXPECT_EQ(c.unc, VFileName::isUNC(std::string(c.text))) << c.text;
  EXPECT_FALSE(VFileName::isUNC(static_cast<const char*>(nullptr)));

  const PathCase shares[] = {
      {"\\\\srv\\share\\dir\\f.txt", "\\\\srv\\share"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\?\\UNC\\srv\\share\\dir", "\\\\?\\UNC\\srv\\share"},
  };
  for (const PathCase& c : shares) EXPECT_EQ(c.expected, VFileName::getMachineAndShare(c.text)) << c.text;
  // A null path gives an empty text, whereas a path without a machine throws, as the table below
  // shows.
  EXPECT_EQ("", VFileName::getMachineAndShare(static_cast<const char*>(nullptr)));
  struct Throwing {
    const char* text;
    const char* message;
  };
  // The message tells how far the path got. A single leading backslash already fails at the
  // machine name; "\\\\srv" has a machine and fails only at the share.
  const Throwing refusals[] = {
      {"C:\\x", "Invalid parameter. Cannot extract machine name from the path."},
      {"\\srv\\share", "Invalid parameter. Cannot extract machine name from the path."},
      {"\\\\srv", "Invalid parameter. Cannot extract share name from the path."},
  };
  for (const Throwing& c : refusals) {
    try {
      VFileName::getMachineAndShare(std::string(c.text));
      // Records the failure and carries on, so the remaining rows still run.
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }

  std::string path = "\\\\old\\share\\dir\\f.txt";
  VFileName::setMachineAndShare(path, "\\\\new\\other");
  EXPECT_EQ("\\\\new\\other\\dir\\f.txt", path);
  path = "\\\\?\\UNC\\old\\share\\dir";
  // The part exchanged is the whole text that getMachineAndShare returns, prefix included. For a
  // long path the replacement therefore has to bring "\\\\?\\UNC\\" itself.
  VFileName::setMachineAndShare(path, "\\\\?\\UNC\\new\\s");
  EXPECT_EQ("\\\\?\\UNC\\new\\s\\dir", path);

  EXPECT_EQ("\\\\srv\\share", VFileName::getDevice("\\\\srv\\share\\dir\\f.txt"));
  EXPECT_EQ("C:\\", VFileName::getDevice(std::string("C:\\dir\\f.txt")));
  EXPECT_EQ("\\\\?\\C:\\", VFileName::getDevice("\\\\?\\C:\\dir\\f.txt"));
}

TEST(FileName, RestPaths) {
  struct RestCase {
    const char* text;
    const char16_t* wide;
    bool rest;
    // Kept apart from the narrow result because the two kinds of overload disagree on the bare
    // "cloud:".
    bool wideRest;
  };
  // The scheme must be in lower case, have its colon, and stand at the very start or directly
  // behind the long-path prefix. "C:\\cloud:x" has it further in and does not count.
  const RestCase cases[] = {
      {"cloud:bucket", u"cloud:bucket", true, true},
      {"\\\\?\\cloud:bucket", u"\\\\?\\cloud:bucket", true, true},
      {"\\\\?\\cloud:", u"\\\\?\\cloud:", true, true},
      {"cloud:", u"cloud:", true, false},  // the wide form wants a character more
      {"Cloud:bucket", u"Cloud:bucket", false, false},
      {"\\\\?\\Cloud:x", u"\\\\?\\Cloud:x", false, false},
      {"cloud", u"cloud", false, false},
      {"C:\\cloud:x", u"C:\\cloud:x", false, false},
      {"", u"", false, false},
  };
  for (const RestCase& c : cases) {
    EXPECT_EQ(c.rest, VFileName::isRest(std::string(c.text))) << c.text;
    EXPECT_EQ(c.rest, VFileName::isRest(c.text)) << c.text;
    EXPECT_EQ(c.wideRest, VFileName::isRest(std::u16string(c.wide))) << c.text;
    EXPECT_EQ(c.wideRest, VFileName::isRest(c.wide)) << c.text;
  }
  // The cast picks the overload. A bare nullptr would fit both the char and the char16_t pointer
  // and not compile.
  EXPECT_FALSE(VFileName::isRest(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(VFileName::isRest(static_cast<const char16_t*>(nullptr)));
}

TEST(FileName, TextOrder) {
  EXPECT_TRUE(VFileName("C:\\Data") == VFileName("c:\\data"));
  EXPECT_TRUE(VFileName("C:\\Data", 8) == VFileName("c:\\data", 2));
  // Neither name sorts before the other, which agrees with the equality above. Ordered containers
  // depend on this: a case-sensitive order would let both spellings in.
  EXPECT_FALSE(VFileName("C:\\Data") < VFileName("c:\\data"));
  EXPECT_FALSE(VFileName("c:\\data") < VFileName("C:\\Data"));
  EXPECT_TRUE(VFileName("C:\\a") < VFileName("c:\\B"));
  EXPECT_TRUE(VFileName("C:\\a") < VFileName("C:\\a\\b"));
  EXPECT_TRUE(VFileName("C:\\a") != VFileName("C:\\b"));
  // Letters compare as lower case: '_' sorts before them.
  EXPECT_TRUE(VFileName("_") < VFileName("A"));
  // "_" sorting before "A" holds only for lower-case folding: its code 0x5F lies between 'Z'
  // (0x5A) and 'a' (0x61). In the set "A" and "a" are equivalent, so the later one is dropped and
  // two names remain.
  std::set<VFileName> names = {VFileName("b"), VFileName("A"), VFileName("a")};
  EXPECT_EQ(2u, names.size());

  struct CharCase {
    const char* a;
    const char* b;
    int count;
    bool fold;
    int expected;
  };
  // With "ab" against "ab\\0x" the comparison ends at the NUL in the first text, so the x is not
  // reached and the result is 0. The byte 0xE9 sorts after 'a', which takes an unsigned
  // comparison, as a signed char would be negative there. A count of 0 makes any two texts equal.
  const CharCase cases[] = {
      {"abc", "abd", 2, false, 0},  {"abc", "abd", 3, false, -1}, {"ABC", "abc", 3, true, 0},
      {"ABC", "abc", 3, false, -1}, {"ab", "ab\0x", 4, false, 0}, {"ab", "abc", 3, false, -1},
      {"abc", "ab", 3, false, 1},   {"\xe9", "a", 1, true, 1},    {"x", "y", 0, false, 0},
  };
  for (const CharCase& c : cases)
    EXPECT_EQ(c.expected, VFileName::CharCompare(c.a, c.b, c.count, c.fold)) << c.a << " " << c.b << " " << c.count;
}

TEST(FileName, CompareWithPattern) {
  struct CompareCase {
    const char* pattern;
    const char* name;
    int flags;
    int sign;
  };
  // The sign is seen from the pattern, not from the name the call is made on: pattern
  // "C:\\a\\f.txt" against name "C:\\b\\f.txt" gives -1 because the pattern sorts first.
  const CompareCase cases[] = {
      {"C:\\data\\*.txt", "C:\\data\\f.txt", 0, 0}, {"C:\\DATA\\F.TXT", "c:\\data\\f.txt", 0, 0},
      {"C:\\a\\f.txt", "C:\\b\\f.txt", 0, -1},      {"C:\\b\\f.txt", "C:\\a\\f.txt", 0, 1},
      {"D:\\a\\f.txt", "C:\\a\\f.txt", 0, 1},       {"D:\\a\\f.txt", "C:\\a\\f.txt", NAM_SKIP_VOLUME, 0},
      {"C:\\a", "C:\\a\\b\\c.txt", 0, -1},
  };
  for (const CompareCase& c : cases) {
    VFileName pattern(c.pattern);
    VFileName name(c.name);
    const int result = name.Compare(pattern, c.flags);
    // Reduces the result to -1, 0 or 1, so the table fixes the direction but not the engine's
    // magnitude.
    EXPECT_EQ(c.sign, (result > 0) - (result < 0)) << c.pattern << " " << c.name;
    // Comparing again (after the engine may have touched the sections) agrees.
    EXPECT_EQ(result, name.Compare(pattern, c.flags));
  }
  VFileName refused(tooManyComponents());
  VFileName any("*");
  EXPECT_EQ(-999, refused.Compare(any));
  EXPECT_EQ(-999, any.Compare(refused));
}

TEST(FileName, CompareParts) {
  struct PartsCase {
    const char* name;
    const char* pattern;
    int part;
    int expected;
  };
  // A missing device sorts before a present one, again seen from the pattern's side of the table:
  // with a device only in the pattern the result is -1, only in the name it is 1, and with none on
  // either side 0. A "." level in the pattern stands in for the directory a. Codes such as 2 and
  // 16 give 0 here even though the names differ, so 0 for them says nothing about the names.
  const PartsCase cases[] = {
      {"C:\\a\\f.txt", "c:\\x\\g.doc", NAM_CODE_VOLUME, 0},
      {"C:\\a\\f.txt", "D:\\x", NAM_CODE_VOLUME, 1},  // the pattern sorts after
      {"C:\\a\\f.txt", "*:\\x", NAM_CODE_VOLUME, 0},
      {"\\a\\f.txt", "C:\\a", NAM_CODE_VOLUME, -1},
      {"\\a\\f.txt", "\\b", NAM_CODE_VOLUME, 0},
      {"C:\\a\\f.txt", "\\b", NAM_CODE_VOLUME, 1},
      {"N::C:\\a", "n::D:\\b", 1, 0},
      {"N::C:\\a", "n::D:\\b", 2, 0},
      {"C:\\a\\b\\f.txt", "C:\\a\\b\\g", NAM_CODE_DIRPART, 0},
      {"C:\\a\\b\\f.txt", "C:\\.\\b\\g", NAM_CODE_DIRPART, 0},
      {"C:\\a\\b\\f.txt", "C:\\a\\g", NAM_CODE_DIRPART, -1},
      {"C:\\a\\b\\f.txt", "X:\\*.txt", NAM_CODE_FILEPART, 0},
      {"C:\\a\\b\\f.txt", "X:\\*.doc", NAM_CODE_FILEPART, -1},
      {"C:\\a\\b\\f.txt", "C:\\a", NAM_CODE_VOLUMEPART, 0},
      {"C:\\a\\b\\f.txt", "X:\\z", NAM_CODE_VERSION, 0},
      {"C:\\a\\b\\f.txt", "X:\\z", 16, 0},
  };
  for (const PartsCase& c : cases) {
    VFileName name(c.name);
    VFileName pattern(c.pattern);
    EXPECT_EQ(c.expected, name.CompareParts(c.part, pattern)) << c.name << " " << c.pattern << " " << c.part;
  }
  VFileName name("C:\\a\\f.txt");
  // The name serves as its own pattern, so a mismatch cannot be the cause: these codes throw even
  // for identical names.
  for (int part : {NAM_CODE_LASTDIR, NAM_CODE_NAME, NAM_CODE_EXTENSION}) {
    try {
      name.CompareParts(part, name);
      ADD_FAILURE() << part;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_TRUE(e.matches(0, 4457));
    }
  }
  VFileName refused(tooManyComponents());
  EXPECT_EQ(-999, name.CompareParts(NAM_CODE_VOLUME, refused));
}

TEST(FileName, DirectoryRelations) {
  struct TreeCase {
    const char* name;
    const char* other;
    int sameDirectory;
    bool inTree;
  };
  // The two calls read the second name differently. CheckInSameDirectory uses only its directory,
  // so "C:\\data\\other\\f.txt" lies below C:\\data and gives 2. IsInFileTree takes the file name
  // as one more level, and other is not sub, so it gives false. That last level may hold
  // wildcards, ignores letter case, and includes an extension, as s.b shows.
  const TreeCase cases[] = {
      {"C:\\data\\sub\\f.txt", "C:\\data\\sub", 2, true},    {"C:\\data\\sub\\deep\\f.txt", "C:\\data\\sub", 2, true},
      {"C:\\data\\other\\f.txt", "C:\\data\\sub", 2, false}, {"C:\\data\\f.txt", "C:\\data\\g.txt", 1, false},
      {"C:\\data\\f.txt", "C:\\data\\sub\\g.txt", 0, false}, {"C:\\DATA\\SUB\\f.txt", "C:\\data\\s*", 2, true},
      {"C:\\data\\sub\\x\\f.txt", "C:\\*\\", 2, true},  // no file name: levels not compared
      {"C:\\data\\s.b\\f.txt", "C:\\data\\s.b", 2, true},    {"C:\\data\\sub\\f.txt", "C:\\x\\sub", 0, false},
  };
  for (const TreeCase& c : cases) {
    VFileName name(c.name);
    VFileName other(c.other);
    EXPECT_EQ(c.sameDirectory, name.CheckInSameDirectory(other)) << c.name << " " << c.other;
    EXPECT_EQ(c.inTree, name.IsInFileTree(other)) << c.name << " " << c.other;
  }
  VFileName refused(tooManyComponents());
  VFileName name("C:\\a\\f");
  EXPECT_EQ(-1, name.CheckInSameDirectory(refused));
  EXPECT_FALSE(name.IsInFileTree(refused));
}

TEST(FileName, TruncateToDirectory) {
  VFileName name("C:\\a\\b\\c\\f.txt");
  VFileName other("C:\\a\\x.y");
  // The other name's directory is C:\\a, so the first level below it, b, becomes the new end of
  // the name, and c and f.txt are dropped.
  EXPECT_EQ(1, name.TruncateToDirectory(other, true));
  EXPECT_EQ("C:\\a\\b", name.GetPath());

  VFileName dotted("C:\\a\\b.d\\c\\f.txt");
  // Success is not always 1: this cut to a level with an extension returns 3. Callers should test
  // for a positive value.
  EXPECT_EQ(3, dotted.TruncateToDirectory(other, false));
  EXPECT_EQ("C:\\a\\b.d", dotted.GetPath());

  VFileName slash("/a/b/c/f.txt", 2);
  VFileName slashOther("/a/x.y", 2);
  EXPECT_EQ(1, slash.TruncateToDirectory(slashOther, true));
  EXPECT_EQ("/a/b", slash.GetPath());

  VFileName packedName(packed("C:\\a\\b.d\\c\\f.txt"), NAM_PACKED);
  VFileName packedOther(packed("C:\\a\\x.y"), NAM_PACKED);
  EXPECT_GT(packedName.TruncateToDirectory(packedOther, true), 0);
  // Stops the test when the conversion fails, since the text could not be compared with a Win32
  // name then.
  ASSERT_TRUE(packedName.Convert(8));
  EXPECT_EQ("C:\\a\\b.d", packedName.GetPath());

  // Not below the other directory: refused, also when the caller did not ask.
  VFileName beside("C:\\z\\b\\f.txt");
  EXPECT_EQ(-1, beside.TruncateToDirectory(other, true));
  VFileName level("C:\\a\\f.txt");
  // The name lies in the same directory as x.y and not below it, so there is no level to cut back
  // to. The refusal leaves the text untouched.
  EXPECT_EQ(-1, level.TruncateToDirectory(other, false));
  EXPECT_EQ("C:\\a\\f.txt", level.GetPath());
}

TEST(FileName, AdjustPath) {
  struct AdjustCase {
    const char* base;
    const char* relative;
    bool isDirectory;
    const char* expected;
  };
  // The base's file name is dropped first, then the relative path is applied from its directory:
  // "..\\c\\g.txt" takes off b and adds c. A leading backslash replaces the directories but keeps
  // the device, and a path with its own device replaces everything. With isDirectory set, "sub"
  // becomes a level and the result ends with a separator.
  const AdjustCase cases[] = {
      {"C:\\a\\b\\f.txt", "..\\c\\g.txt", false, "C:\\a\\c\\g.txt"},
      {"C:\\a\\b\\f.txt", "D:\\x\\h.txt", false, "D:\\x\\h.txt"},
      {"C:\\a\\b\\f.txt", "\\x\\h.txt", false, "C:\\x\\h.txt"},
      {"C:\\a\\b\\f.txt", "c\\g.txt", false, "C:\\a\\b\\c\\g.txt"},
      {"C:\\a\\b\\f.txt", ".\\c\\g.txt", false, "C:\\a\\b\\c\\g.txt"},
      {"C:\\a\\b\\f.txt", "sub", true, "C:\\a\\b\\sub\\"},
      {"C:\\a\\b\\f.txt", "\\\\srv\\share\\x\\h.txt", false, "\\\\srv\\share\\x\\h.txt"},
      // Names from outside never climb above the device.
      {"C:\\a\\f.txt", "..\\..\\..\\etc\\passwd", false, "C:\\etc\\passwd"},
      {"\\\\srv\\share\\a\\f.txt", "..\\..\\..\\x\\g", false, "\\\\srv\\share\\x\\g"},
  };
  for (const AdjustCase& c : cases) {
    VFileName name(c.base);
    EXPECT_GT(name.AdjustPath(c.relative, c.isDirectory), 0) << c.base << " " << c.relative;
    EXPECT_EQ(c.expected, name.GetPath()) << c.base << " " << c.relative;
  }
  VFileName refused(tooManyComponents());
  EXPECT_LE(refused.AdjustPath("x\\y.txt", false), 0);
}

TEST(FileName, Matches) {
  struct MatchCase {
    const char* name;
    const char* pattern;
    int flags;
    bool expected;
  };
  // A pattern restricts only the sections it contains, so "*.txt" matches in any directory on any
  // drive. "rep*" and "*" match report.txt although they carry no extension, while the literal
  // "report" does not. The "." level covers x\\y in one row and the single x in another.
  const MatchCase cases[] = {
      {"D:\\x\\report.txt", "*.txt", 0, true},
      {"D:\\x\\report.txt", "*.*", 0, true},
      {"D:\\x\\report.txt", "rep*", 0, true},
      {"D:\\x\\report.txt", "*", 0, true},
      {"D:\\x\\report.txt", "D:\\y\\*.txt", 0, false},
      {"D:\\x\\report.txt", "D:\\x\\*.txt", 0, true},
      {"D:\\x\\report.txt", "d:\\X\\REPORT.TXT", 0, true},
      {"D:\\x\\report.txt", "C:\\x\\*.txt", 0, false},
      {"D:\\x\\report.txt", "C:\\x\\*.txt", NAM_SKIP_VOLUME, true},
      {"D:\\x\\report.txt", "D:\\y\\*.txt", NAM_SKIP_DIRS, true},
      {"D:\\x\\report.txt", "D:\\x\\*.doc", NAM_SKIP_FILE, true},
      {"D:\\x\\report.txt", "D:\\.\\*.txt", 0, true},
      {"D:\\x\\y\\z\\report.txt", "D:\\.\\z\\*.txt", 0, true},
      {"D:\\x\\report.txt", "report", 0, false},  // names with an extension need one in the pattern
      {"D:\\x\\report", "report", 0, true},
      {"D:\\x\\report.txt", "r?port.t?t", 0, true},
      {"D:\\x\\report.txt", "*.doc", 0, false},
      {"D:\\x\\", "D:\\x\\", 0, true},  // no file name in the pattern: only names without one
      {"D:\\x\\f.txt", "D:\\x\\", 0, false},
      {"/x/Report.txt", "*.txt", 0, true},
      {"/x/Report.txt", "report.txt", 0, false},  // slash names keep letter case
  };
  for (const MatchCase& c : cases) {
    // Name and pattern get the same name space, chosen by the leading slash of the name, because
    // the slash rows depend on case-sensitive matching.
    const int space = c.name[0] == '/' ? 2 : 8;
    VFileName name(c.name, space);
    EXPECT_EQ(c.expected, name.Matches(VFileName(c.pattern, space), c.flags)) << c.name << " ~ " << c.pattern;
  }
  // A pattern of another name space is read in the name's.
  VFileName name("D:\\x\\report.txt");
  EXPECT_TRUE(name.Matches(VFileName("D:\\x\\*.txt", 0)));
  VFileName refused(tooManyComponents());
  EXPECT_FALSE(refused.Matches(VFileName("*")));
}

TEST(FileName, PartMatchesTable) {
  struct WildCase {
    const char* pattern;
    const char* text;
    bool fold;
    bool expected;
  };
  // '*' may stand for nothing but '?' needs a character: "a*?" matches "ab" and fails on "a". In
  // "a*b*c" against "axxbyyc" the stars take xx and yy; without the final c the text has nothing
  // left for the last letter. An empty pattern matches only an empty text.
  const WildCase cases[] = {
      {"*a", "baa", false, true},
      {"*a", "bab", false, false},
      {"a*?", "ab", false, true},
      {"a*?", "Abcd", true, true},
      {"a*?", "a", false, false},
      {"a*?", "Abcd", false, false},
      {"*", "", false, true},
      {"", "", false, true},
      {"", "x", false, false},
      {"a*b*c", "axxbyyc", false, true},
      {"a*b*c", "axxbyy", false, false},
      {"?", "", false, false},
      {"a?c", "abc", false, true},
      {"abc", "ABC", true, true},
      {"*b*", "abc", false, true},
      {"*bc", "bc", false, true},
      {"*bc", "c", false, false},
      {"**x", "ax", false, true},
      {"a*", "a", false, true},
  };
  for (const WildCase& c : cases)
    EXPECT_EQ(c.expected, nam_partmatches(c.pattern, c.text, c.fold)) << c.pattern << " ~ " << c.text;
  EXPECT_FALSE(nam_partmatches(nullptr, "x", true));
  EXPECT_FALSE(nam_partmatches("x", nullptr, true));
}

TEST(FileName, CompareIfSpecificAs) {
  struct SpecificCase {
    const char* a;
    const char* b;
    int expected;
  };
  // A literal beats '?', which beats '*'. Deeper directories count as more specific, while a "."
  // level or a wildcard in the device makes a pattern less so. The mirrored rows check that
  // swapping the names flips the sign.
  const SpecificCase cases[] = {
      {"a.txt", "a?.txt", 1},
      {"a?.txt", "a*.txt", 1},
      {"a*.txt", "a?.txt", -1},
      {"a.txt", "a.txt", 0},
      {"ab*.txt", "a*.txt", 1},  // the first wildcard comes later
      {"a*.txt", "a*.tx", 1},    // equal classes: the longer name
      {"C:\\x\\y\\a.txt", "C:\\x\\a.txt", 1},
      {"C:\\x\\a.txt", "C:\\x\\y\\a.txt", -1},
      {"C:\\.\\a.txt", "C:\\x\\a.txt", -1},
      {"C:\\x\\a.txt", "C:\\.\\a.txt", 1},
      {"*:\\x\\a.txt", "C:\\x\\a.txt", -1},
      {"C:\\x\\a.txt", "*:\\x\\a.txt", 1},
  };
  for (const SpecificCase& c : cases) {
    VFileName a(c.a);
    VFileName b(c.b);
    EXPECT_EQ(c.expected, a.CompareIfSpecificAs(b)) << c.a << " vs " << c.b;
  }
}

TEST(FileName, Abbreviate) {
  VFileName name("C:\\very\\long\\path\\name.txt");
  ASSERT_EQ(26, name.GetLength());
  // Three of the 20 characters go to the dots. The remaining 17 are split into 8 from the front,
  // "C:\\very\\", and 9 from the end, "\\name.txt", so the tail gets the odd one.
  EXPECT_EQ("C:\\very\\...\\name.txt", name.Abbreviate(20, false));
  EXPECT_EQ(20u, name.Abbreviate(20, false).size());
  // A limit equal to the length leaves the text whole; shortening starts only beyond it.
  EXPECT_EQ("C:\\very\\long\\path\\name.txt", name.Abbreviate(26, false));
  EXPECT_EQ("C:\\very\\long\\path\\name.txt    ", name.Abbreviate(30, true));
  // A limit of 0 means 512, so with padding the 4 characters are followed by 508 blanks.
  const std::string padded = VFileName("C:\\x").Abbreviate(0, true);
  EXPECT_EQ(512u, padded.size());
  EXPECT_EQ("C:\\x", padded.substr(0, 4));
  EXPECT_EQ(std::string::npos, padded.find_first_not_of(' ', 4));
  EXPECT_EQ("C:\\...txt", name.Abbreviate(9, false));
  EXPECT_EQ("C:\\ver...me.txt", name.Format(8, 15, false));
  // The result has the separators of the target name space, and the limit applies to that form: 17
  // less the dots leaves 7 characters from each end.
  EXPECT_EQ("/very/l...ame.txt", VFileName("\\very\\long\\path\\name.txt").Format(2, 17, false));
}

}  // namespace
