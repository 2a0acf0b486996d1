// Comparison and pattern matching of the name engine.

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/name_engine.h"
#include "foundation/name_engine_internal.h"

using nam_detail::Name;
using nam_detail::nameView;
using nam_detail::normalSpace;
using nam_detail::Part;
using nam_detail::partView;
using nam_detail::textOf;

namespace {

// Longest directory level text that nam_compare reads as a name.
constexpr std::size_t kMaxLevelText = 4095;

// Letters count as equal unless either name is a slash name.
bool foldsCase(int spaceA, int spaceB) { return normalSpace(spaceA) != 2 && normalSpace(spaceB) != 2; }

// Only ASCII letters change; bytes from 128 up come back as they are. The result is unsigned, so a
// caller that compares it directly ranks 0xE9 above 'a'.
unsigned char fold(char c, bool foldCase) {
  const auto byte = static_cast<unsigned char>(c);
  return foldCase && byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// A null pointer or a length of zero or less gives an empty component, so callers may pass either
// for a missing one.
std::string_view componentOf(const char* text, int length) {
  return text && length > 0 ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view();
}

// '*' any run (first occurrence of the literal after it, no backtracking),
// '?' one character or nothing at the very end.
int partCompare(std::string_view pattern, std::string_view name, bool foldCase) {
  auto equal = [foldCase](char a, char b) { return fold(a, foldCase) == fold(b, foldCase); };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size()) {
    const char p = pattern[i];
    if (p == '*') {
      if (i + 1 == pattern.size()) return 0;
      // A '*' directly before another wildcard is dropped, so "**x" works as "*x". This also
      // ensures that the literal taken below is never empty.
      if (pattern[i + 1] == '*' || pattern[i + 1] == '?') {
        ++i;
        continue;
      }
      // The literal ends before the next wildcard; min turns "none found" into the end of the
      // pattern.
      const std::size_t end = std::min(pattern.find_first_of("*?", i + 1), pattern.size());
      const std::string_view literal = pattern.substr(i + 1, end - i - 1);
      // Only the first hit counts. For "ab*cd" against "abcdxcd", "cd" is found at 2, j becomes 4
      // and the pattern is used up with three characters left, so the result is -1.
      const auto found = std::search(name.begin() + j, name.end(), literal.begin(), literal.end(), equal);
      if (found == name.end()) return -1;
      i = end;
      j = static_cast<std::size_t>(found - name.begin()) + literal.size();
      continue;
    }
    // The name is used up but the pattern is not; the checks after the loop decide whether the
    // rest may match nothing.
    if (j == name.size()) break;
    if (p == '?' || equal(p, name[j])) {
      ++i;
      ++j;
      continue;
    }
    // The order is that of the folded unsigned bytes: '_' (0x5F) against 'A' gives -1, because 'A'
    // is compared as 'a' (0x61).
    return fold(p, foldCase) < fold(name[j], foldCase) ? -1 : 1;
  }
  if (i == pattern.size()) return j == name.size() ? 0 : -1;
  if (pattern.size() - i == 1 && (pattern[i] == '?' || pattern[i] == '*')) return 0;
  return 1;
}

// No wildcards; bytes compared signed; the shorter of equal prefixes first.
int plainCompare(std::string_view a, std::string_view b, bool foldCase) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < common; ++k) {
    // The cast makes 0xE9 count as -23, which puts it before 'a', the reverse of partCompare.
    const auto ca = static_cast<signed char>(fold(a[k], foldCase));
    const auto cb = static_cast<signed char>(fold(b[k], foldCase));
    if (ca != cb) return ca > cb ? 1 : -1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Compares component by component, and the first difference decides. Wildcards count only on the
// pattern side, so swapping the arguments can change more than the sign.
int levelsCompare(const Part& pattern, const Part& name, bool foldCase) {
  const std::size_t common = std::min(pattern.size(), name.size());
  for (std::size_t k = 0; k < common; ++k) {
    const int result = partCompare(pattern[k], name[k], foldCase);
    if (result != 0) return result;
  }
  // Surplus pattern components must be exactly "*" to match nothing, which lets "*.*" match "a".
  // Surplus name components are not forgiven: "*" against "a.txt" gives -1.
  for (std::size_t k = common; k < pattern.size(); ++k)
    if (pattern[k] != "*") return 1;
  return name.size() > pattern.size() ? -1 : 0;
}

// A lone "." level matches any number of levels: name levels are skipped
// until one matches the next pattern level.
int levelsMatch(const Part& pattern, const Part& name, bool foldCase) {
  std::size_t i = 0;
  std::size_t j = 0;
  // True from a "." until a name level matches the pattern level after it. While it is set, a
  // mismatch skips a name level instead of ending the comparison.
  bool run = false;
  while (i < pattern.size()) {
    if (pattern[i] == ".") {
      run = true;
      ++i;
      continue;
    }
    if (j == name.size()) break;
    const int result = partCompare(pattern[i], name[j], foldCase);
    if (run) {
      // The first matching level closes the run for good. With the levels ".", "X" against A, B,
      // X, Y, the run closes at X and the leftover Y makes the result -1.
      if (result == 0) {
        run = false;
        ++i;
      }
      ++j;
      continue;
    }
    if (result != 0) return result;
    ++i;
    ++j;
  }
  // An open run (a trailing ".", or the name used up while skipping) matches
  // when the pattern has at most one level more than the name.
  if (run && pattern.size() <= name.size() + 1) return 0;
  if (j < name.size()) return -1;
  if (i < pattern.size()) return 1;
  return 0;
}

// Outside slash names a lone ".profile" reads as an empty name with the
// extension ".profile".
Part dotFile(const Part& file, int nameSpace) {
  // The split gives ".profile" two components, so the pattern "*" with its single component fails
  // on it while "*.*" matches. A longer file part or an empty one is left alone.
  if (normalSpace(nameSpace) != 2 && file.size() == 1 && !file[0].empty() && file[0][0] == '.')
    return Part{std::string_view(), file[0]};
  return file;
}

int fileCompare(const Part& pattern, int patternSpace, const Part& name, int nameSpace, bool foldCase) {
  return levelsCompare(dotFile(pattern, patternSpace), dotFile(name, nameSpace), foldCase);
}

// Components from the third on are the version. The parts are shortened in place, so callers pass
// their own copies; the name text is not touched.
void cutVersions(Part& a, Part& b) {
  if (a.size() > 2) a.resize(2);
  if (b.size() > 2) b.resize(2);
}

// Returns 1 for a match and 0 otherwise, the opposite sense of the compare helpers it calls, where
// 0 means equal. Volume, levels and file part are tested in turn, and whatever the pattern leaves
// out is not held against the name.
int match(int nameSpace, int patternSpace, const Name& name, std::string_view patternText, const Name& pattern,
          int flags) {
  const bool foldCase = foldsCase(nameSpace, patternSpace);
  if (!(flags & NAM_SKIP_VOLUME) && !pattern[NAM_VOLUME].empty() &&
      levelsCompare(pattern[NAM_VOLUME], name[NAM_VOLUME], foldCase) != 0)
    return 0;
  const bool rooted = !patternText.empty() && patternText[0] == '/' && !name[NAM_DIRS].empty();
  // A bare "f.txt" skips this test and matches in any directory. A volume alone is enough to
  // require it, so "C:\" accepts "C:\f.txt" but not "C:\a\f.txt".
  if (!(flags & NAM_SKIP_DIRS) && (!pattern[NAM_VOLUME].empty() || !pattern[NAM_DIRS].empty() || rooted) &&
      levelsMatch(pattern[NAM_DIRS], name[NAM_DIRS], foldCase) != 0)
    return 0;
  Part patternFile = pattern[NAM_FILE];
  Part nameFile = name[NAM_FILE];
  // A pattern without a version accepts every version, so "F.E" matches a packed F, E, 2 without
  // the flag.
  if ((flags & NAM_SKIP_VERSION) || patternFile.size() < 3) cutVersions(patternFile, nameFile);
  if (flags & NAM_SKIP_FILE) return 1;
  if (patternFile.empty()) return 1;
  return fileCompare(patternFile, patternSpace, nameFile, nameSpace, foldCase) == 0 ? 1 : 0;
}

// A directory level read as a name of its name space (packed names as
// Win32): its file part.
Part levelAsFile(std::string_view level, int nameSpace) {
  level = level.substr(0, kMaxLevelText);
  const int space = normalSpace(nameSpace) == NAM_PACKED ? 8 : nameSpace;
  nam_descriptor parsed;
  // A level that does not parse still takes part in the comparison, whole, as a single component.
  if (!nam_detail::parseQuiet(parsed, level, space)) return Part{level};
  return nameView(parsed, level)[NAM_FILE];
}

// Reads both levels as names, so "a.b" and "a.d" differ in their second component. Unlike
// levelsCompare, a surplus "*" gets no allowance here: the level with more components sorts later.
int levelCompare(std::string_view a, int spaceA, std::string_view b, int spaceB, bool foldCase) {
  const Part fileA = levelAsFile(a, spaceA);
  const Part fileB = levelAsFile(b, spaceB);
  const std::size_t common = std::min(fileA.size(), fileB.size());
  for (std::size_t k = 0; k < common; ++k) {
    const int result = partCompare(fileA[k], fileB[k], foldCase);
    if (result != 0) return result;
  }
  if (fileA.size() == fileB.size()) return 0;
  return fileA.size() > fileB.size() ? 1 : -1;
}

// The file part that stands in for a name's next level.
Part nextLevelAsFile(std::string_view level, int nameSpace) {
  // A packed level stays whole here, although levelAsFile would split it. The level "a.b" against
  // a file part a, b therefore compares "a.b" with "a" and gives 1.
  if (normalSpace(nameSpace) == NAM_PACKED) return Part{level};
  return levelAsFile(level, nameSpace);
}

// Volume components, levels, then the file part as one component reaching
// to the end of the text.
Part treeSequence(std::string_view text, const Name& name, bool withVolume) {
  Part sequence;
  if (withVolume) sequence = name[NAM_VOLUME];
  sequence.insert(sequence.end(), name[NAM_DIRS].begin(), name[NAM_DIRS].end());
  if (!name[NAM_FILE].empty()) {
    // The distance between the two pointers is the offset of the file part, so text must be the
    // very buffer the name's views point into. "/a/b.x" yields the components "a" and "b.x".
    const std::size_t from = static_cast<std::size_t>(name[NAM_FILE].front().data() - text.data());
    sequence.push_back(text.substr(from));
  }
  return sequence;
}

// The result is negative, zero or positive. Outside tree order the components of a act as
// patterns, so "C:\*.txt" equals "C:\f.txt".
int compare(std::string_view textA, const Name& a, int spaceA, std::string_view textB, const Name& b, int spaceB,
            int flags) {
  spaceA = normalSpace(spaceA);
  spaceB = normalSpace(spaceB);
  const bool foldCase = foldsCase(spaceA, spaceB);
  // Tree order needs at least one slash name and no packed one; for other pairs the flag has no
  // effect and the comparison below applies.
  if ((flags & NAM_TREE_ORDER) && (spaceA == 2 || spaceB == 2) && spaceA != NAM_PACKED && spaceB != NAM_PACKED) {
    const bool withVolume = !(flags & NAM_SKIP_VOLUME);
    const Part seqA = treeSequence(textA, a, withVolume);
    const Part seqB = treeSequence(textB, b, withVolume);
    const std::size_t common = std::min(seqA.size(), seqB.size());
    for (std::size_t k = 0; k < common; ++k) {
      const int result = plainCompare(seqA[k], seqB[k], foldCase);
      if (result != 0) return result;
    }
    if (seqA.size() == seqB.size()) return 0;
    return seqA.size() < seqB.size() ? -1 : 1;
  }
  // A volume present on one side only is ignored rather than ordered.
  if (!(flags & NAM_SKIP_VOLUME) && !a[NAM_VOLUME].empty() && !b[NAM_VOLUME].empty()) {
    const int result = partCompare(a[NAM_VOLUME][0], b[NAM_VOLUME][0], foldCase);
    if (result != 0) return result;
  }
  const Part& dirsA = a[NAM_DIRS];
  const Part& dirsB = b[NAM_DIRS];
  const std::size_t common = std::min(dirsA.size(), dirsB.size());
  for (std::size_t k = 0; k < common; ++k) {
    const int result = levelCompare(dirsA[k], spaceA, dirsB[k], spaceB, foldCase);
    if (result != 0) return result;
  }
  // A name sorts after the directory entry that holds it.
  Part fileA = a[NAM_FILE];
  Part fileB = b[NAM_FILE];
  // Decides only when the file comparison below ends equal. For "a\b" against "a", the level "a"
  // stands in for the file of the deeper name, the two are equal, and 1 puts "a\b" after "a".
  int fallback = 0;
  if (dirsA.size() > common) {
    fileA = nextLevelAsFile(dirsA[common], spaceA);
    fallback = 1;
  } else if (dirsB.size() > common) {
    fileB = nextLevelAsFile(dirsB[common], spaceB);
    fallback = -1;
  }
  if (flags & NAM_SKIP_VERSION) cutVersions(fileA, fileB);
  const int result = fileCompare(fileA, spaceA, fileB, spaceB, foldCase);
  return result != 0 ? result : fallback;
}

}  // namespace

int nam_partcompare(const char* pattern, int patternLength, int patternSpace, const char* name, int nameLength,
                    int nameSpace) {
  return partCompare(componentOf(pattern, patternLength), componentOf(name, nameLength),
                     foldsCase(patternSpace, nameSpace));
}

int nam_plaincompare(const char* a, int aLength, int aSpace, const char* b, int bLength, int bSpace) {
  return plainCompare(componentOf(a, aLength), componentOf(b, bLength), foldsCase(aSpace, bSpace));
}

int nam_levelscompare(const nam_part& pattern, const char* patternText, int patternSpace, const nam_part& name,
                      const char* nameText, int nameSpace) {
  return levelsCompare(partView(pattern, textOf(patternText)), partView(name, textOf(nameText)),
                       foldsCase(patternSpace, nameSpace));
}

int nam_levelsmatch(const nam_part& pattern, const char* patternText, int patternSpace, const nam_part& name,
                    const char* nameText, int nameSpace) {
  return levelsMatch(partView(pattern, textOf(patternText)), partView(name, textOf(nameText)),
                     foldsCase(patternSpace, nameSpace));
}

int nam_filecompare(const nam_part& pattern, const char* patternText, int patternSpace, const nam_part& name,
                    const char* nameText, int nameSpace) {
  return fileCompare(partView(pattern, textOf(patternText)), patternSpace, partView(name, textOf(nameText)),
                     nameSpace, foldsCase(patternSpace, nameSpace));
}

// Each descriptor must go with the text it was parsed from. Mind the argument order: the name's
// descriptor comes third, but its text comes after the pattern's text and descriptor.
int nam_match(int nameSpace, int patternSpace, const nam_descriptor& name, const char* patternText,
              const nam_descriptor& pattern, const char* nameText, int flags) {
  return match(nameSpace, patternSpace, nameView(name, textOf(nameText)), textOf(patternText),
               nameView(pattern, textOf(patternText)), flags);
}

int nam_compare(const char* a, const nam_descriptor& parsedA, int spaceA, const char* b,
                const nam_descriptor& parsedB, int spaceB, int flags) {
  return compare(textOf(a), nameView(parsedA, textOf(a)), spaceA, textOf(b), nameView(parsedB, textOf(b)), spaceB,
                 flags);
}

// A pattern or name that does not parse counts as no match, so 0 does not tell a failure from a
// mismatch.
int nam_fmtmatch(const char* pattern, int patternSpace, const char* name, int nameSpace, int flags) {
  nam_descriptor parsedPattern;
  nam_descriptor parsedName;
  if (!nam_parse(parsedPattern, pattern, patternSpace) || !nam_parse(parsedName, name, nameSpace)) return 0;
  return nam_match(nameSpace, patternSpace, parsedName, pattern, parsedPattern, name, flags);
}

int nam_fmtcomp(const char* a, int spaceA, const char* b, int spaceB, int flags) {
  nam_descriptor parsedA;
  nam_descriptor parsedB;
  const bool goodA = nam_parse(parsedA, a, spaceA) != 0;
  const bool goodB = nam_parse(parsedB, b, spaceB) != 0;
  if (goodA && goodB) return nam_compare(a, parsedA, spaceA, b, parsedB, spaceB, flags);
  // Still a total order: unparsable names after all others, bytewise.
  if (goodA != goodB) return goodA ? -1 : 1;
  // Null is replaced by an empty string because strcmp may not be given null. Only the sign of its
  // result is defined, hence the reduction to -1, 0 or 1.
  const int bytes = std::strcmp(a ? a : "", b ? b : "");
  return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}
