/*
 * Keeps a file name as text plus a name space and works on its parts through the nam_ functions,
 * which split it into server, volume, directory levels and file. The descriptor caches offsets
 * into the text: parse() fills it on first need, and each edit of path or nameSpace is followed by
 * changed(). Reading methods slice the text by those offsets, editing methods build a new text and
 * swap it in, and comparing methods hand the sections of both names to the engine. Static helpers
 * treat UNC and REST prefixes on plain strings without a parsed name.
 */
#include "foundation/file_name.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/win_types.h"

namespace {

constexpr int kModuleGeneral = 0;
constexpr int kModuleNames = 40;
constexpr unsigned kMsgInformation = 4096;
constexpr unsigned kMsgParseError = 4164;
constexpr unsigned kMsgInvalidOperation = 4352;
// Returned by Compare and CompareParts when either name cannot be parsed; callers must test for it
// before they read the sign of the result as an order.
constexpr int kCompareFailed = -999;
constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kLongUncPrefix = "\\\\?\\UNC\\";
constexpr std::string_view kRestPrefix = "cloud:";

// -1 asks for the default name space, 8. The constructors, Convert and Format all pass their
// argument through here, so a caller's -1 is neither stored nor compared with a real space.
int normalSpace(int nameSpace) { return nameSpace == -1 ? 8 : nameSpace; }

bool isPathSpace(int nameSpace) {
  switch (nameSpace) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 7:
    case 8:
    case NAM_PACKED:
      return true;
    default:
      return false;
  }
}

// Stops GetDrivePath and GetParentPath before they search the text for '\0', which is what
// GetPathSeparator gives for a space without path syntax.
void requirePathSpace(int nameSpace) {
  if (!isPathSpace(nameSpace)) throw std::invalid_argument("VFileName: the name space has no path syntax.");
}

// Folds ASCII letters only, whatever the locale. The unsigned byte makes values above 127 sort
// behind the letters instead of before them as negative chars.
unsigned char lower(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// Case-insensitive order of two texts, as _stricmp gives it.
int compareNoCase(const std::string& a, const std::string& b) {
  // Folding to lower case fixes where the characters between 'Z' and 'a' sort: '_' (95) comes
  // before 'b' (98), though it would follow 'B' (66). If one text is a prefix of the other, the
  // shorter comes first.
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char ca = lower(a[i]);
    const unsigned char cb = lower(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

// The REST test on narrow and UTF-16 texts: "cloud:" at the start or behind
// the long-path prefix, the whole text at least `minimum` characters long.
template <typename Char>
bool restText(const Char* text, std::size_t length, std::size_t minimum) {
  if (!text || length < minimum) return false;
  // Checks the length before it indexes, so a text that ends inside the prefix is just no match.
  // The prefix characters are cast to Char, which lets one ASCII literal serve both text widths.
  auto at = [&](std::size_t offset, std::string_view what) {
    if (offset + what.size() > length) return false;
    for (std::size_t i = 0; i < what.size(); ++i)
      if (text[offset + i] != static_cast<Char>(what[i])) return false;
    return true;
  };
  if (at(0, kRestPrefix)) return true;
  return at(0, kLongPrefix) && at(kLongPrefix.size(), kRestPrefix);
}

// A part of a descriptor cut to its first `count` components.
nam_part firstComponents(const nam_part& part, std::size_t count) {
  // Works on a copy and sets count again from comps, because readers use either one: Matches tests
  // count for some sections and comps.size() for others, so the two must agree.
  nam_part cut = part;
  if (cut.comps.size() > count) cut.comps.resize(count);
  cut.count = static_cast<std::int32_t>(cut.comps.size());
  return cut;
}

// Ranks how open a character is: 0 for a plain one, 1 for '?', 2 for '*'. A position past the end
// counts as plain, so texts of different length can be walked together.
int wildcardClass(const std::string& text, std::size_t i) {
  if (i >= text.size()) return 0;
  return text[i] == '*' ? 2 : (text[i] == '?' ? 1 : 0);
}

}  // namespace

// The descriptor stays empty until the first parse fills its parts: most
// names are only held and compared, and a set of many names should not pay
// for parts it never reads.
VFileName::VFileName() = default;

VFileName::VFileName(const char* name, int space, bool addSeparator)
    : path(name ? name : ""), nameSpace(normalSpace(space)) {
  if (addSeparator) fixAmbigPathPart();
}

VFileName::VFileName(const std::string& name, int space, bool addSeparator)
    : path(name), nameSpace(normalSpace(space)) {
  if (addSeparator) fixAmbigPathPart();
}

// Nothing in a string and a vector can fail while they are freed.
VFileName::~VFileName() = default;

VFileName& VFileName::operator=(const char* name) {
  SetName(name ? name : "");
  return *this;
}

VFileName& VFileName::operator=(const std::string& name) {
  SetName(name);
  return *this;
}

void VFileName::SetName(const char* name) {
  path = name ? name : "";
  changed();
}

void VFileName::SetName(const std::string& name) {
  path = name;
  changed();
}

void VFileName::Empty() {
  path.clear();
  changed();
}

// A packed name of one or two bytes counts as empty too, so this can be true while GetLength() is
// not zero.
bool VFileName::IsEmpty() const { return path.empty() || (nameSpace == NAM_PACKED && path.size() <= 2); }

int VFileName::GetLength() const { return CHECKED_CAST(int, path.size()); }

char VFileName::GetPathSeparator() const {
  if (nameSpace == 2) return '/';
  return isPathSpace(nameSpace) ? '\\' : '\0';
}

void VFileName::fixAmbigPathPart() {
  if (nameSpace == NAM_PACKED) return;
  const char separator = nameSpace == 2 ? '/' : '\\';
  // Adds a separator only when the last character is not one already, so repeated calls change
  // nothing more. With it, the last element reads as a directory level and not as a file; an empty
  // name becomes a lone separator. Packed names are left alone, as their text has no separators.
  if (path.empty() || path.back() != separator) path += separator;
  changed();
}

bool VFileName::parse() {
  // Only success is remembered. After a failure each further call parses again, and a name that is
  // too long is logged each time.
  if (descriptorized) return true;
  try {
    descriptorized = nam_parse(descriptor, path.c_str(), nameSpace) == 1;
  } catch (const std::out_of_range&) {
    // Offsets are 16-bit: a name of 65536 bytes or more cannot be parsed.
    log_show(nullptr, kModuleNames, kMsgParseError, nam_abbreviate(path, 0, false));
    descriptorized = false;
  }
  return descriptorized;
}

int VFileName::Descriptorize() {
  // Drops the cached state first, since parse() returns at once while descriptorized is set.
  changed();
  return parse() ? 1 : -1;
}

std::string_view VFileName::component(const nam_comp& comp) const {
  const std::string_view text(path);
  // The result is a view into path, so it must be copied before path is changed or swapped. The
  // offset is clamped because substr throws for a start behind the end; a length that runs over
  // the end is cut by substr itself.
  return text.substr(std::min<std::size_t>(comp.offset, text.size()), comp.length);
}

std::string VFileName::Dump() const {
  if (nameSpace != NAM_PACKED) return path;
  std::string out;
  char buffer[16];
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126)
      std::snprintf(buffer, sizeof buffer, "%c", byte);
    else
      std::snprintf(buffer, sizeof buffer, "%#x", byte);
    out += buffer;
  }
  return out;
}

std::string VFileName::convertPathToLocal(const std::string& text) { return text; }

// The status is -1 for a name that cannot be parsed, else the engine's result. For any result of
// zero or less the returned text is empty, so a caller that needs to tell a missing part from a
// failure must pass status.
std::string VFileName::GetPart(int part, int* status, bool plainFileName) {
  if (!parse()) {
    if (status) *status = -1;
    return std::string();
  }
  std::string out;
  int result = nam_getpart(out, part, path.c_str(), descriptor, nameSpace);
  // Rebuilds a packed file part as readable text from its first two components: "A" and "TXT" give
  // "A.TXT" with result 5. A third component, the version, is left out.
  if (result > 0 && plainFileName && part == NAM_CODE_FILEPART && nameSpace == NAM_PACKED) {
    const nam_part& file = section(NAM_FILE);
    out.assign(component(file.comps[0]));
    if (file.comps.size() > 1) {
      out += '.';
      out.append(component(file.comps[1]));
    }
    result = static_cast<int>(out.size());
  }
  if (status) *status = result;
  if (result <= 0) out.clear();
  return out;
}

int VFileName::SetPart(int part, const char* text, bool throwOnError) {
  int result = -1;
  if (parse()) {
    // The engine edits a copy, so when it throws for an overlong name, path still holds the old
    // text and the result is 0. Null or empty text removes the part instead of setting it.
    // changed() runs after either outcome, before anything reads the descriptor again.
    std::string name = path;
    try {
      if (text && *text)
        result = nam_setpart(name, descriptor, part, text, nameSpace);
      else
        result = nam_removepart(name, descriptor, part, nameSpace);
      path.swap(name);
    } catch (const std::out_of_range&) {
      result = 0;  // the new name would be too long for the engine's offsets
    }
    changed();
  }
  if (result <= 0 && throwOnError)
    throw VaultUtilities::Error(kModuleNames, kMsgInvalidOperation, std::string("VFileName::SetPart"));
  return result;
}

std::string VFileName::GetRootPath() {
  std::string root = GetPart(NAM_CODE_VOLUME);
  if (root.empty()) return root;
  // Completes a bare device name: "C" becomes "C:\" and "DATA" becomes "DATA:\". "C:" already has
  // its colon, and a name that starts with a backslash gets only the closing one.
  if (root[0] != '\\' && (root.size() == 1 || root[1] != ':')) root += ':';
  return root + '\\';
}

std::string VFileName::GetDrivePath() {
  requirePathSpace(nameSpace);
  // "X:\" then levels with no further ':' or '"' (which would make the engine
  // read a server or a run of components) nor NUL: the volume is X, so the
  // drive path is the first three characters, with no parse.
  if (nameSpace == 8 && path.size() >= 3 && path[1] == ':' && path[2] == '\\' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path.find_first_of(std::string_view(":\"\0", 3), 3) == std::string::npos) {
    return path.substr(0, 3);
  }
  // Searches for the first separator behind the last volume component and keeps it. Without a
  // device the search starts at 0, so "dir\a.txt" gives "dir\"; without any separator the whole
  // name is returned.
  std::size_t deviceEnd = 0;
  if (parse() && section(NAM_VOLUME).count > 0) {
    const nam_comp& last = section(NAM_VOLUME).comps.back();
    deviceEnd = std::min<std::size_t>(last.offset + last.length, path.size());
  }
  const std::size_t separator = path.find(GetPathSeparator(), deviceEnd);
  return separator == std::string::npos ? path : path.substr(0, separator + 1);
}

std::string VFileName::GetParentPath() {
  requirePathSpace(nameSpace);
  const char separator = GetPathSeparator();
  int met = 0;
  // Walks back to the second separator from the end and keeps it: "C:\a\b\" gives "C:\a\", while
  // "C:\a\b.txt" gives "C:\". So a directory must be written with its trailing separator to get
  // its own parent. With fewer than two separators the result is empty.
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == separator && ++met == 2) return path.substr(0, i + 1);
  }
  return std::string();
}

std::string VFileName::GetFullPath() {
  // Looks for a backslash in every name space and drops it from the result: "C:\a\b.txt" gives
  // "C:\a", and "C:\a.txt" gives "C:".
  const std::size_t last = path.rfind('\\');
  if (last == std::string::npos)
    throw std::invalid_argument("Invalid parameter. Cannot extract full path from full file name.");
  return path.substr(0, last);
}

std::string VFileName::GetPathPart(int level, bool fromRoot) {
  // Levels count from 1, and a level beyond the last gives an empty text. For "C:\a\b\c.txt",
  // level 2 is "b", or "a\b" from the root: offset 3 up to 6.
  if (level < 1 || !parse()) return std::string();
  const std::vector<nam_comp>& levels = section(NAM_DIRS).comps;
  const auto index = static_cast<std::size_t>(level);
  if (index > levels.size()) return std::string();
  if (!fromRoot) return std::string(component(levels[index - 1]));
  if (nameSpace == NAM_PACKED) {
    // Packed levels have no separators between them in the text.
    std::string joined;
    for (std::size_t i = 0; i < index; ++i) {
      if (i > 0) joined += GetPathSeparator();
      joined.append(component(levels[i]));
    }
    return joined;
  }
  // The text as written from the first level through this one.
  const std::size_t begin = levels[0].offset;
  const std::size_t end = levels[index - 1].offset + levels[index - 1].length;
  return end > begin ? path.substr(begin, end - begin) : std::string();
}

int VFileName::GetNbOfLevels(bool* hasAnyLevels) {
  if (hasAnyLevels) *hasAnyLevels = false;
  if (!parse()) return 0;
  int count = 0;
  for (const nam_comp& level : section(NAM_DIRS).comps) {
    // A "." level stands for any number of levels, so counting ends there: a, ".", b gives 1 with
    // the flag set. An unparsable name gives 0 with the flag cleared.
    if (component(level) == ".") {
      if (hasAnyLevels) *hasAnyLevels = true;
      break;
    }
    ++count;
  }
  return count;
}

bool VFileName::Convert(int space) {
  space = normalSpace(space);
  if (!parse()) return false;
  if (space == nameSpace) return true;
  std::string out;
  const int result = nam_convert(out, space, path.c_str(), descriptor);
  // A result of 0 still replaces the text and the name space although the method then returns
  // false; only a negative result leaves the name as it was.
  if (result >= 0) {
    path.swap(out);
    nameSpace = space;
    changed();
  }
  return result > 0;
}

std::string VFileName::Abbreviate(int maxLength, bool pad) { return nam_abbreviate(path, maxLength, pad); }

std::string VFileName::Format(int space, int maxLength, bool pad) {
  space = normalSpace(space);
  if (space == nameSpace) return Abbreviate(maxLength, pad);
  // Converts a copy, so this name keeps its text and space. If the conversion fails with a
  // negative result, the copy still holds the original text, and that is what gets abbreviated.
  VFileName converted(*this);
  converted.Convert(space);
  return converted.Abbreviate(maxLength, pad);
}

// Applies a relative name to this one: "C:\a\b\x.txt" with "..\c\y.txt" takes the file y.txt,
// drops b and adds c, giving "C:\a\c\y.txt". The steps edit this name one by one, so a failure
// midway leaves the earlier ones in place.
int VFileName::AdjustPath(const char* relative, bool isDirectory) {
  VFileName other(relative, nameSpace, isDirectory);
  const std::string_view text = relative ? std::string_view(relative) : std::string_view();
  int result = 1;
  // A leading separator or a colon anywhere means the other name does not build on the current
  // directories, so they are removed before its levels are added.
  const bool absolute = !text.empty() && (text[0] == '\\' || text[0] == GetPathSeparator());
  if (absolute || text.find(':') != std::string_view::npos) {
    result = SetPart(NAM_CODE_DIRPART, "");
    if (result <= 0) return result;
  }
  int status = 0;
  const std::string device = other.GetPart(NAM_CODE_VOLUMEPART, &status);
  if (status < 0) return status;
  if (!device.empty()) result = SetPart(NAM_CODE_VOLUMEPART, device.c_str());

  std::string file;
  if (!isDirectory) {
    file = other.GetPart(NAM_CODE_FILEPART, &status);
    if (status < 0) return status;
  }
  // An empty file text removes the current file part, which is how a directory argument ends up
  // without the old file name.
  result = SetPart(NAM_CODE_FILEPART, file.c_str());

  if (!other.parse()) return -1;
  for (const nam_comp& level : other.section(NAM_DIRS).comps) {
    const std::string step(other.component(level));
    if (step == ".") continue;  // the current level
    // Passing "" removes the last level, so ".." goes up by one; any other step is added behind
    // the levels reached so far.
    result = SetPart(NAM_CODE_LASTDIR, step == ".." ? "" : step.c_str());
    if (result <= 0) break;
  }
  return result;
}

// Cuts this name to the entry directly below the other's directory: "C:\a\b\c\f.txt" against
// "C:\a\x.txt" keeps one level, a, and makes the next one, b, the file part, giving "C:\a\b". Only
// requireBelow makes sure that the kept levels really are the other's.
int VFileName::TruncateToDirectory(VFileName& other, bool requireBelow) {
  if (!parse() || !other.parse()) return -1;
  if (requireBelow && CheckInSameDirectory(other) != 2) return -1;
  const std::size_t keep = other.section(NAM_DIRS).comps.size();
  // Without a level below `other`'s directory there is nothing to cut to.
  if (section(NAM_DIRS).comps.size() <= keep) return -1;
  // Copied into a string, because component() points into path and path is swapped before the
  // entry is used.
  const std::string entry(component(section(NAM_DIRS).comps[keep]));

  nam_descriptor cut = descriptor;
  cut[NAM_DIRS] = firstComponents(cut[NAM_DIRS], keep);
  std::string rebuilt;
  const int built = nam_build(rebuilt, nameSpace, cut, path.c_str());
  if (built < 0) return built;
  path.swap(rebuilt);
  changed();
  if (built == 0) return built;

  VFileName level(entry, 0);
  level.Convert(nameSpace);
  int status = 0;
  const std::string file = level.GetPart(NAM_CODE_FILEPART, &status);
  const int set = SetPart(NAM_CODE_FILEPART, file.c_str());
  return set > 0 ? status : set;
}

// Equality and order rest on the same comparison of the texts, so they agree with each other, as
// sorted containers need. The name space plays no part: equal texts in different spaces are equal
// names.
bool VFileName::operator==(const VFileName& other) const { return compareNoCase(path, other.path) == 0; }

bool VFileName::operator<(const VFileName& other) const { return compareNoCase(path, other.path) < 0; }

int VFileName::CharCompare(const char* a, const char* b, int count, bool foldCase) {
  // A null pointer sorts before any text and two nulls are equal, even for a count of 0.
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (int i = 0; i < count; ++i) {
    const unsigned char ca = foldCase ? lower(a[i]) : static_cast<unsigned char>(a[i]);
    const unsigned char cb = foldCase ? lower(b[i]) : static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '\0') break;
  }
  return 0;
}

int VFileName::Compare(VFileName& pattern, int flags) {
  if (!parse() || !pattern.parse()) return kCompareFailed;
  const int result = nam_compare(pattern.path.c_str(), pattern.descriptor, pattern.nameSpace, path.c_str(), descriptor,
                                 nameSpace, flags);
  changed();
  pattern.changed();
  return result;
}

int VFileName::CompareParts(int part, VFileName& pattern) {
  // Codes from NAM_CODE_LASTDIR to NAM_CODE_EXTENSION have no branch below; they throw here
  // instead of falling into the default, which would report them as equal.
  VaultUtilities::sanityCheck(part < NAM_CODE_LASTDIR || part > NAM_CODE_EXTENSION, __FILE__, __LINE__);
  if (!parse() || !pattern.parse()) return kCompareFailed;
  const char* text = path.c_str();
  const char* patternText = pattern.path.c_str();
  if (part >= 1 && part <= NAM_CODE_VOLUME) {
    const int which = part == NAM_CODE_VOLUME ? NAM_VOLUME : NAM_SERVER;
    // Low codes number the server components from 1, so code 2 reads index 1. The volume code
    // reads the first volume component.
    const std::size_t index = part == NAM_CODE_VOLUME ? 0 : static_cast<std::size_t>(part - 1);
    const std::vector<nam_comp>& mine = section(which).comps;
    const std::vector<nam_comp>& theirs = pattern.section(which).comps;
    // A missing component sorts before a present one: -1 if only the pattern has it, 1 if only
    // this name does, 0 if neither.
    if (index >= mine.size()) return index < theirs.size() ? -1 : 0;
    if (index >= theirs.size()) return 1;
    const std::string_view p = pattern.component(theirs[index]);
    const std::string_view n = component(mine[index]);
    return nam_partcompare(p.data(), static_cast<int>(p.size()), pattern.nameSpace, n.data(),
                           static_cast<int>(n.size()), nameSpace);
  }
  switch (part) {
    case NAM_CODE_SERVERPART:
    case NAM_CODE_VOLUMEPART: {
      // Relies on the two part codes being neighbours in the same order as the NAM_SERVER and
      // NAM_VOLUME sections; renumbering either set would compare the wrong section.
      const int which = part - NAM_CODE_SERVERPART;
      return nam_levelscompare(pattern.section(which), patternText, pattern.nameSpace, section(which), text, nameSpace);
    }
    case NAM_CODE_DIRPART:
      return nam_levelsmatch(pattern.section(NAM_DIRS), patternText, pattern.nameSpace, section(NAM_DIRS), text,
                             nameSpace);
    case NAM_CODE_FILEPART:
      return nam_filecompare(pattern.section(NAM_FILE), patternText, pattern.nameSpace, section(NAM_FILE), text,
                             nameSpace);
    default:
      return 0;
  }
}

// Gives -1 if a name cannot be parsed, 0 for different directories, 1 for the same one and 2 when
// this name lies deeper: levels a, b against a give 2. Only levels are compared, so device and
// file must be checked separately.
int VFileName::CheckInSameDirectory(VFileName& other) {
  if (!parse() || !other.parse()) return -1;
  const std::vector<nam_comp>& mine = section(NAM_DIRS).comps;
  const std::vector<nam_comp>& theirs = other.section(NAM_DIRS).comps;
  const std::size_t common = std::min(mine.size(), theirs.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string_view p = other.component(theirs[i]);
    const std::string_view n = component(mine[i]);
    if (nam_partcompare(p.data(), static_cast<int>(p.size()), other.nameSpace, n.data(), static_cast<int>(n.size()),
                        nameSpace) != 0)
      return 0;
  }
  if (theirs.size() > mine.size()) return 0;
  return mine.size() > theirs.size() ? 2 : 1;
}

bool VFileName::IsInFileTree(VFileName& directory) {
  if (!parse() || !directory.parse()) return false;
  const std::vector<nam_comp>& mine = section(NAM_DIRS).comps;
  const std::size_t levels = directory.section(NAM_DIRS).comps.size();
  if (mine.size() <= levels) return false;
  const std::vector<nam_comp>& file = directory.section(NAM_FILE).comps;
  if (file.empty()) return true;
  // A directory written without a trailing separator has its last element parsed as a file. Name
  // and extension are joined again, so "C:\a\b.d" gives "b.d", to be compared with this name's
  // second level.
  std::string entry(directory.component(file[0]));
  if (file.size() > 1) {
    entry += '.';
    entry.append(directory.component(file[1]));
  }
  const std::string_view level = component(mine[levels]);
  if (nam_partcompare(entry.data(), static_cast<int>(entry.size()), directory.nameSpace, level.data(),
                      static_cast<int>(level.size()), nameSpace) != 0)
    return false;
  return CheckInSameDirectory(directory) == 2;
}

// Gives 1 when this name is the more specific, -1 when the other is and 0 for a tie. The file text
// decides first, then the directory levels, then a "*" volume; a later test counts only if the
// earlier ones tie.
int VFileName::CompareIfSpecificAs(VFileName& other) {
  const std::string mine = GetPart(NAM_CODE_FILEPART, nullptr, true);
  const std::string theirs = other.GetPart(NAM_CODE_FILEPART, nullptr, true);
  bool wildcard = false;
  for (std::size_t i = 0; i < mine.size() || i < theirs.size(); ++i) {
    const int a = wildcardClass(mine, i);
    const int b = wildcardClass(theirs, i);
    // The first position with different openness decides: "a?.txt" beats "a*.txt" at index 1, and
    // "abc" beats "abc*" at index 3.
    if (a < b) return 1;
    if (a > b) return -1;
    wildcard = wildcard || a > 0;
  }
  // Here both texts have the same wildcards in the same places, so the longer one has more fixed
  // characters: "a*bc" beats "a*b". Without wildcards the length says nothing, and the levels
  // decide.
  if (wildcard && mine.size() != theirs.size()) return mine.size() > theirs.size() ? 1 : -1;

  // Unparsable names read as having no levels and no device.
  const bool parsedMine = parse();
  const bool parsedTheirs = other.parse();
  const std::vector<nam_comp> none;
  const std::vector<nam_comp>& levels = parsedMine ? section(NAM_DIRS).comps : none;
  const std::vector<nam_comp>& otherLevels = parsedTheirs ? other.section(NAM_DIRS).comps : none;
  const std::size_t common = std::min(levels.size(), otherLevels.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool anyMine = component(levels[i]) == ".";
    const bool anyTheirs = other.component(otherLevels[i]) == ".";
    if (anyMine && !anyTheirs) return -1;
    if (anyTheirs && !anyMine) return 1;
  }
  if (levels.size() != otherLevels.size()) return levels.size() > otherLevels.size() ? 1 : -1;

  const bool starMine = GetPart(NAM_CODE_VOLUME) == "*";
  const bool starTheirs = other.GetPart(NAM_CODE_VOLUME) == "*";
  if (starMine && !starTheirs) return -1;
  if (starTheirs && !starMine) return 1;
  return 0;
}

bool VFileName::Matches(const VFileName& patternName, int flags) {
  // Works on a copy, since the pattern's text is read again in this name's space and the caller's
  // object must keep its own. The text is not converted, only parsed by other rules.
  VFileName pattern(patternName);
  if (pattern.nameSpace != nameSpace) {
    pattern.nameSpace = nameSpace;
    pattern.changed();
  }
  if (!parse() || !pattern.parse()) return false;
  const char* text = path.c_str();
  const char* patternText = pattern.path.c_str();

  const nam_part& patternDevice = pattern.section(NAM_VOLUME);
  const nam_part& patternLevels = pattern.section(NAM_DIRS);
  nam_part patternFile = pattern.section(NAM_FILE);
  nam_part file = section(NAM_FILE);
  // Taken before the parts are cut below. "*.*" accepts each file, also one without an extension,
  // which the component count further down would refuse.
  const bool matchAll =
      patternFile.comps.size() == 2 && std::string_view(pattern.path).substr(patternFile.comps[0].offset) == "*.*";

  if (!(flags & NAM_SKIP_VOLUME) && patternDevice.count > 0 &&
      nam_levelscompare(patternDevice, patternText, nameSpace, section(NAM_VOLUME), text, nameSpace) != 0)
    return false;
  const bool rooted = !pattern.path.empty() && pattern.path[0] == '/' && section(NAM_DIRS).count > 0;
  // A pattern without device, levels or leading '/' says nothing about the directory, so "*.txt"
  // matches at any depth.
  if (!(flags & NAM_SKIP_DIRS) && (patternDevice.count > 0 || patternLevels.count > 0 || rooted) &&
      nam_levelsmatch(patternLevels, patternText, nameSpace, section(NAM_DIRS), text, nameSpace) != 0)
    return false;
  // Unless the pattern has a third component, the version, both sides are cut to name and
  // extension, so a version in the name cannot spoil the component count.
  if ((flags & NAM_SKIP_VERSION) || patternFile.comps.size() < 3) {
    patternFile = firstComponents(patternFile, 2);
    file = firstComponents(file, 2);
  }
  if (flags & NAM_SKIP_FILE) return true;
  if (matchAll) return true;

  const std::size_t k = patternFile.comps.size();
  std::size_t n;
  if (k == 1 && pattern.component(patternFile.comps[0]) == "*") return true;
  // A one-component pattern that ends in '*' is held against the first component alone, so "ab*"
  // accepts "abc.txt" whatever the extension. Otherwise both sides need the same number of
  // components.
  if (k == 1 && !pattern.component(patternFile.comps[0]).empty() &&
      pattern.component(patternFile.comps[0]).back() == '*')
    n = 1;
  else if (k == file.comps.size())
    n = k;
  else
    return false;
  const bool foldCase = nameSpace != 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string p(pattern.component(patternFile.comps[i]));
    const std::string t = i < file.comps.size() ? std::string(component(file.comps[i])) : std::string();
    if (!nam_partmatches(p.c_str(), t.c_str(), foldCase)) return false;
  }
  return true;
}

bool VFileName::isUNC(const std::string& text) {
  const std::string_view head = std::string_view(text).substr(0, MAX_PATH);
  // The long prefix must be tested first because it also begins with two backslashes: "\\?\C:\x"
  // is a local path, and only "\\?\UNC\" marks a share.
  if (startsWith(head, kLongPrefix)) return startsWithNoCase(head, kLongUncPrefix);
  return startsWith(head, "\\\\");
}

bool VFileName::isUNC(const char* text) { return text && isUNC(std::string(text)); }

bool VFileName::isRest(const std::string& text) { return restText(text.data(), text.size(), 6); }

bool VFileName::isRest(const char* text) { return text && isRest(std::string(text)); }

bool VFileName::isRest(const std::u16string& text) { return restText(text.data(), text.size(), 7); }

bool VFileName::isRest(const char16_t* text) { return text && isRest(std::u16string(text)); }

std::string VFileName::getMachineAndShare(const std::string& text) {
  if (!startsWith(text, "\\\\"))
    throw std::invalid_argument("Invalid parameter. Cannot extract machine name from the path.");
  // The long form "\\?\UNC\server\share" keeps its prefix.
  const std::size_t machine = startsWithNoCase(text, kLongUncPrefix) ? kLongUncPrefix.size() : 2;
  // In "\\srv\share\dir" the machine starts at 2, the separator before the share is at 5 and the
  // next at 11, so the first 11 characters are returned. Without a further backslash the whole
  // text is the share.
  const std::size_t share = text.find('\\', machine);
  if (share == std::string::npos)
    throw std::invalid_argument("Invalid parameter. Cannot extract share name from the path.");
  return text.substr(0, text.find('\\', share + 1));
}

std::string VFileName::getMachineAndShare(const char* text) {
  return text ? getMachineAndShare(std::string(text)) : std::string();
}

void VFileName::setMachineAndShare(std::string& text, const std::string& machineAndShare) {
  // The length to replace comes from the text itself, so the new prefix may be longer or shorter.
  // A text that is no share path throws before anything is changed.
  text.replace(0, getMachineAndShare(text).size(), machineAndShare);
}

std::string VFileName::getDevice(const std::string& text) {
  // A share comes back without a closing separator, a drive with one: "\\srv\share\x" gives
  // "\\srv\share", and "C:\a" gives "C:\".
  if (isUNC(text)) return getMachineAndShare(text);
  return VFileName(text, 8).GetDrivePath();
}

std::string VFileName::getDevice(const char* text) { return getDevice(std::string(text ? text : "")); }

bool nam_partmatches(const char* patternText, const char* textText, bool foldCase) {
  if (!patternText || !textText) return false;
  try {
    std::string pattern(patternText);
    std::string text(textText);
    if (foldCase) {
      // toupper follows the C locale, unlike lower() above, and the cast to unsigned char is
      // required because negative values are undefined for it.
      for (char& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::size_t p = 0;
    std::size_t t = 0;
    while (true) {
      if (t == text.size()) {
        const std::string_view rest = std::string_view(pattern).substr(p);
        // Once the text is used up, the pattern may have nothing or a single star left; a
        // remaining '?' still needs a character, so "a?" does not match "a".
        return rest.empty() || rest == "*";
      }
      if (p == pattern.size()) return false;
      if (pattern[p] == '?' || pattern[p] == text[t]) {
        ++p;
        ++t;
        continue;
      }
      if (pattern[p] != '*') return false;
      while (p < pattern.size() && pattern[p] == '*') ++p;
      // Stars then "?" accept the rest: selection lists rely on it.
      if (p == pattern.size() || pattern[p] == '?') return true;
      // Takes the literal run up to the next wildcard and finds its first place in the rest. For
      // "a*b?" on "aXbY", "b" is found one character on, t becomes 3 and '?' takes the Y.
      const std::size_t end = std::min(pattern.find_first_of("*?", p), pattern.size());
      const std::string_view literal = std::string_view(pattern).substr(p, end - p);
      const std::string_view remaining = std::string_view(text).substr(t);
      // The last literal has to sit at the end of the text, so "*.txt" is tested as a suffix; the
      // size check keeps the subtraction from wrapping below zero.
      if (end == pattern.size())
        return remaining.size() >= literal.size() && remaining.substr(remaining.size() - literal.size()) == literal;
      const std::size_t found = remaining.find(literal);
      if (found == std::string_view::npos) return false;
      t += found + literal.size();
      p = end;
    }
  } catch (const std::exception&) {
    log_show(nullptr, kModuleGeneral, kMsgInformation, std::string("Handled exception in nam_partmatches:"));
    log_show(nullptr, kModuleGeneral, kMsgInformation, std::string(textText));
    log_show(nullptr, kModuleNames, kMsgInformation, std::string(patternText));
    log_show(nullptr, kModuleGeneral, kMsgInformation, std::string("This file was excluded from list."));
    return false;
  }
}
