/*
 * Checks parsing, building, part edits, slash-name scanning and abbreviation against tables of
 * texts with their expected results. A parsed descriptor holds only offsets and lengths, so the
 * helpers cut it into plain strings, or build it back into a text, before anything is compared. A
 * descriptor goes with the text it was parsed from, and one test breaks that pairing on purpose.
 * The tests share no state, and the comparisons inside the table loops do not stop a test, so one
 * bad row does not hide the next.
 */
#include "foundation/name_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Parts = std::array<std::vector<std::string>, NAM_PARTS>;

// Cuts every component out of `text`, so that expectations can be written as strings instead of
// offsets. On the way it checks two rules of a fresh descriptor: `count` equals the number of
// stored components, and no component reaches past the end of the text.
Parts partsOf(const std::string& text, const nam_descriptor& parsed) {
  Parts parts;
  for (int p = 0; p < NAM_PARTS; ++p) {
    EXPECT_EQ(parsed[p].count, static_cast<int>(parsed[p].comps.size()));
    for (const nam_comp& comp : parsed[p].comps) {
      EXPECT_LE(comp.offset + comp.length, text.size());
      parts[p].push_back(text.substr(comp.offset, comp.length));
    }
  }
  return parts;
}

// The engine receives a C string, so a text would end at its first zero byte. The packed texts
// used here contain none, which is why they can go through this helper too.
Parts parse(const std::string& text, int nameSpace) {
  nam_descriptor parsed;
  EXPECT_EQ(1, nam_parse(parsed, text.c_str(), nameSpace)) << text;
  return partsOf(text, parsed);
}

// Parses in `from` and builds in `to`; with both equal it gives the engine's normal form of a
// name. The returned length must match the text, so a refused build (-1) fails here as well.
std::string rebuilt(const std::string& text, int from, int to) {
  nam_descriptor parsed;
  EXPECT_EQ(1, nam_parse(parsed, text.c_str(), from)) << text;
  std::string out;
  const int length = nam_build(out, to, parsed, text.c_str());
  EXPECT_EQ(length, static_cast<int>(out.size()));
  return out;
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// `parts` lists server, volume, directories and file in that order. Name and extension are
// separate components of the file part.
struct ParseCase {
  const char* text;
  int nameSpace;
  Parts parts;
};

TEST(NameEngineParse, SplitsTheFourParts) {
  // Dots depend on the name space: "a." keeps its dot in 0 and loses it in 8. In 8 a leading dot
  // starts no extension, and "x.tar.gz" splits at its last dot only. Every colon of "A:B:C:" ends
  // one volume component.
  const ParseCase cases[] = {
      {"SRV::VOL:\\DIR\\F.TXT", 0, {{{"SRV"}, {"VOL"}, {"DIR"}, {"F", "TXT"}}}},
      {"TREE\"A B\"::V:", 1, {{{"TREE", "A", "B"}, {"V"}, {}, {}}}},
      {"A:B:C:\\X", 4, {{{}, {"A", "B", "C"}, {}, {"X"}}}},
      {"a\"b:c", 7, {{{}, {"a\"b"}, {}, {"c"}}}},  // a quote without `"::` after it is text
      {"\\DIR\\\\F", 0, {{{}, {}, {"DIR"}, {"F"}}}},  // empty pieces give nothing
      {"a.", 0, {{{}, {}, {}, {"a."}}}},
      {"a.", 8, {{{}, {}, {}, {"a"}}}},
      {".profile", 8, {{{}, {}, {}, {".profile"}}}},
      {"x.tar.gz", 8, {{{}, {}, {}, {"x.tar", "gz"}}}},
      {"C:\\data\\sub\\report.txt", -1, {{{}, {"C"}, {"data", "sub"}, {"report", "txt"}}}},
      {"\\\\srv\\share\\d\\f", 8, {{{}, {"\\\\srv\\share"}, {"d"}, {"f"}}}},
      {"\\\\srv\\share", 8, {{{}, {"\\\\srv\\share"}, {}, {}}}},
      {"SRV::\\\\srv\\share\\f", 8, {{{"SRV"}, {"\\\\srv\\share"}, {}, {"f"}}}},
      {"C:\\\\s\\h", 8, {{{}, {"C"}, {"s"}, {"h"}}}},  // a share only where a volume begins
      {"\\\\srv\\share\\d", 0, {{{}, {}, {"srv", "share"}, {"d"}}}},
      {"/usr/lib/x.so", 2, {{{}, {}, {"usr", "lib"}, {"x", "so"}}}},
      {"/a:b/c", 2, {{{}, {}, {"a:b"}, {"c"}}}},  // a rooted slash name has no prefix
      {"SRV::/a/f", 2, {{{"SRV"}, {}, {"a"}, {"f"}}}},
      {"a\\b/c", 2, {{{}, {}, {"a\\b"}, {"c"}}}},  // each syntax has its own separator
      {"a/b\\c", 0, {{{}, {}, {"a/b"}, {"c"}}}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(c.parts, parse(c.text, c.nameSpace)) << c.text << " in " << c.nameSpace;
  }
}

TEST(NameEngineParse, UnsupportedNameSpacesAndEmptyText) {
  for (int nameSpace : {3, 5, 6, 9, 118, 120}) {
    nam_descriptor parsed(NAM_PARTS);
    // A marker that no parse of this text would leave behind: if the refused call touched the
    // descriptor, the 7 would be gone.
    parsed[NAM_FILE].count = 7;
    EXPECT_EQ(0, nam_parse(parsed, "C:\\x", nameSpace));
    EXPECT_EQ(7, parsed[NAM_FILE].count);  // left as it was
    std::string out = "kept";
    EXPECT_EQ(-1, nam_build(out, nameSpace, nam_descriptor(NAM_PARTS), ""));
    EXPECT_EQ(-1, nam_fmtextr(out, 8, "C:\\x", nameSpace));
  }
  // An empty text and a null pointer are valid names with nothing in them, so the result is 1, not
  // a failure.
  EXPECT_EQ((Parts{}), parse("", 8));
  nam_descriptor parsed;
  EXPECT_EQ(1, nam_parse(parsed, nullptr, 0));
}

TEST(NameEngineParse, SeparatorLimit) {
  // Each of the 300 backslashes closes one level, giving 300 directories and the file f. One more
  // pair below crosses NAM_MAXSEP.
  const std::string allowed = repeat("a\\", 300) + "f";
  nam_descriptor parsed;
  ASSERT_EQ(1, nam_parse(parsed, allowed.c_str(), 8));
  EXPECT_EQ(300, parsed[NAM_DIRS].count);

  const std::string refused = repeat("a\\", 301) + "f";
  // Created with its four parts, because the refused parse fills in nothing and the check below
  // still indexes NAM_DIRS.
  nam_descriptor untouched(NAM_PARTS);
  // The log line goes to standard output, so capturing has to start before the call that is
  // refused.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, nam_parse(untouched, refused.c_str(), 8));
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, logged.find("FNAM-F-0068 error parsing file")) << logged;
  EXPECT_EQ(0, untouched[NAM_DIRS].count);

  std::string out;
  // On an unparsable text the extracting and editing calls return -1 and leave the name alone,
  // while matching has no error value and answers 0, even for a pattern of wildcards.
  EXPECT_EQ(-1, nam_fmtextr(out, 8, refused.c_str(), 8));
  std::string name = refused;
  EXPECT_EQ(-1, nam_fmtincl(name, 8, "x", 8));
  EXPECT_EQ(-1, nam_fmtremv(name, 8, nullptr, 8));
  EXPECT_EQ(refused, name);
  EXPECT_EQ(0, nam_fmtmatch("*.*", 8, refused.c_str(), 8, 0));
}

TEST(NameEngineParse, SixteenBitOffsets) {
  // 3 + 65532 = 65535 bytes, the largest length that 16 bits can hold. The text of 65536 below is
  // one too long.
  const std::string longest = "C:\\" + std::string(65532, 'x');
  nam_descriptor parsed;
  EXPECT_EQ(1, nam_parse(parsed, longest.c_str(), 8));
  EXPECT_EQ(65532, parsed[NAM_FILE].comps[0].length);
  for (int nameSpace : {8, NAM_PACKED}) {
    const std::string tooLong(65536, 'x');
    try {
      nam_parse(parsed, tooLong.c_str(), nameSpace);
      FAIL() << "no overflow in " << nameSpace;
    } catch (const std::out_of_range& e) {
      // Only the start of the message is compared, so whatever follows "at" may vary.
      EXPECT_EQ(0u, std::string(e.what()).find("Overflow when casting a value at ")) << e.what();
    }
  }
}

struct RoundTrip {
  int nameSpace;
  const char* text;
  const char* built;  // null: the text itself
};

TEST(NameEngineBuild, RoundTripsPerNameSpace) {
  // In slash names the leading slash comes with the directories: "a/b" gains one, "/f" loses its
  // own, and an empty name becomes a lone slash. A trailing separator survives because it marks
  // directories without a file.
  const RoundTrip cases[] = {
      {0, "SRV::VOL:\\DIR\\F.TXT", nullptr},
      {1, "TREE\"A B\"::V:\\x\\y.z", nullptr},
      {4, "VOL:\\a\\b\\", nullptr},
      {7, "f.txt", nullptr},
      {0, "DIR\\F", nullptr},
      {0, "VOL:\\", nullptr},
      {0, "\\DIR\\F", "DIR\\F"},  // no volume: a relative text
      {0, "VOL:f", "VOL:\\f"},
      {0, "a.", nullptr},
      {2, "/a/b/f.txt", nullptr},
      {2, "SRV::/a/f", nullptr},
      {2, "/", nullptr},
      {2, "a/b", "/a/b"},
      {2, "/a/b/", nullptr},
      {2, "/f", "f"},
      {2, "", "/"},
      {8, "C:\\a\\b.txt", nullptr},
      {8, "\\\\srv\\share\\d\\f", nullptr},
      {8, "\\\\srv\\share\\", nullptr},
      {8, "SRV::C:\\f", nullptr},
      {8, "S::VOL:\\f", nullptr},  // a one-letter server keeps the volume's colon
      {8, "C:\\", nullptr},
      {8, "C:", "C:\\"},
      {8, "a.", "a"},
      {8, ".profile", nullptr},
      {-1, "x\\y", nullptr},
  };
  for (const RoundTrip& c : cases) {
    const std::string expected = c.built ? c.built : c.text;
    EXPECT_EQ(expected, rebuilt(c.text, c.nameSpace, c.nameSpace)) << c.text << " in " << c.nameSpace;
    // The normal form must be a fixed point: "VOL:f" becomes "VOL:\f", and building that again
    // must change nothing.
    EXPECT_EQ(expected, rebuilt(expected, c.nameSpace, c.nameSpace)) << "not stable: " << expected;
  }
}

TEST(NameEngineBuild, ConvertsBetweenNameSpaces) {
  EXPECT_EQ("SRV::VOL/DIR/F.TXT", rebuilt("SRV::VOL:\\DIR\\F.TXT", 0, 2));
  EXPECT_EQ("SRV::VOL:\\DIR\\F.TXT", rebuilt("SRV::VOL:\\DIR\\F.TXT", 0, 8));
  EXPECT_EQ("C/f.txt", rebuilt("C:\\f.txt", 8, 2));  // the volume does not run into the file name
  EXPECT_EQ("usr\\lib\\x.so", rebuilt("/usr/lib/x.so", 2, 0));
  EXPECT_EQ("ABC:\\X", rebuilt("A:B:C:\\X", 0, 0));  // volume components are joined
  // In Win32 form this longer volume gets no colon, whereas VOL behind a server above keeps its
  // colon.
  EXPECT_EQ("ABC\\X", rebuilt("A:B:C:\\X", 0, 8));
  nam_descriptor parsed;
  const char* text = "C:\\a\\f.txt";
  ASSERT_EQ(1, nam_parse(parsed, text, 8));
  std::string out;
  // The text comes before the descriptor here, the reverse of nam_build. The result is the length,
  // ten characters.
  EXPECT_EQ(10, nam_convert(out, 0, text, parsed));
  EXPECT_EQ("C:\\a\\f.txt", out);
}

TEST(NameEngineBuild, PackedNames) {
  std::string packed = rebuilt("S::V:\\D1\\D2\\F.E", 0, NAM_PACKED);
  // Two header bytes plus six components, each behind its length byte: 2 + 2 + 2 + 3 + 3 + 2 + 2 =
  // 16. The literal is split before D, F and E because these are hex digits and would otherwise be
  // read as part of the escape.
  const std::string expected("\x96\x82\x01S\x01V\x02" "D1\x02" "D2\x01" "F\x01" "E", 16);
  EXPECT_EQ(expected, packed);
  EXPECT_EQ((Parts{{{"S"}, {"V"}, {"D1", "D2"}, {"F", "E"}}}), parse(packed, NAM_PACKED));
  EXPECT_EQ("S::V:\\D1\\D2\\F.E", rebuilt(packed, NAM_PACKED, 0));
  EXPECT_EQ(packed, rebuilt(packed, NAM_PACKED, NAM_PACKED));

  // A version travels only in packed names.
  const std::string versioned("\x83\x80\x01" "F\x01" "E\x01" "7", 8);
  // The version is the third component of the file part, after name and extension.
  EXPECT_EQ((Parts{{{}, {}, {}, {"F", "E", "7"}}}), parse(versioned, NAM_PACKED));
  EXPECT_EQ(versioned, rebuilt(versioned, NAM_PACKED, NAM_PACKED));
  EXPECT_EQ("F.E", rebuilt(versioned, NAM_PACKED, 8));

  // Two header bytes without components, or a single header byte, still parse successfully and
  // give four empty parts.
  EXPECT_EQ((Parts{}), parse(std::string("\x80\x80", 2), NAM_PACKED));
  EXPECT_EQ((Parts{}), parse("\x96", NAM_PACKED));
  EXPECT_EQ(std::string("\x80\x80", 2), rebuilt("\x80\x80", NAM_PACKED, NAM_PACKED));
}

TEST(NameEngineBuild, PackedNamesCutAtTheEndOfTheText) {
  // Counts and lengths that promise more than the text holds.
  EXPECT_EQ((Parts{{{"S"}, {"V"}, {}, {}}}), parse("\x96\x82\x01S\x05V", NAM_PACKED));
  // With no bytes left after its length byte, the volume component is dropped rather than kept as
  // an empty one.
  EXPECT_EQ((Parts{{{"S"}, {}, {}, {}}}), parse("\x96\x82\x01S\x05", NAM_PACKED));
  // The length byte announces 127 bytes but two remain, so the component is cut to "AB".
  EXPECT_EQ((Parts{{{"AB"}, {}, {}, {}}}), parse("\xF0\xFF\x7F" "AB", NAM_PACKED));
}

TEST(NameEngineBuild, PackedBuildRefusesWhatItCannotHold) {
  std::string out = "kept";
  // The lambda parses the same literal that is passed as the text, since the descriptor's offsets
  // mean nothing without it.
  EXPECT_EQ(-1, nam_build(out, NAM_PACKED, [] {
              nam_descriptor d;
              nam_parse(d, "A\"B C D E F G H\"::x", 0);  // eight server components
              return d;
            }(), "A\"B C D E F G H\"::x"));
  // 128 directory levels are too many for the packed form, although the backslash parser accepts
  // them.
  const std::string deep = repeat("d\\", 128) + "f";
  nam_descriptor parsed;
  ASSERT_EQ(1, nam_parse(parsed, deep.c_str(), 0));
  EXPECT_EQ(-1, nam_build(out, NAM_PACKED, parsed, deep.c_str()));
  // A component's length is stored in one byte, so 255 is the most it can be and 256 is refused.
  const std::string wide = "C:\\" + std::string(256, 'w');
  ASSERT_EQ(1, nam_parse(parsed, wide.c_str(), 8));
  EXPECT_EQ(-1, nam_build(out, NAM_PACKED, parsed, wide.c_str()));
  // Three refused builds in a row must have left the output as it was.
  EXPECT_EQ("kept", out);
}

TEST(NameEngineBuild, StaleDescriptorsReadInsideTheirText) {
  nam_descriptor parsed;
  const std::string longer = "C:\\directory\\file.txt";
  ASSERT_EQ(1, nam_parse(parsed, longer.c_str(), 8));
  // The file part really holds two components, "file" at offset 13 and "txt" at 18. Against the
  // four-byte text below both read as empty, leaving just the dot between them, and "directory" at
  // offset 3 is cut to "d".
  parsed[NAM_FILE].count = 5;  // more than it holds
  std::string out;
  nam_build(out, 8, parsed, "C:\\d");
  EXPECT_EQ("C:\\d\\.", out);  // components past the text read as empty
  EXPECT_EQ(1, nam_getpart(out, 13, "C:\\d", parsed, 8));
  // A descriptor with fewer than four parts counts the absent ones as empty, so the build gives an
  // empty text and 0.
  nam_descriptor shortOne(2);
  EXPECT_EQ(0, nam_build(out, 0, shortOne, "x"));
}

struct PartCase {
  int code;
  const char* expected;  // null: -1
};

TEST(NameEngineParts, GetPartTable) {
  const char* text = "SRV::VOL:\\DIR\\SUB\\F.TXT";
  nam_descriptor parsed;
  ASSERT_EQ(1, nam_parse(parsed, text, 0));
  // Codes 2 and 5 are valid but absent here, so they give an empty text, unlike codes outside the
  // range. Code 15 works for setting and removing but not for reading.
  const PartCase cases[] = {{0, nullptr},  {1, "SRV"},    {2, ""},       {5, ""},          {6, "VOL"},
                            {7, "SUB"},    {8, "F"},      {9, "TXT"},    {10, ""},         {11, "SRV"},
                            {12, "VOL"},   {13, "DIR\\SUB"}, {14, "F.TXT"}, {15, nullptr}, {-3, nullptr}};
  for (const PartCase& c : cases) {
    // Filled beforehand, so that a call which forgets to clear the output for an absent part is
    // noticed.
    std::string out = "junk";
    const int length = nam_getpart(out, c.code, text, parsed, 0);
    if (!c.expected) {
      EXPECT_EQ(-1, length) << c.code;
      continue;
    }
    EXPECT_EQ(c.expected, out) << c.code;
    EXPECT_EQ(static_cast<int>(out.size()), length);
  }
  std::string out;
  EXPECT_EQ(0, nam_fmtextr(out, 7, "C:\\f", 8));  // no levels: the empty directory part
  EXPECT_EQ(11, nam_fmtextr(out, 12, "\\\\srv\\share\\f", 8));
  EXPECT_EQ("\\\\srv\\share", out);
}

TEST(NameEngineParts, PackedWholeParts) {
  const std::string packed("\x96\x82\x01S\x01V\x02" "D1\x02" "D2\x01" "F\x01" "E", 16);
  nam_descriptor parsed;
  ASSERT_EQ(1, nam_parse(parsed, packed.c_str(), NAM_PACKED));
  std::string out;
  // A whole part comes back as a small packed name with its own two header bytes: 2 + 3 + 3 = 8
  // for the directories. A single component, as with code 7 below, is returned bare, without
  // header or length byte.
  EXPECT_EQ(8, nam_getpart(out, 13, packed.c_str(), parsed, NAM_PACKED));
  EXPECT_EQ(std::string("\x80\x82\x02" "D1\x02" "D2", 8), out);
  EXPECT_EQ(4, nam_getpart(out, 11, packed.c_str(), parsed, NAM_PACKED));
  EXPECT_EQ(std::string("\x90\x80\x01S", 4), out);
  EXPECT_EQ(6, nam_getpart(out, 14, packed.c_str(), parsed, NAM_PACKED));
  EXPECT_EQ(std::string("\x82\x80\x01" "F\x01" "E", 6), out);
  EXPECT_EQ(2, nam_getpart(out, 7, packed.c_str(), parsed, NAM_PACKED));
  EXPECT_EQ("D2", out);

  // A whole part taken from one packed name replaces the part of another.
  std::string name = packed;
  const std::string dirs("\x80\x81\x01X", 4);
  // Both old levels go and one takes their place: 16 - 6 + 2 = 12 bytes, and the header changes
  // with the count.
  EXPECT_EQ(1, nam_setpart(name, parsed, 13, dirs.c_str(), NAM_PACKED));
  EXPECT_EQ(std::string("\x96\x81\x01S\x01V\x01X\x01" "F\x01" "E", 12), name);
}

struct EditCase {
  const char* name;
  int nameSpace;
  int code;
  const char* part;  // null: remove
  int result;
  const char* after;
};

TEST(NameEngineParts, SetAndRemoveTable) {
  // Result 1 means rebuilt, not changed: removing code 8 from "a.txt" gives 1 with the same text.
  // Result 0 does not promise an untouched name either: removing the only component of "f" gives 0
  // and leaves it empty, while "/f" ends as "/" and gives 1. Setting code 15 on "C:\x\" appends a
  // level instead of replacing x.
  const EditCase cases[] = {
      {"VOL:\\A\\f", 0, 7, "NEW", 1, "VOL:\\A\\NEW\\f"},
      {"C:\\a\\f.txt", 8, 8, "g", 1, "C:\\a\\g.txt"},
      {"C:\\a\\f", 8, 9, "doc", 1, "C:\\a\\f.doc"},
      {"C:\\a\\f", 8, 10, "1", 0, "C:\\a\\f"},  // two past the last component
      {"C:\\a\\f", 8, 1, "SRV", 1, "SRV::C:\\a\\f"},
      {"SRV::C:\\f", 8, 2, "B", 1, "SRV\"B\"::C:\\f"},
      {"A:\\x", 0, 12, "VOL", 1, "VOL:\\x"},
      {"C:\\x\\y", 8, 12, "D:", 1, "D:\\x\\y"},
      {"C:\\x\\y", 8, 12, "\\\\srv\\share", 1, "\\\\srv\\share\\x\\y"},
      {"C:\\x\\f", 8, 13, "p\\q\\", 1, "C:\\p\\q\\f"},
      {"C:\\x\\f", 8, 13, "a.b", 1, "C:\\a.b\\f"},  // a dotted level stays one level
      {"C:\\x\\f.txt", 8, 14, "new.doc", 1, "C:\\x\\new.doc"},
      {"C:\\x\\", 8, 15, "z", 1, "C:\\x\\z\\"},
      {"C:\\x\\f", 8, 6, "E", 1, "E:\\x\\f"},
      {"C:\\x\\f", 8, 8, "", 0, "C:\\x\\f"},
      {"C:\\x\\f", 8, 16, "z", 0, "C:\\x\\f"},
      {"C:\\x\\f", 8, 0, "z", 0, "C:\\x\\f"},
      {"", 8, 15, "z", 0, ""},
      {"/a/f", 2, 7, "b", 1, "/a/b/f"},
      {"a.txt", 8, 8, nullptr, 1, "a.txt"},  // the file name is not the last component
      {"a.txt", 8, 9, nullptr, 1, "a"},
      {"a.txt", 8, 10, nullptr, 1, "a.txt"},  // just past the last: nothing removed
      {"C:\\x\\y\\f", 8, 7, nullptr, 1, "C:\\x\\f"},
      {"C:\\f", 8, 7, nullptr, 1, "C:\\f"},
      {"C:\\f", 8, 5, nullptr, 0, "C:\\f"},
      {"C:\\x\\f", 8, 13, nullptr, 1, "C:\\f"},
      {"C:\\x\\f", 8, 12, nullptr, 1, "x\\f"},
      {"C:\\x\\f", 8, 15, nullptr, 1, "C:\\x\\"},
      {"", 8, 15, nullptr, 0, ""},
      {"f", 8, 8, nullptr, 0, ""},  // rebuilt to nothing
      {"/f", 2, 8, nullptr, 1, "/"},
      {"C:\\f", 8, 16, nullptr, 0, "C:\\f"},
  };
  for (const EditCase& c : cases) {
    std::string name = c.name;
    nam_descriptor parsed;
    ASSERT_EQ(1, nam_parse(parsed, name.c_str(), c.nameSpace));
    const int result = c.part ? nam_setpart(name, parsed, c.code, c.part, c.nameSpace)
                              : nam_removepart(name, parsed, c.code, c.nameSpace);
    EXPECT_EQ(c.result, result) << c.name << " code " << c.code;
    EXPECT_EQ(c.after, name) << c.name << " code " << c.code;
    // The descriptor describes the new text.
    std::string whole;
    // Offsets from before the edit would cut wrong pieces: in "C:\x\y\f" the file sits at 7, but
    // after removing y the text has only six characters.
    nam_build(whole, c.nameSpace, parsed, name.c_str());
    if (result == 1) {
      EXPECT_EQ(name, whole) << c.name << " code " << c.code;
    }
  }
}

TEST(NameEngineParts, FormattedEdits) {
  // Each edit below works on the text left by the one before, so their order matters.
  std::string name = "C:\\logs\\vault.log";
  EXPECT_EQ(1, nam_fmtincl(name, 8, "00000012", 8));
  EXPECT_EQ("C:\\logs\\00000012.log", name);
  // nam_setpart refuses an empty part with 0; this call turns it into a removal.
  EXPECT_EQ(1, nam_fmtincl(name, 9, "", 8));  // an empty text removes
  EXPECT_EQ("C:\\logs\\00000012", name);
  EXPECT_EQ(1, nam_fmtremv(name, 7, "ignored", 8));
  EXPECT_EQ("C:\\00000012", name);
  // The name parses, so an unknown code gives 0; -1 is returned when the text cannot be parsed.
  EXPECT_EQ(0, nam_fmtincl(name, 99, "x", 8));
}

TEST(NameEngineScan, SlashNameSteps) {
  std::uint16_t separators[NAM_MAXSEP];
  std::uint16_t starts[NAM_MAXSEP + 1];
  std::uint16_t ends[NAM_PARTS];
  ASSERT_EQ(4, nam_nfs2sep(separators, "/a/b/f.txt"));
  // Slashes at 0, 2 and 4 and the extension dot at 6 all count as separators; each start below is
  // one past them.
  EXPECT_EQ((std::vector<std::uint16_t>{0, 2, 4, 6}), std::vector<std::uint16_t>(separators, separators + 4));
  ASSERT_EQ(4, nam_nfs2nam(starts, "/a/b/f.txt"));
  EXPECT_EQ((std::vector<std::uint16_t>{1, 3, 5, 7}), std::vector<std::uint16_t>(starts, starts + 4));
  ASSERT_EQ(4, nam_nfs2end(ends, "/a/b/f.txt"));
  EXPECT_EQ((std::vector<std::uint16_t>{0, 0, 4, 10}), std::vector<std::uint16_t>(ends, ends + 4));
  ASSERT_EQ(4, nam_nfs2end(ends, "S::V:/d/f"));
  // An end is the position of the part's last separator: 2 is the second colon after S, 4 the
  // colon after V, 7 the slash before f. The file ends at the text's length, 9. Absent parts gave
  // 0 above.
  EXPECT_EQ((std::vector<std::uint16_t>{2, 4, 7, 9}), std::vector<std::uint16_t>(ends, ends + 4));

  const std::string tooMany = repeat("/a", 301);
  EXPECT_EQ(-1, nam_nfs2sep(separators, tooMany.c_str()));
  EXPECT_EQ(-1, nam_nfs2nam(starts, tooMany.c_str()));
  const std::string most = repeat("/a", 300);
  // 300 separators fill the array exactly, and with a leading slash there are just as many starts.
  EXPECT_EQ(300, nam_nfs2sep(separators, most.c_str()));
  EXPECT_EQ(300, nam_nfs2nam(starts, most.c_str()));
}

TEST(NameEngineAbbreviate, ShortensInTheMiddle) {
  // Three of the 7 characters go to the dots, leaving two for each side. With 8 there are five
  // left, and the odd one goes to the tail.
  EXPECT_EQ("01...89", nam_abbreviate("0123456789", 7, false));
  EXPECT_EQ("01...789", nam_abbreviate("0123456789", 8, false));
  EXPECT_EQ("abc  ", nam_abbreviate("abc", 5, true));
  EXPECT_EQ("abc", nam_abbreviate("abc", 5, false));
  EXPECT_EQ(512u, nam_abbreviate(std::string(600, 'x'), 0, false).size());
  EXPECT_EQ("01", nam_abbreviate("0123", 2, false));  // no room for the ellipsis
  // Seven characters plus the terminating zero; the returned length leaves the zero out.
  char buffer[8];
  EXPECT_EQ(7, nam_abbreviate(buffer, "0123456789", 7, false));
  EXPECT_STREQ("01...89", buffer);
}

}  // namespace
