// Reading a closed version-5 catalog: a walk from the drive list down
// through child lists to directory records and their runs, reading only
// the directories on the way to the pattern's depth and the runs of the
// matching ones.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <strings.h>

#include "formats/catalog_stream_v5.h"
#include "logging/log_show.h"
#include "platform/coding.h"

namespace {

constexpr unsigned kPlainError = 4099;
// Stands in the index where a child list's offset would be when a drive or record has no children.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr unsigned kFullNames = 1;
constexpr unsigned kUniqueDirectories = 4;
constexpr int kMatchNames = 18;
constexpr int kMatchDrives = 28;

std::uint64_t where(VBinaryStream& stream) {
  std::int64_t at = 0;
  stream.GetCurFilePos(at);
  return static_cast<std::uint64_t>(at);
}

// The drive (`drive`, or else the name's own) and the first `levels`
// directory levels of `name`.
std::string upToLevel(VFileName& name, int levels, const std::string* drive = nullptr) {
  std::string out = drive ? *drive : name.GetDrivePath();
  const char separator = name.GetPathSeparator();
  for (int i = 1; i <= levels; ++i) {
    out += name.GetPathPart(i, false);
    out += separator;
  }
  return out;
}

// Directory levels in a record name ("a\\" one, "x\\y\\z\\" three).
int levelsIn(const std::string& name) {
  int levels = 0;
  for (std::size_t start = 0; start < name.size(); ++levels) {
    const std::size_t end = name.find('\\', start);
    start = end == std::string::npos ? name.size() : end + 1;
  }
  return levels;
}

// A level name that a pattern level matches only by being the same name.
bool isPlainLevel(const std::string& level) {
  return !level.empty() && std::all_of(level.begin(), level.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

// ---- FILE_BROWSE_CTX ----

FILE_BROWSE_CTX::FILE_BROWSE_CTX(VCatalogStreamV5* owner, const std::string& parent, std::uint64_t at,
                                 int parentLevels)
    : stream(owner), parentPath(parent) {
  if (parent.empty()) {
    atTop = true;
    started = true;
    itemsLeft = owner->IndexWord(at);
    itemPos = at + 4;
    owner->previousCtx = *this;
    owner->savedCtx = *this;
    return;
  }
  recordAt = at;
  // Each record is reached once in a tree: one met again means a loop.
  if (!owner->recordsEntered.insert(at).second) owner->Corrupt("a child list loops");
  std::uint64_t next = 0;
  // A drive's root directory is stored with an empty name (its path is the
  // drive's); MoveDown refuses one below a directory.
  const std::string name = owner->IndexString(at, next);
  path = parent + name;
  pathLevels = parentLevels + levelsIn(name);
  itemsLeft = owner->IndexWord(next);
  itemPos = next + 4;
  // The child list's offset follows the runs: with itemPos 100 and 3 runs it is at 124. The 64-bit
  // factor keeps a huge damaged count from wrapping round before CheckedOffset sees it.
  const std::uint32_t list = owner->IndexWord(owner->CheckedOffset(itemPos + 8ull * itemsLeft));
  if (list != kNone) {
    childrenLeft = owner->IndexWord(owner->CheckedOffset(list));
    childPos = list + 4ull;
  }
}

// Queues one child per call at the back of the stream's contexts and returns false once the child
// list is used up. FindEntry works on the front context, so the walk goes breadth first and this
// context stays in front until its last child is queued.
bool FILE_BROWSE_CTX::MoveDown() {
  std::uint64_t at = 0;
  do {
    if (childrenLeft == 0) {
      if (atTop) started = true;
      return false;
    }
    --childrenLeft;
    at = stream->CheckedOffset(stream->IndexWord(childPos));
    childPos += 4;
  } while (stream->OutsidePattern(pathLevels, at));
  std::unique_ptr<FILE_BROWSE_CTX> next(new FILE_BROWSE_CTX(stream, path, at, pathLevels));
  if (!atTop && next->path == path) stream->Corrupt("a directory record without a name");
  // Children of a directory at the pattern's depth remember that record, and deeper ones inherit
  // it, so that ListedInTarget can read it again. FindEntry sets `levels` while handling the
  // directory's own entry.
  const bool atTarget = !atTop && levels == stream->patternLevels;
  next->targetAt = atTarget ? recordAt : targetAt;
  next->targetParent = atTarget ? parentPath : targetParent;
  if (atTop) {
    // Clearing `started` makes FindEntry call MoveDown again for the same drive. When the children
    // run out it is set again, and FindEntry asks Next for the following drive.
    started = false;
  } else {
    stream->previousCtx = stream->savedCtx;
  }
  stream->savedCtx = *next;
  stream->contexts.push_back(std::move(next));
  return true;
}

// Yields a drive at the top; elsewhere first the directory itself, with `started` set, then the
// entries of its runs, with `started` clear. The caller tells the two apart by that flag. A record
// without runs yields nothing, not even itself, and FindEntry goes straight to its children.
bool FILE_BROWSE_CTX::Next(VCatalogEntry& entry, bool& noMatch, std::vector<std::unique_ptr<int>>& types) {
  types.clear();
  noMatch = false;
  if (skipEntries) {
    itemsLeft = 0;
    return false;
  }
  VBinaryStream& s = *stream->stream;
  const int kind = stream->pattern.GetNameSpace();
  if (atTop) {
    if (itemsLeft == 0) return false;
    --itemsLeft;
    started = true;
    std::uint64_t next = 0;
    path = stream->IndexString(itemPos, next);
    entry.type = VCatalogEntry::TYPE_DRIVE;
    entry.name = VFileName(path, kind);
    const std::uint32_t list = stream->IndexWord(next);
    itemPos = next + 4;
    childrenLeft = 0;
    if (list != kNone) {
      childrenLeft = stream->IndexWord(stream->CheckedOffset(list));
      childPos = list + 4ull;
    }
    return true;
  }
  if (itemsLeft == 0) return false;
  if (firstItem) {
    firstItem = false;
    started = true;
    entry.type = VCatalogEntry::TYPE_DIRECTORY;
    entry.name = VFileName(path, kind);
    if (strcasecmp(entry.name.GetPart(NAM_CODE_VOLUMEPART).c_str(), "$EXCHMAPI$") == 0) {
      // The index keeps a segment-type byte before each level's name.
      const int count = entry.name.GetNbOfLevels();
      const char separator = entry.name.GetPathSeparator();
      std::string directory;
      for (int i = 1; i <= count; ++i) {
        std::string level = entry.name.GetPathPart(i, false);
        int type = 1;
        // The type is the byte's value, 1 to 9, not a digit character. A level without one counts
        // as type 1, and types[i - 1] belongs to level i.
        if (!level.empty() && level[0] >= 1 && level[0] <= 9) {
          type = level[0];
          level.erase(0, 1);
        }
        types.emplace_back(new int(type));
        directory += level;
        directory += separator;
      }
      entry.name.SetPart(NAM_CODE_DIRPART, directory.c_str(), true);
      // Entries and child records build their names on `path`, so the type bytes have to be gone
      // from it before either is read.
      path = entry.name.GetPath();
    }
    return true;
  }
  // A run of no entries (only in a damaged index) is passed over.
  while (runLeft == 0) {
    // itemsLeft still counts the run being read, so the first run is loaded without a decrement.
    // With 2 runs it is 2 during the first and 1 during the second, and reaches 0 when that one
    // ends.
    if (started) {
      started = false;
    } else if (--itemsLeft == 0) {
      return false;
    }
    entryPos = stream->CheckedOffset(stream->IndexWord(itemPos));
    runLeft = stream->IndexWord(itemPos + 4);
    itemPos += 8;
  }
  --runLeft;
  // Index reads and other contexts move the shared stream between calls, so each entry starts with
  // a seek and its end is kept for the next one.
  s.SetCurFilePos(static_cast<std::int64_t>(entryPos));
  // An entry that does not match is still decoded in full, because the next one may borrow the
  // start of its name.
  noMatch = !stream->ReadEntry(path, entry);
  entryPos = where(s);
  return true;
}

// ---- VCatalogStreamV5 ----

std::uint64_t VCatalogStreamV5::CheckedOffset(std::uint64_t offset) const {
  if (offset < kHeaderSize || offset >= fileSize) Corrupt("an offset outside the file");
  return offset;
}

// Serves index reads from up to four windows of 64 KiB, refilling the least recently used when all
// are taken. The returned pointer holds only until the next call, which may refill the window
// under it.
const unsigned char* VCatalogStreamV5::IndexBytes(std::uint64_t at, std::uint32_t n, std::uint64_t* available) {
  constexpr std::uint64_t kWindowBytes = 64 * 1024;
  constexpr std::size_t kWindows = 4;
  IndexWindow* use = nullptr;
  for (IndexWindow& w : windows) {
    // The whole range has to fit: in a full window starting at 1000, four bytes at 66532 end
    // exactly at its end and are served, while four at 66533 need another window.
    if (at >= w.start && at + n <= w.start + w.bytes.size()) use = &w;
  }
  if (!use) {
    if (n > kWindowBytes || at + n > fileSize) Corrupt("a read past the end of the file");
    if (windows.size() < kWindows) {
      windows.emplace_back();
      use = &windows.back();
    } else {
      use = &*std::min_element(windows.begin(), windows.end(),
                               [](const IndexWindow& a, const IndexWindow& b) { return a.lastUse < b.lastUse; });
    }
    use->start = at;
    use->bytes.resize(static_cast<std::size_t>(std::min(kWindowBytes, fileSize - at)));
    stream->SetCurFilePos(static_cast<std::int64_t>(at));
    use->bytes.resize(stream->ReadRawData(use->bytes.data(), static_cast<unsigned>(use->bytes.size())));
    if (use->bytes.size() < n) {
      // Emptied before the throw, so that a later read cannot take the short window for a good
      // one.
      use->bytes.clear();
      Corrupt("a read past the end of the file");
    }
  }
  use->lastUse = ++windowUses;
  if (available) *available = use->start + use->bytes.size() - at;
  return use->bytes.data() + (at - use->start);
}

// Returns true only when a level is certain to fail. With pattern levels a and b, a record "c\"
// below one level is outside, since c is not b. Wildcard levels, names that are not plain and
// levels deeper than the pattern all return false, leaving the decision to FindEntry.
bool VCatalogStreamV5::OutsidePattern(int parentLevels, std::uint64_t at) {
  if (literalLevels.empty()) return false;
  std::uint64_t next = 0;
  const std::string name = IndexString(at, next);
  int level = parentLevels;
  for (std::size_t start = 0; start < name.size();) {
    std::size_t end = name.find('\\', start);
    if (end == std::string::npos) end = name.size();
    if (++level > static_cast<int>(literalLevels.size())) return false;
    const std::string& wanted = literalLevels[static_cast<std::size_t>(level - 1)];
    const std::string given = name.substr(start, end - start);
    if (!wanted.empty() && isPlainLevel(given) && strcasecmp(given.c_str(), wanted.c_str()) != 0) return true;
    start = end + 1;
  }
  return false;
}

std::uint32_t VCatalogStreamV5::IndexWord(std::uint64_t at) { return coding::get_le32(IndexBytes(at, 4)); }

// Sets `next` just past the zero byte: a three-letter name at 500 gives 504. A name with no end
// within 64 KiB is treated as damage.
std::string VCatalogStreamV5::IndexString(std::uint64_t at, std::uint64_t& next) {
  std::uint64_t available = 0;
  const unsigned char* bytes = IndexBytes(at, 1, &available);
  const void* end = std::memchr(bytes, 0, static_cast<std::size_t>(available));
  if (!end && at + available < fileSize) {
    // The name runs past its window: a window of its own from the name on.
    const std::uint32_t reach = static_cast<std::uint32_t>(std::min<std::uint64_t>(64 * 1024, fileSize - at));
    bytes = IndexBytes(at, reach, &available);
    end = std::memchr(bytes, 0, static_cast<std::size_t>(available));
  }
  if (!end) Corrupt("a name without its end");
  const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - bytes);
  next = at + length + 1;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Logs the error and always throws. Callers depend on that: IndexString, for one, goes on to use
// `end` without another check.
void VCatalogStreamV5::Corrupt(const char* what) const {
  VaultUtilities::Error error = ReadError();
  error.addChildError(std::runtime_error(what));
  error.logShow(nullptr);
  throw error;
}

// Decodes the entry at the stream's position and returns whether it matches the pattern. The
// fields follow one another without offsets, so they have to be read in this order. On a mismatch
// entry.name is not set.
bool VCatalogStreamV5::ReadEntry(const std::string& directory, VCatalogEntry& entry) {
  try {
    VBinaryStream& s = *stream;
    std::uint16_t flags = 0;
    s.ReadInt16(flags);
    // Bits 12 to 14 hold the type: flags 0x1234 give 1, a directory, and 0x0234 give 0, a file.
    const unsigned type = flags >> 12 & 7;
    if (type > 1) throw std::runtime_error("an entry of an unknown type");
    ReadFixedPart(flags, entry, readLastId, readLastZone);
    std::uint8_t space = 0;
    s.ReadBytes(&space, 1);
    if (space > 8) throw std::runtime_error("an entry of an unknown name space");
    std::uint16_t prefix = 0;
    s.ReadInt16(prefix);
    if (prefix > readPreviousName.size()) throw std::runtime_error("a prefix longer than the previous name");
    // Names are stored as the difference from the one before: after "report1.txt", prefix 6 and
    // the string "2.txt" give "report2.txt".
    readPreviousName.resize(prefix);
    readPreviousName += s.ReadString();
    entry.type = type ? VCatalogEntry::TYPE_DIRECTORY_V5 : VCatalogEntry::TYPE_FILE;
    VFileName full(directory + readPreviousName, space);
    const bool matched = full.Matches(pattern, kMatchNames);
    if (matched) entry.name = (searchFlags & kFullNames) ? full : VFileName(readPreviousName, space);
    return matched;
  } catch (const std::exception& cause) {
    VaultUtilities::Error error = WithCause(ReadError(), cause);
    error.logShow(nullptr);
    throw error;
  }
}

void VCatalogStreamV5::ClearSearch() {
  pattern = VFileName();
  searchFlags = 0;
  readLastId = 0;
  readLastZone = 0;
  readPreviousName.clear();
  lastListed.clear();
  listedPaths.clear();
  patternLevels = 0;
  literalLevels.clear();
  recursive = false;
  targetReached = false;
  recordsEntered.clear();
  contexts.clear();
}

// With `first` set, starts a new search; otherwise continues the one whose contexts are still
// queued, and the pattern given is not parsed again. Returns false when nothing more matches or
// the catalog has no index.
bool VCatalogStreamV5::ReadEntry(const char* text, int space, unsigned flags, bool first, VCatalogEntry& entry) {
  std::string given = text ? text : "";
  space = CheckSearchArguments(given, space, flags, first);
  entry.Clear();
  try {
    if (first) {
      ClearSearch();
      if (indexOffset == 0) {
        log_show(nullptr, kModule, 4098, "catalog " + FileName() + " has no index");
        return false;
      }
      fileSize = stream->GetStreamSize();
      windows.clear();  // a search reads the file as it is now
      const std::uint64_t top = CheckedOffset(indexOffset);
      pattern = VFileName(given, space);
      searchFlags = flags;
      descend = true;
      std::string drive;
      if (space == 2 && !(flags & kUniversalSearch)) {
        const std::string drivePath = pattern.GetDrivePath();
        if (pattern.GetPart(NAM_CODE_FILEPART).empty()) {
          const bool noDrive = drivePath.empty() || drivePath.back() == '/';
          drive = !noDrive && pattern.GetNbOfLevels() == 0 ? "/" : "";
        } else {
          drive = drivePath;
        }
      }
      pattern.SetPart(NAM_CODE_SERVERPART, "");
      if (space != 2) drive = pattern.GetPart(NAM_CODE_VOLUMEPART);
      // A pattern with no drive, directory or file part asks for the drives themselves, so
      // FindEntry returns each drive and never goes below it.
      if (drive.empty() && pattern.GetPart(NAM_CODE_DIRPART).empty() && pattern.GetPart(NAM_CODE_FILEPART).empty()) {
        descend = false;
      }
      if (descend) {
        if (pattern.GetPart(NAM_CODE_FILEPART).empty()) pattern.SetPart(NAM_CODE_FILEPART, "*.*", true);
        bool dot = false;
        patternLevels = pattern.GetNbOfLevels(&dot);
        recursive = dot;
      }
      // Pruning by level needs a fixed depth, which a recursive pattern lacks, and the backslash
      // at which OutsidePattern splits names. A level that is not plain is stored as an empty
      // string, which rules nothing out but keeps the positions aligned.
      if (descend && !recursive && pattern.GetPathSeparator() == '\\' &&
          strcasecmp(pattern.GetPart(NAM_CODE_VOLUMEPART).c_str(), "$EXCHMAPI$") != 0) {
        for (int level = 1; level <= patternLevels; ++level) {
          const std::string name = pattern.GetPathPart(level, false);
          literalLevels.push_back(isPlainLevel(name) ? name : std::string());
        }
      }
      contexts.emplace_back(new FILE_BROWSE_CTX(this, "", top, 0));
    }
    return FindEntry(entry);
  } catch (const VaultUtilities::Error& error) {
    throw VaultUtilities::Error(error);
  } catch (...) {
    throw VaultUtilities::Error(kModule, kPlainError, std::string("error in VCatalogStreamV5::FindEntry()"));
  }
}

// Reads the runs of the directory at the pattern's depth again, to see whether the sub-directory
// is also an entry there, which the walk has returned already. `name` must be in the form
// ReadEntry gives: the full path with kFullNames, else the bare name.
bool VCatalogStreamV5::ListedInTarget(const FILE_BROWSE_CTX& d, const std::string& name) {
  if (d.targetAt == 0) return false;
  // The look-ahead shares the stream and the decoding state with the walk.
  const std::uint64_t at = [this] {
    std::int64_t p = 0;
    stream->GetCurFilePos(p);
    return static_cast<std::uint64_t>(p);
  }();
  const std::int32_t id = readLastId;
  const std::uint16_t zone = readLastZone;
  const std::string previous = readPreviousName;
  // The look-ahead enters a record the walk has entered already.
  const bool entered = recordsEntered.erase(d.targetAt) != 0;
  FILE_BROWSE_CTX look(this, d.targetParent, d.targetAt, 0);
  VCatalogEntry item;
  bool noMatch = false;
  std::vector<std::unique_ptr<int>> types;
  bool found = false;
  while (!found && look.Next(item, noMatch, types)) {
    // `started` is still set for the directory's own entry, which must not count as a listing.
    found = !noMatch && !look.started && item.name.GetPath() == name;
    item.Clear();
  }
  stream->SetCurFilePos(static_cast<std::int64_t>(at));
  readLastId = id;
  readLastZone = zone;
  readPreviousName = previous;
  if (!entered) recordsEntered.erase(d.targetAt);
  return found;
}

// Works on the front context until it has an entry to return, and keeps the queue for the next
// call. Contexts are held by pointer, so `d` survives a push by MoveDown, but it is gone after
// pop_front.
bool VCatalogStreamV5::FindEntry(VCatalogEntry& entry) {
  std::vector<std::unique_ptr<int>> types;
  while (!contexts.empty()) {
    FILE_BROWSE_CTX& d = *contexts.front();
    if (d.atTop && !d.started) {
      if (!descend || !d.MoveDown()) d.started = true;
      continue;
    }
    VCatalogEntry item;
    bool noMatch = false;
    if (!d.Next(item, noMatch, types)) {
      // The entries are used up, so each pass queues one more child, and the context leaves the
      // queue when none is left.
      if (!descend || d.atTop || !d.MoveDown()) contexts.pop_front();
      continue;
    }
    if (noMatch) continue;
    if (!descend) {
      entry = item;
      return true;
    }
    if (d.atTop) {
      if (d.started && item.name.Matches(pattern, kMatchDrives)) d.MoveDown();
      continue;
    }
    if (!d.started) {
      entry = item;
      return true;
    }
    // The directory's own entry.
    const int f = item.name.GetNbOfLevels();
    const int L = patternLevels;
    d.levels = f;
    if (f <= L) {
      // Only the first f levels are compared, as the directory may lie above the pattern's depth.
      // At that depth its entries are read next; above it they are skipped and only its children
      // are followed.
      VFileName reached(upToLevel(item.name, f), item.name.GetNameSpace());
      // A pattern without a drive stands for its levels on every drive.
      const std::string drive = item.name.GetDrivePath();
      const bool anyDrive = pattern.GetPart(NAM_CODE_VOLUMEPART).empty();
      VFileName wanted(upToLevel(pattern, f, anyDrive ? &drive : nullptr), pattern.GetNameSpace());
      if (!reached.Matches(wanted, kMatchNames)) {
        // Directories of one level need not follow each other in the
        // queue: the others are still walked.
        contexts.pop_front();
      } else if (f == L) {
        targetReached = true;
      } else {
        d.skipEntries = true;
        if (!d.MoveDown()) contexts.pop_front();
      }
      continue;
    }
    // The level-(L+1) directory as a name, so that its last level meets the pattern's file part.
    std::string sub = upToLevel(item.name, L + 1);
    sub.pop_back();
    if (!VFileName(sub, item.name.GetNameSpace()).Matches(pattern, kMatchNames)) {
      // A recursive search keeps the context, so that its own entries and children are still
      // walked; otherwise neither is read.
      if (!recursive) contexts.pop_front();
      continue;
    }
    const std::string name = item.name.GetPathPart(L + 1, false);
    item.name = VFileName(name, item.name.GetNameSpace());
    item.id = types.size() > static_cast<std::size_t>(L) ? *types[static_cast<std::size_t>(L)] : 1;
    // One listing per sub-directory, whatever records lie below it.
    bool skip = !listedPaths.insert(sub).second;
    lastListed = name;
    if (!skip && (searchFlags & kUniqueDirectories)) {
      skip = ListedInTarget(d, (searchFlags & kFullNames) ? sub : name);
    }
    // Has to come after ListedInTarget, which still reads `d`.
    if (!recursive) contexts.pop_front();
    if (!skip) {
      entry = item;
      return true;
    }
  }
  return false;
}
