/*
 * Keeps an ordered list of name patterns, answers whether a name is selected, and turns the list
 * into zero-terminated arrays of 512-byte entries. Items enter through Add, which can merge and
 * order them, or through Insert, which takes them as they come. IsSelected lets a matching exclude
 * win from any place in the list, while GetMatchedSelection stops at the first match. MakeRawLists
 * copies the names out by kind and passes them through processArray for the processed forms, where
 * files are folded into directory patterns.
 */
#include "formats/selection_list.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "formats/full_pth.h"
#include "foundation/error.h"
#include "foundation/name_engine.h"
#include "logging/log_show.h"
#include "storage_io/path_helpers.h"

namespace {

constexpr std::size_t kEntryLength = sizeof(filelst);
constexpr char kDirectoryMark = '\x01';
constexpr char kObjectMark = '\x02';

bool sameText(const VFileName& a, const VFileName& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Whether `item` may select the special object `name` of type `objectType`:
// only an item naming an object of the same type.
bool objectItemCounts(const VSelectionItem& item, const std::string& objectType) {
  VFileName itemName = item.name;
  std::string itemType;
  if (!IsObject(itemName, &itemType) || itemType != objectType) return false;
  return objectType != "$SYSST$" || itemName.GetPathPart(2, false) != ".";
}

[[noreturn]] void tooLong(const std::string& name) {
  throw std::length_error("Selection name too long for a raw list: " + name);
}

std::unique_ptr<filelst[]> newArray(std::size_t count) {
  // The extra zeroed entry is the terminator that arrayLength looks for, so an array filled with
  // count names still has an end.
  std::unique_ptr<filelst[]> array(new filelst[count + 1]);
  std::memset(array.get(), 0, (count + 1) * kEntryLength);
  return array;
}

std::size_t arrayLength(const filelst* array) {
  std::size_t n = 0;
  while (array[n][0] != '\0') ++n;
  return n;
}

// The raw entry with its marker: 0x02 for a whole special object, 0x01 after
// a directory that stands for the files in it.
std::string markEntry(const char* text) {
  std::string entry = text;
  VFileName name(entry, 8);
  std::string type;
  std::string objectPath;
  if (IsObject(name, &type, &objectPath)) {
    const bool wholeSysvol =
        type == "$SYSST$" && ::strcasecmp(objectPath.c_str(), "SYSVOL") == 0 && name.GetPart(NAM_CODE_LASTDIR) != ".";
    if (wholeSysvol || type == "$EXCH$" || type == "$EXCHMAPI$") return entry + kObjectMark;
  }
  const std::size_t slash = entry.rfind('\\');
  if (slash != std::string::npos && slash != 0) {
    if (entry[slash - 1] == '.') return entry.substr(0, slash - 1);
    return entry.substr(0, slash + 1) + kDirectoryMark;
  }
  if (!entry.empty() && entry[0] == '/') return std::string("/") + kDirectoryMark;
  return entry;
}

// Directories stand for their files (".\*.*" when something below them was
// absorbed, "*.*" when only the directory itself), entries under one already
// kept are absorbed, special objects stay as they are.
std::unique_ptr<filelst[]> processArray(const filelst* raw, bool sorted) {
  const std::size_t count = arrayLength(raw);
  std::vector<std::string> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.push_back(markEntry(raw[i]));
  // Sorting brings names with a common beginning together, which the folding loop needs, as it
  // looks only at the entries directly after the current one. In an unsorted array a child that
  // stands before its parent stays an entry of its own.
  if (sorted) {
    std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
      return nam_fmtcomp(a.c_str(), 8, b.c_str(), 8, 0) < 0;
    });
  }

  std::vector<std::string> kept;
  for (std::size_t i = 0; i < entries.size();) {
    const std::string& marked = entries[i];
    std::string entry = marked;
    const char mark = entry.empty() ? '\0' : entry.back();
    if (mark == kDirectoryMark || mark == kObjectMark) entry.pop_back();
    ++i;
    if (mark == kObjectMark) {
      kept.push_back(entry);
      continue;
    }
    // Without a directory mark the entry is recursive from the start. With one it stays flat until
    // a different entry below it is absorbed: C:\data\a.doc and C:\data\b.doc have the same marked
    // text and give C:\data\*.*, but C:\data\a.doc with C:\data\sub\b.doc gives C:\data\.\*.*.
    bool recursive = mark != kDirectoryMark;
    const int b = static_cast<int>(entry.size());
    while (i < entries.size() && entries[i].size() >= entry.size() &&
           VFileName::CharCompare(entries[i].c_str(), entry.c_str(), b, true) == 0) {
      if (::strcasecmp(entries[i].c_str(), marked.c_str()) != 0) recursive = true;
      ++i;
    }
    if (recursive) {
      entry += ".\\*.*";
    } else if (mark == kDirectoryMark) {
      entry += "*.*";
    }
    // Checked after the suffix is on, since up to five more characters can push a raw name that
    // fitted over 511.
    if (entry.size() >= kEntryLength) tooLong(entry);
    kept.push_back(entry);
  }

  std::unique_ptr<filelst[]> processed = newArray(count);
  for (std::size_t i = 0; i < kept.size(); ++i) std::memcpy(processed[i], kept[i].c_str(), kept[i].size() + 1);
  return processed;
}

}  // namespace

VSelectionItem::VSelectionItem(SelType kind, const VFileName& name) : kind(kind), name(name) {
  VaultUtilities::sanityCheck(kind == NONE || !name.GetPath().empty(), __FILE__, __LINE__);
}

bool VSelectionItem::operator==(const VSelectionItem& other) const { return sameText(name, other.name); }

// The test is one-sided: an override cannot be compared with an include, but an include can be
// with an override. In an ascending list a new include may thus go before an override, while a new
// override is placed only by comparing it with other overrides.
bool VSelectionItem::comparableWith(const VSelectionItem& other) const {
  return !(kind == OVERRIDE && other.kind != OVERRIDE);
}

bool VSelectionItem::sortsBefore(const VSelectionItem& other) const {
  if (!comparableWith(other)) return false;
  VFileName mine = name;
  VFileName theirs = other.name;
  const int order = mine.CompareIfSpecificAs(theirs);
  return order < 0 || (order == 0 && kind == EXCLUDE && other.kind != EXCLUDE);
}

bool VSelectionItem::operator>=(const VSelectionItem& other) const { return !sortsBefore(other); }

void VSelectionList::Add(VSelectionItem item, VSORT_ORDER order, bool reduce) {
  if (item.name.GetPath().empty()) return;
  if (list.empty()) {
    list.push_back(item);
    return;
  }
  if (reduce) {
    // Reduction stays within one kind. Existing items that the new pattern covers are erased, and
    // a new item that an existing pattern covers is dropped. With C:\a.txt and C:\c.txt included,
    // adding an include of C:\* leaves just C:\*.
    for (std::size_t i = 0; i < list.size();) {
      if (list[i].kind != item.kind) {
        ++i;
        continue;
      }
      if (list[i].name.Matches(item.name, 0)) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        i = 0;
        continue;
      }
      if (item.name.Matches(list[i].name, 0)) return;
      ++i;
    }
  }
  // Taken after the reduction, because erase would invalidate the iterator. Ascending puts a tie
  // behind its equals and descending in front of them, except that an exclude tied with another
  // kind does the reverse. Without an order the item goes last.
  auto at = list.end();
  if (order == VSORT_ASCENDING) {
    at = std::find_if(list.begin(), list.end(), [&](const VSelectionItem& other) { return item.sortsBefore(other); });
  } else if (order == VSORT_DESCENDING) {
    at = std::find_if(list.begin(), list.end(), [&](const VSelectionItem& other) { return item >= other; });
  }
  list.insert(at, item);
}

void VSelectionList::Insert(std::size_t index, const VSelectionItem& item) {
  // Neither orders nor reduces, and even a nameless item goes in, which Add would drop.
  if (index >= list.size()) {
    list.push_back(item);
  } else {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), item);
  }
}

void VSelectionList::Remove(const VSelectionItem& item) {
  auto found = std::find(list.begin(), list.end(), item);
  if (found != list.end()) list.erase(found);
}

bool VSelectionList::IsSelected(VFileName name, VSelectionItem::SelType* kind, bool plainNames) const {
  if (list.empty()) return false;
  std::string objectType;
  const bool isObject = !plainNames && IsObject(name, &objectType);
  bool selected = false;
  // The scan goes on after a match, because a later exclude can still turn the answer to false. By
  // then kind may have been written, so it has a meaning only when the result is true.
  for (const VSelectionItem& item : list) {
    if (!name.Matches(item.name, 0)) continue;
    // Excludes skip this type check, so *:\.\*.* as an exclude keeps out $BIN$:\a\b, although as
    // an include it would not select it.
    if (isObject && item.kind != VSelectionItem::EXCLUDE && !objectItemCounts(item, objectType)) continue;
    if (item.kind == VSelectionItem::EXCLUDE) return false;
    if (item.kind == VSelectionItem::NONE) continue;
    if (!selected && kind) *kind = item.kind;
    selected = true;
  }
  return selected;
}

bool VSelectionList::IsSelected(full_pth& path) const {
  if (path.names.length() == 0) return false;
  const fnsblk& first = path.names[0];
  return IsSelected(VFileName(first.path_name, static_cast<int>(first.name_space)), nullptr, false);
}

bool VSelectionList::IsOverrideFile(VFileName name) const {
  for (const VSelectionItem& item : list) {
    if (item.kind == VSelectionItem::OVERRIDE && name.Matches(item.name, 0)) return true;
  }
  return false;
}

VFileName VSelectionList::GetMatchedSelection(VFileName name) const {
  // List order decides here, unlike in IsSelected: an include that stands before a matching
  // exclude still returns its pattern. Object types are not compared.
  for (const VSelectionItem& item : list) {
    if (item.kind == VSelectionItem::NONE || !name.Matches(item.name, 0)) continue;
    if (item.kind == VSelectionItem::EXCLUDE) break;
    return item.name;
  }
  return VFileName();
}

void VSelectionList::MakeRawLists(filelst** processedIncludes, filelst** rawIncludes, filelst** excludes,
                                  filelst** rawOverrides, filelst** processedOverrides) const {
  std::size_t includeCount = 0;
  std::size_t excludeCount = 0;
  std::size_t overrideCount = 0;
  // Picks the array for a kind: 0 includes, 1 excludes, 2 overrides, -1 none. The counting and the
  // copying pass both use it, so the arrays are as long as what is written into them.
  auto listOf = [&](VSelectionItem::SelType kind) -> int {
    if (kind == VSelectionItem::INCLUDE || (kind == VSelectionItem::OVERRIDE && !rawOverrides)) return 0;
    if (kind == VSelectionItem::EXCLUDE) return 1;
    if (kind == VSelectionItem::OVERRIDE) return 2;
    return -1;
  };
  for (const VSelectionItem& item : list) {
    switch (listOf(item.kind)) {
      case 0: ++includeCount; break;
      case 1: ++excludeCount; break;
      case 2: ++overrideCount; break;
      default: break;
    }
  }

  std::unique_ptr<filelst[]> raw[3];
  if (includeCount && (processedIncludes || rawIncludes)) raw[0] = newArray(includeCount);
  if (excludeCount && excludes) raw[1] = newArray(excludeCount);
  if (overrideCount && rawOverrides) raw[2] = newArray(overrideCount);

  std::size_t next[3] = {0, 0, 0};
  for (const VSelectionItem& item : list) {
    const int which = listOf(item.kind);
    // Names for an array that was not asked for are skipped before the length check, so an
    // overlong exclude does not throw when excludes is null.
    if (which < 0 || !raw[which]) continue;
    const std::string& text = item.name.GetPath();
    if (text.size() >= kEntryLength) tooLong(text);
    std::memcpy(raw[which][next[which]++], text.c_str(), text.size() + 1);
  }

  std::unique_ptr<filelst[]> processedInc;
  std::unique_ptr<filelst[]> processedOvr;
  if (raw[0] && processedIncludes) processedInc = processArray(raw[0].get(), true);
  // Overrides keep their list order, so only neighbouring entries are folded together.
  if (raw[2] && processedOverrides) processedOvr = processArray(raw[2].get(), false);

  // Nothing below throws: hand the arrays over.
  if (processedInc) *processedIncludes = processedInc.release();
  if (raw[0] && rawIncludes) *rawIncludes = raw[0].release();
  if (raw[1]) *excludes = raw[1].release();
  if (raw[2]) *rawOverrides = raw[2].release();
  if (processedOvr) *processedOverrides = processedOvr.release();
}

void VSelectionList::DumpList() const {
  log_show(0, 4096, "%s", "--- START OF SELECTION LIST ---");
  int index = 0;
  for (const VSelectionItem& item : list) {
    const char* word = item.kind == VSelectionItem::INCLUDE    ? "INC"
                       : item.kind == VSelectionItem::EXCLUDE  ? "EXC"
                       : item.kind == VSelectionItem::OVERRIDE ? "OVR"
                                                               : "???";
    VFileName name = item.name;
    log_show(0, 4096, "%2d %s: %s", index++, word, name.Abbreviate(200, true).c_str());
  }
  log_show(0, 4096, "%s", "--- END OF SELECTION LIST ---");
}
