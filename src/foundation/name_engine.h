#pragma once
// The name engine: splits path names of every name space into four parts
// (server, volume, directories, file), rebuilds them in any name space,
// reads and replaces single parts by part code, matches names against
// patterns and puts names in a total order.
//
// Name spaces: -1 means 8; 0, 1, 4 and 7 are backslash names, 2 slash names,
// 8 Win32 names (drive letters, UNC shares), 119 packed names (two header
// bytes, then length-prefixed components). Others cannot be parsed or built.
//
// Plain functions: they report through their results and raise nothing of
// their own, except std::out_of_range from the 16-bit offset check for names
// of 65536 bytes or more.

#include <cstdint>
#include <string>
#include <vector>

// One component: offset and length into the text the name was parsed from.
struct nam_comp {
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
};

// One part: its component count and components.
struct nam_part {
  std::int32_t count = 0;
  std::vector<nam_comp> comps;
};

// A parsed name: exactly four parts, valid only together with its text.
using nam_descriptor = std::vector<nam_part>;

enum : int { NAM_SERVER = 0, NAM_VOLUME = 1, NAM_DIRS = 2, NAM_FILE = 3, NAM_PARTS = 4 };

// Part codes of nam_getpart, nam_setpart, nam_removepart and nam_fmt*.
enum : int {
  NAM_CODE_VOLUME = 6,      // the first volume component
  NAM_CODE_LASTDIR = 7,     // the last directory level (set: a new level after it)
  NAM_CODE_NAME = 8,        // file name
  NAM_CODE_EXTENSION = 9,
  NAM_CODE_VERSION = 10,
  NAM_CODE_SERVERPART = 11,
  NAM_CODE_VOLUMEPART = 12,
  NAM_CODE_DIRPART = 13,
  NAM_CODE_FILEPART = 14,
  NAM_CODE_LASTCOMP = 15,   // the last component of the last non-empty part
};

// Flags of nam_match / nam_fmtmatch (2, 4, 8, 0x10) and nam_compare /
// nam_fmtcomp (2, 0x10, 0x20).
enum : int {
  NAM_SKIP_VOLUME = 0x02,
  NAM_SKIP_DIRS = 0x04,
  NAM_SKIP_FILE = 0x08,
  NAM_SKIP_VERSION = 0x10,
  NAM_TREE_ORDER = 0x20,
};

constexpr int NAM_PACKED = 119;
// A text name may hold at most this many separators.
constexpr int NAM_MAXSEP = 300;

// 1, or 0 when the name space is unsupported or the text cannot be scanned
// (more than NAM_MAXSEP separators: logged); `parsed` is then unchanged.
int nam_parse(nam_descriptor& parsed, const char* name, int nameSpace);

// The text of `parsed` in `nameSpace`: its length, or -1 for an unsupported
// name space (and for a packed name whose counts or component lengths the
// packed form cannot hold).
int nam_build(std::string& out, int nameSpace, const nam_descriptor& parsed, const char* text);
int nam_convert(std::string& out, int nameSpace, const char* text, const nam_descriptor& parsed);

// The text of a part: its length (0 when absent), -1 for a code outside 1..14.
int nam_getpart(std::string& out, int code, const char* text, const nam_descriptor& parsed, int nameSpace);
// Replace a part and rebuild `name` (and re-parse it into `parsed`): 1 when
// the name was changed and rebuilt to a non-empty text, else 0.
int nam_setpart(std::string& name, nam_descriptor& parsed, int code, const char* part, int nameSpace);
// Remove a part (only the last component of its part) and rebuild: 1 when
// the name was rebuilt to a non-empty text, else 0.
int nam_removepart(std::string& name, nam_descriptor& parsed, int code, int nameSpace);

// Component comparisons: 0 when equal (partcompare: when the pattern
// component matches), else -1 or 1. Letters fold unless either name space is 2.
int nam_partcompare(const char* pattern, int patternLength, int patternSpace, const char* name, int nameLength,
                    int nameSpace);
int nam_plaincompare(const char* a, int aLength, int aSpace, const char* b, int bLength, int bSpace);

// Part comparisons, pattern first: 0 when the name's part matches.
int nam_levelscompare(const nam_part& pattern, const char* patternText, int patternSpace, const nam_part& name,
                      const char* nameText, int nameSpace);
int nam_levelsmatch(const nam_part& pattern, const char* patternText, int patternSpace, const nam_part& name,
                    const char* nameText, int nameSpace);
int nam_filecompare(const nam_part& pattern, const char* patternText, int patternSpace, const nam_part& name,
                    const char* nameText, int nameSpace);

// 1 when the name matches the pattern, else 0.
int nam_match(int nameSpace, int patternSpace, const nam_descriptor& name, const char* patternText,
              const nam_descriptor& pattern, const char* nameText, int flags);
// Total order of names (a plays the pattern's role): negative, 0 or positive.
int nam_compare(const char* a, const nam_descriptor& parsedA, int spaceA, const char* b,
                const nam_descriptor& parsedB, int spaceB, int flags);

// The same on texts, parsed here.
int nam_fmtmatch(const char* pattern, int patternSpace, const char* name, int nameSpace, int flags);
// Unparsable texts sort after every parsable one, among themselves bytewise.
int nam_fmtcomp(const char* a, int spaceA, const char* b, int spaceB, int flags);
int nam_fmtextr(std::string& out, int code, const char* name, int nameSpace);
int nam_fmtincl(std::string& name, int code, const char* part, int nameSpace);
int nam_fmtremv(std::string& name, int code, const char* unused, int nameSpace);

// The name shortened to `maxLength` (512 when not positive) by an ellipsis in
// the middle, blank-padded to `maxLength` with `pad`. The buffer must hold
// max(maxLength, 512 when not positive) + 1 bytes.
int nam_abbreviate(char* out, const char* name, int maxLength, bool pad);
std::string nam_abbreviate(const std::string& name, int maxLength, bool pad);

// Scanning steps of slash names. `separators` holds NAM_MAXSEP entries,
// `starts` NAM_MAXSEP + 1, `ends` 4 (server, volume, directories, file).
// nam_nfs2sep and nam_nfs2nam give -1 when the name has too many separators.
int nam_nfs2sep(std::uint16_t* separators, const char* name);
int nam_nfs2nam(std::uint16_t* starts, const char* name);
int nam_nfs2end(std::uint16_t* ends, const char* name);
