// The index build of a written version-5 catalog: six streaming passes over
// "CatDir1.tmp" (runs), "CatDir2.tmp" (directory records) and the hash
// table "CatDirH.tmp", so that memory holds only the drive list and one
// record at a time, besides a bounded page cache of each file: the passes
// update records at scattered offsets, which the cache turns into a few
// large transfers. A cache lives as long as its file is used, so a file
// that fits is read once and written back at most once; the files are
// deleted unsynced.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/catalog_stream_v5.h"
#include "formats/hash_table.h"
#include "foundation/checked_cast.h"
#include "logging/log_show.h"
#include "logging/progress.h"
#include "platform/coding.h"
#include "storage_io/paged_file.h"
#include "storage_io/path_helpers.h"

namespace {

constexpr unsigned kPlainError = 4099;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr int kPasses = 6;
const char kHashName[] = "CatDirH.tmp";
// The most memory the cache of each temporary file holds: enough for the
// files of a million directories, so that up to there no pass reads or
// writes a page of them twice. Only the pages a file has take memory.
constexpr std::size_t kCacheBytes = 128u << 20;
constexpr std::uint32_t kPageSize = 16 * 1024;
// How much of the merged index is written before its write-back starts.
constexpr std::uint64_t kWriteBackBytes = 8u << 20;
// How much of the merged index is gathered before it is appended.
constexpr std::size_t kMergePiece = 64 * 1024;

// Parent paths met while finding parents, kept in at most kAncestors places with
// the parent each gives: a directory without a record of its own is met
// again for every directory below it, and each meeting would cost a parse
// and a probe for it and for each of its ancestors up to one with a record.
struct Ancestor {
  bool used = false;
  std::string path;
  std::uint32_t parent = 0;
};
constexpr std::size_t kAncestors = 4096;  // a power of two

// The place of a parent path among `places` (a power of two), from its
// bytes eight at a time.
std::size_t ancestorPlace(std::string_view path, std::size_t places) {
  std::uint64_t h = path.size() * 0x9E3779B97F4A7C15ull;
  std::size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, path.data() + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  std::uint64_t rest = 0;
  std::memcpy(&rest, path.data() + i, path.size() - i);
  h = (h ^ rest) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(h >> 40) & (places - 1);
}

// A directory path of the common form "X:\" then levels, each ending with a
// backslash and made of characters Win32 names give no other meaning (no
// "." or ".." level): its drive is its first three characters and its
// levels are its backslashes after them, so no parse is needed. `levels`
// gets their number; false for any other path.
bool plainDirectory(const char* path, std::size_t size, int nameSpace, int& levels) {
  if (nameSpace != 8 || size < 3 || path[1] != ':' || path[2] != '\\' || path[size - 1] != '\\') return false;
  const char letter = path[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  // What each byte is within a level: 0 plain, 1 a dot, 2 the backslash
  // that ends the level, 3 refused.
  static const auto kinds = [] {
    std::array<unsigned char, 256> kind{};
    for (int c = 0; c < 32; ++c) kind[c] = 3;
    for (const unsigned char c : {'/', '*', '?', ':', '"', '<', '>', '|'}) kind[c] = 3;
    kind['.'] = 1;
    kind['\\'] = 2;
    return kind;
  }();
  levels = 0;
  bool onlyDots = true;
  std::size_t start = 3;
  for (std::size_t i = 3; i < size; ++i) {
    switch (kinds[static_cast<unsigned char>(path[i])]) {
      case 0:
        onlyDots = false;
        break;
      case 1:
        break;
      case 2:
        if (i == start || onlyDots) return false;
        ++levels;
        start = i + 1;
        onlyDots = true;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool plainDirectory(const std::string& path, int nameSpace, int& levels) {
  return plainDirectory(path.data(), path.size(), nameSpace, levels);
}

// The drive of a directory path of `size` bytes into `drive`.
void driveOf(const char* path, std::size_t size, int nameSpace, std::string& drive) {
  int levels = 0;
  if (plainDirectory(path, size, nameSpace, levels)) {
    drive.assign(path, 3);
  } else {
    drive = VFileName(std::string(path, size), nameSpace).GetDrivePath();
  }
}

// Where the search for a directory's parent goes on, into `up` (whose
// room is kept from one directory to the next): its drive when it has at
// most one level (`isDrive`), else its parent path.
void upOf(const std::string& path, int nameSpace, bool& isDrive, std::string& up) {
  int levels = 0;
  if (plainDirectory(path, nameSpace, levels)) {
    isDrive = levels <= 1;
    up.assign(path, 0, isDrive ? 3 : path.rfind('\\', path.size() - 2) + 1);
    return;
  }
  VFileName name(path, nameSpace);
  isDrive = name.GetNbOfLevels() <= 1;
  up = isDrive ? name.GetDrivePath() : name.GetParentPath();
}

[[noreturn]] void passError(const char* file, const char* text) {
  throw VaultUtilities::Error(30, kPlainError, std::string(file) + text);
}

// One record of "CatDir1.tmp". Its path lies in the cache where the file
// is held whole, else in `room`; either way until the record's place is
// read again.
struct Run {
  std::uint64_t at = 0;
  std::uint32_t next = 0;
  const char* path = nullptr;
  std::size_t length = 0;
  std::uint32_t position = 0;
  std::uint32_t count = 0;
  std::uint32_t hash = 0;
  std::string room;
};

// Reads the record of "CatDir1.tmp" at `at` (its next word first set to 0
// when `consume`), its path only when `withPath`; the offset after it, or
// 0 when the file ends inside it.
std::uint64_t readRun(VPagedFile& runs, std::uint64_t at, Run& run, bool consume, bool withPath) {
  run.at = at;
  if (at + 4 > runs.Size()) return 0;
  run.next = runs.ReadWord(at);
  if (consume) runs.WriteWord(at, 0);
  const std::uint64_t after = runs.SkipString(at + 4);
  if (after == 0 || after + 8 > runs.Size()) return 0;
  run.length = static_cast<std::size_t>(after - at - 5);
  if (withPath) {
    if (const unsigned char* bytes = runs.Bytes(at + 4, run.length + 1)) {
      run.path = reinterpret_cast<const char*>(bytes);
    } else {
      runs.ReadString(at + 4, run.room);
      run.path = run.room.c_str();
    }
  }
  run.position = runs.ReadWord(after);
  run.count = runs.ReadWord(after + 4);
  return after + 8;
}

// The records of "CatDir1.tmp" in file order, read ahead of their use so
// that the hash slot of each is on its way from memory while the records
// before it are placed. They are read in batches and their slots fetched
// together: a slot's page is seldom in the translation cache, and fetches
// started one at a time between records would each wait for the walk of
// the page tables alone.
class RunsAhead {
 public:
  RunsAhead(VPagedFile& runs, const VHashTable& table) : runs_(runs), table_(table), end_(runs.Size()) {}

  // The next record with its path's stored hash, until the next call;
  // null after the last. Its next word is read anew: the records before it
  // may have changed it since it was read ahead.
  const Run* Next() {
    if (count_ <= kAhead / 2 && readAt_ < end_) {
      const std::size_t first = count_;
      while (count_ < kAhead && readAt_ < end_) {
        Ahead& ahead = ring_[(head_ + count_) % kAhead];
        ahead.after = readRun(runs_, readAt_, ahead.run, false, true);
        ++count_;
        if (ahead.after == 0) {
          readAt_ = end_;  // a broken record ends the reading; it fails when its turn comes
        } else {
          ahead.run.hash = table_.StoredHash(ahead.run.path, ahead.run.length);
          readAt_ = ahead.after;
        }
      }
      for (std::size_t i = first; i < count_; ++i) table_.PrefetchSlot(ring_[(head_ + i) % kAhead].run.hash);
    }
    if (count_ == 0) return nullptr;
    Ahead& ahead = ring_[head_];
    if (ahead.after == 0) passError("CatDir1.tmp", " error reading data");
    ahead.run.next = runs_.ReadWord(ahead.run.at);
    head_ = (head_ + 1) % kAhead;
    --count_;
    return &ahead.run;
  }

 private:
  static constexpr std::size_t kAhead = 32;
  struct Ahead {
    Run run;
    std::uint64_t after = 0;
  };
  VPagedFile& runs_;
  const VHashTable& table_;
  const std::uint64_t end_;
  std::uint64_t readAt_ = 0;
  Ahead ring_[kAhead];
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::string VCatalogStreamV5::TemporaryPath(const char* name) const {
  VFileName place(stream->GetName());
  place.SetPart(NAM_CODE_FILEPART, name, true);
  return place.GetPath();
}

int VCatalogStreamV5::ShowProgress(const boost::shared_ptr<VProgress>& progress, int lastPercent, std::uint64_t done,
                                   std::uint64_t total, int pass, int passes) {
  if (!progress) return 0;
  const double share = total ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 100.0;
  int percent = CHECKED_CAST(int, static_cast<long long>(share));
  if (percent > 100) percent = 100;
  if (percent != lastPercent && total > 10000) {
    progress->SetStatusMsg(VaultUtilities::formatMessage("Optimizing catalog: %d of %d (%d%%)", pass, passes, percent),
                           0);
  }
  return percent;
}

std::uint64_t VCatalogStreamV5::ParentWordOf(VPagedFile& dirs, std::uint64_t at, std::string& path) {
  const std::uint64_t after = dirs.ReadString(at, path);
  if (after == 0) passError("CatDir2.tmp", " error reading data");
  return after;
}

std::uint64_t VCatalogStreamV5::ParentWordOf(VPagedFile& dirs, std::uint64_t at) {
  const std::uint64_t after = dirs.SkipString(at);
  if (after == 0) passError("CatDir2.tmp", " error reading data");
  return after;
}

std::uint64_t VCatalogStreamV5::RecordEndOf(VPagedFile& dirs, std::uint64_t parentWord) {
  // parent (4), parent path length (2), child list (4), reserved (4), runs
  const std::uint32_t runs = dirs.ReadWord(parentWord + 14);
  return parentWord + 18 + 8ull * runs;
}

std::uint64_t VCatalogStreamV5::ChildListWordOf(VPagedFile& dirs, std::uint64_t at, std::size_t& pathLength) {
  const std::uint64_t afterPath = ParentWordOf(dirs, at);
  pathLength = static_cast<std::size_t>(afterPath - at - 1);
  return at < index2.driveListStart ? afterPath + 6 : afterPath;
}

void VCatalogStreamV5::Optimize1_UpdateDirIndx1(boost::shared_ptr<VProgress> progress) {
  hashTable = std::make_shared<VHashTableCAT>();
  VHashTableCAT& table = *hashTable;
  table.Create(TemporaryPath(kHashName).c_str(), 8, CHECKED_CAST(int, runCount), 0.1f);
  index2.drives.clear();
  index2.directoryCount = 0;
  runsCache.reset(
      new VPagedFile(index1, VPagedFile::CacheFor(index1.GetStreamSize(), kCacheBytes, kPageSize), kPageSize));
  VPagedFile& runs = *runsCache;
  RunsAhead records(runs, table);
  std::string drive;
  int percent = -1;
  for (std::uint32_t done = 0;; ++done) {
    percent = ShowProgress(progress, percent, done, runCount, 1, kPasses);
    const Run* run = records.Next();
    if (!run) break;
    const auto at = CHECKED_CAST(std::uint32_t, run->at);
    std::uint32_t previous = 0;
    if (table.Update(run->path, run->hash, at, previous, runs)) {
      runs.WriteWord(previous, at);
    } else {
      driveOf(run->path, run->length, nameSpace, drive);
      bool known = false;
      for (const auto& d : index2.drives) known = known || d->path == drive;
      if (!known) index2.drives.emplace_back(new DRV(drive.c_str()));
      ++index2.directoryCount;
    }
  }
  ShowProgress(progress, percent, runCount, runCount, 1, kPasses);
}

void VCatalogStreamV5::Optimize2_BuildDirIndx2(boost::shared_ptr<VProgress> progress) {
  // A table for as many keys as pass 1's, whose file never received a
  // page, is that table emptied: making its file again would only cost a
  // deletion and a creation in the folder.
  std::shared_ptr<VHashTableCAT> kept = std::move(hashTable);
  if (!kept || index2.directoryCount != runCount || !kept->Clear()) {
    if (kept) kept->Close(1);
    kept = std::make_shared<VHashTableCAT>();
    kept->Create(TemporaryPath(kHashName).c_str(), 8, CHECKED_CAST(int, index2.directoryCount), 0.1f);
  }
  VHashTable& table = *kept;
  VPagedFile& runs = *runsCache;
  // "CatDir2.tmp" holds no more than the run records with 34 bytes more per
  // directory (its record's words, its head and its slot) and the drive list.
  std::uint64_t dirsBytes = runs.Size() + 34ull * index2.directoryCount + 4;
  for (const auto& drive : index2.drives) dirsBytes += drive->path.size() + 9;
  dirsCache.reset(new VPagedFile(index2, VPagedFile::CacheFor(dirsBytes, kCacheBytes, kPageSize), kPageSize));
  VPagedFile& dirs = *dirsCache;
  // Pass 2: one record per directory, its runs gathered along the next links.
  RunsAhead records(runs, table);
  Run later;
  std::uint64_t end2 = 0;
  int percent = -1;
  for (std::uint32_t done = 0;; ++done) {
    percent = ShowProgress(progress, percent, done, runCount, 2, kPasses);
    const Run* run = records.Next();
    if (!run) break;
    if (run->next == 0) continue;  // a later run, already gathered
    std::uint32_t record = CHECKED_CAST(std::uint32_t, end2);
    // The path, then parent, parent path length, child list, reserved, the
    // run count and the first run; later runs follow, counted.
    dirs.Write(end2, run->path, run->length + 1);
    end2 += run->length + 1;
    unsigned char words[26];
    coding::put_le32(words, kNone);
    coding::put_le16(words + 4, 0);
    coding::put_le32(words + 6, kNone);
    coding::put_le32(words + 10, kNone);
    coding::put_le32(words + 14, 1);
    coding::put_le32(words + 18, run->position);
    coding::put_le32(words + 22, run->count);
    dirs.Write(end2, words, sizeof words);
    const std::uint64_t countAt = end2 + 14;
    end2 += sizeof words;
    std::uint32_t count = 1;
    for (std::uint32_t next = run->next; next != kNone; next = later.next) {
      if (readRun(runs, next, later, true, false) == 0) {
        passError("CatDir1.tmp", " resolving offsets: index file is corrupted");
      }
      coding::put_le32(words, later.position);
      coding::put_le32(words + 4, later.count);
      dirs.Write(end2, words, 8);
      end2 += 8;
      ++count;
    }
    if (count != 1) dirs.WriteWord(countAt, count);
    table.Hash(run->path, run->hash, dirs, record, 1);
  }
  ShowProgress(progress, percent, runCount, runCount, 2, kPasses);

  index2.driveListStart = end2;
  std::string out;
  coding::append_le32(out, CHECKED_CAST(std::uint32_t, index2.drives.size()));
  for (const auto& drive : index2.drives) {
    drive->offset = CHECKED_CAST(std::uint32_t, end2 + out.size());
    out += drive->path;
    out.push_back('\0');
    coding::append_le32(out, kNone);
    coding::append_le32(out, kNone);
  }
  dirs.Write(end2, out.data(), out.size());
  index2.dataEnd = end2 + out.size();
  // The runs file keeps its links and consumed marks for whoever reads it
  // before it goes; "CatDir2.tmp" is read by nobody but these passes.
  runs.Flush();
  runsCache.reset();
  index1.Discard();

  // Pass 3: each directory's parent, the nearest ancestor with a record or the drive.
  // No more places than directories: a small catalog has little to remember.
  std::size_t places = 16;
  while (places < kAncestors && places < index2.directoryCount) places *= 2;
  std::vector<Ancestor> ancestors(places);
  // The parent of a directory whose search starts at `s` (`isDrive`: its
  // drive); the paths met on the way without a record are kept in `met`.
  std::vector<std::string> met;
  auto parentOf = [&](bool isDrive, std::string& s) {
    std::size_t depth = 0;
    std::uint32_t parent = kNone;
    for (;;) {
      // A name without a drive (a bare or relative name, or one of another
      // name space read as a Win32 name) has the empty drive pass 1 listed
      // for it: only a directory search that loses its path is corrupt.
      if (s.empty() && !isDrive) passError("CatDir2.tmp", " index file is corrupted");
      if (isDrive) {
        for (const auto& d : index2.drives) {
          if (d->path == s) parent = d->offset;
        }
        if (parent == kNone) passError("CatDir2.tmp", " drive not found: index file is corrupted");
        break;
      }
      const Ancestor& known = ancestors[ancestorPlace(s, ancestors.size())];
      if (known.used && known.path == s) {
        parent = known.parent;
        break;
      }
      if (table.Hash(s.c_str(), dirs, parent, 0)) {
        if (depth == met.size()) met.emplace_back();
        met[depth++].swap(s);
        break;
      }
      if (depth == met.size()) met.emplace_back();
      met[depth].swap(s);
      upOf(met[depth++], nameSpace, isDrive, s);
    }
    // Every path met leads to the same parent.
    for (std::size_t i = 0; i < depth; ++i) {
      Ancestor& place = ancestors[ancestorPlace(met[i], ancestors.size())];
      place.used = true;
      place.path.swap(met[i]);
      place.parent = parent;
    }
    return parent;
  };
  std::string path;
  std::string s;
  std::uint64_t at = 0;
  percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 3, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at);
    const auto length = static_cast<std::size_t>(parentWord - at - 1);
    const auto* bytes = reinterpret_cast<const char*>(dirs.Bytes(at, length));
    int levels = 0;
    std::uint32_t parent = kNone;
    if (bytes && plainDirectory(bytes, length, nameSpace, levels) && levels > 1) {
      // The parent path is the path up to its last level: a known one
      // needs no copy.
      const std::string_view up(bytes, std::string_view(bytes, length - 1).rfind('\\') + 1);
      const Ancestor& known = ancestors[ancestorPlace(up, ancestors.size())];
      if (known.used && known.path == up) {
        parent = known.parent;
      } else {
        s.assign(up);
        parent = parentOf(false, s);
      }
    } else {
      if (bytes) {
        path.assign(bytes, length);
      } else {
        ParentWordOf(dirs, at, path);
      }
      bool isDrive = false;
      upOf(path, nameSpace, isDrive, s);
      parent = parentOf(isDrive, s);
    }
    dirs.WriteWord(parentWord, parent);
    at = RecordEndOf(dirs, parentWord);
  }
  if (at != index2.driveListStart) passError("CatDir2.tmp", " error reading data");
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 3, kPasses);
  table.Close(1);
}

void VCatalogStreamV5::Optimize3_UpdateDirIndx2(boost::shared_ptr<VProgress> progress) {
  VPagedFile& dirs = *dirsCache;
  // Pass 4: a head {child count, body offset} per parent with children.
  const std::uint64_t headsStart = index2.dataEnd;
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 4, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at);
    const std::uint32_t parent = dirs.ReadWord(parentWord);
    if (parent >= index2.dataEnd) passError("CatDir2.tmp", " index file is corrupted");
    std::size_t parentLength = 0;
    const std::uint64_t childWord = ChildListWordOf(dirs, parent, parentLength);
    const std::uint32_t head = dirs.ReadWord(childWord);
    if (head == kNone) {
      dirs.WriteWord(childWord, CHECKED_CAST(std::uint32_t, index2.dataEnd));
      dirs.WriteWord(index2.dataEnd, 1);
      dirs.WriteWord(index2.dataEnd + 4, kNone);
      index2.dataEnd += 8;
    } else {
      dirs.WriteWord(head, dirs.ReadWord(head) + 1);
    }
    at = RecordEndOf(dirs, parentWord);
  }
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 4, kPasses);
  index2.headsSize = index2.dataEnd - headsStart;
  for (std::uint64_t head = headsStart; head < headsStart + index2.headsSize; head += 8) {
    const std::uint32_t children = dirs.ReadWord(head);
    dirs.WriteWord(head + 4, CHECKED_CAST(std::uint32_t, index2.dataEnd));
    dirs.WriteWord(index2.dataEnd, 0);
    index2.dataEnd += 4 + 4ull * children;
  }
  index2.mergeBase = writePosition;

  // Pass 5: parent path lengths, and each record's final offset in its parent's body.
  const std::uint64_t headsEnd = headsStart + index2.headsSize;
  index2.shrink = 0;
  at = 0;
  percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 5, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at);
    const std::uint32_t parent = dirs.ReadWord(parentWord);
    std::size_t pathLength = 0;
    const std::uint64_t childWord = ChildListWordOf(dirs, parent, pathLength);
    const std::uint16_t parentLength = CHECKED_CAST(std::uint16_t, pathLength);
    dirs.WriteHalf(parentWord + 4, parentLength);
    std::uint32_t body = dirs.ReadWord(childWord);
    if (body >= headsStart && body < headsEnd) {
      body = dirs.ReadWord(body + 4ull);
      dirs.WriteWord(childWord, body);
    }
    const std::uint32_t filled = dirs.ReadWord(body);
    dirs.WriteWord(body, filled + 1);
    dirs.WriteWord(body + 4ull + 4ull * filled, CHECKED_CAST(std::uint32_t, index2.mergeBase + at - index2.shrink));
    index2.shrink += parentLength + 10u;
    at = RecordEndOf(dirs, parentWord);
  }
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 5, kPasses);
  index2.shrink += 4ull * index2.drives.size() + index2.headsSize;
  index2.drives.clear();
}

void VCatalogStreamV5::Optimize4_Merge(boost::shared_ptr<VProgress> progress) {
  const std::uint32_t adjust = static_cast<std::uint32_t>(index2.mergeBase - index2.shrink);
  auto adjusted = [adjust](std::uint32_t offset) { return offset == kNone ? kNone : offset + adjust; };
  VPagedFile& dirs = *dirsCache;
  std::string out;
  // The index goes to the disk as it is appended, so that little is left
  // for the catalog's final sync.
  std::uint64_t unsent = 0;
  auto flush = [&]() {
    stream->WriteBytes(out.data(), static_cast<unsigned>(out.size()));
    writePosition += out.size();
    unsent += out.size();
    out.clear();
    if (unsent >= kWriteBackBytes) {
      stream->StartWriteBack();
      unsent = 0;
    }
  };
  // The bytes from `from` on appended to `out` a piece at a time, so that
  // a long child list (a drive with millions of folders) or run list is
  // never held whole.
  auto copy = [&](std::uint64_t from, std::size_t n) {
    while (n != 0) {
      const std::size_t piece = std::min<std::size_t>(n, kMergePiece);
      if (const unsigned char* bytes = dirs.Bytes(from, piece)) {
        out.append(reinterpret_cast<const char*>(bytes), piece);
      } else {
        const std::size_t at = out.size();
        out.resize(at + piece);
        dirs.Read(from, &out[at], piece);
      }
      from += piece;
      n -= piece;
      if (out.size() >= kMergePiece) flush();
    }
  };
  std::string path;
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 6, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at);
    const std::uint32_t childList = dirs.ReadWord(parentWord + 6);
    const std::uint16_t parentLength = dirs.ReadHalf(parentWord + 4);
    const std::uint32_t runs = dirs.ReadWord(parentWord + 14);
    if (parentLength >= parentWord - at) passError("CatDir2.tmp", " index file is corrupted");
    // The path from byte parentLength on, with its NUL.
    copy(at + parentLength, static_cast<std::size_t>(parentWord - at - parentLength));
    coding::append_le32(out, runs);
    copy(parentWord + 18, 8ull * runs);
    coding::append_le32(out, adjusted(childList));
    if (out.size() >= kMergePiece) flush();
    at = parentWord + 18 + 8ull * runs;
  }
  flush();
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 6, kPasses);

  indexOffset = writePosition;
  std::int64_t saved = 0;
  stream->GetCurFilePos(saved);
  stream->SetCurFilePos(9);
  stream->WriteInt32(CHECKED_CAST(std::uint32_t, indexOffset));
  stream->SetCurFilePos(saved);
  at = index2.driveListStart;
  const std::uint32_t driveCount = dirs.ReadWord(at);
  at += 4;
  coding::append_le32(out, driveCount);
  for (std::uint32_t i = 0; i < driveCount; ++i) {
    at = ParentWordOf(dirs, at, path);
    out += path;
    out.push_back('\0');
    coding::append_le32(out, adjusted(dirs.ReadWord(at)));
    at += 8;
  }
  flush();
  if (progress && index2.directoryCount > 10000) progress->SetStatusMsg("Merging catalog...", 0);
  at += index2.headsSize;
  while (at < index2.dataEnd) {
    const std::uint32_t filled = dirs.ReadWord(at);
    coding::append_le32(out, filled);
    copy(at + 4, 4ull * filled);
    at += 4 + 4ull * filled;
  }
  flush();
}

bool VCatalogStreamV5::Close(boost::shared_ptr<VProgress> progress) {
  if (!stream) return true;
  const bool built = writing;
  try {
    if (writing) {
      // The entries go to the disk while the index is built.
      stream->StartWriteBack();
      EndRun();
      if (!index1.IsOpened()) {
        if (runCount != 0) throw VaultUtilities::Error(kModule, kPlainError, std::string("index file is missing"));
      } else {
        Optimize1_UpdateDirIndx1(progress);
        Optimize2_BuildDirIndx2(progress);
        Optimize3_UpdateDirIndx2(progress);
        Optimize4_Merge(progress);
        indexOffset2 = kNone;
        stream->SetCurFilePos(13);
        stream->WriteInt32(kNone);
      }
      if (keepIndex2 && dirsCache) {
        dirsCache->Flush();
        dirsCache.reset();
        index2.Close();
      } else {
        dirsCache.reset();
        index2.Discard();
      }
    }
    const std::string name = FileName();
    stream->Close();
    stream.reset();
    writing = false;
    if (built) {
      log_show(nullptr, kModule, 4097, "catalog '" + name + "' created");
      if (progress) progress->SetStatusMsg("", 0);
    }
    return true;
  } catch (const std::exception& error) {
    runsCache.reset();
    dirsCache.reset();
    hashTable.reset();
    if (const auto* own = dynamic_cast<const VaultUtilities::Error*>(&error)) {
      own->logShow(nullptr);
    } else {
      log_show(nullptr, kModule, kPlainError, std::string(error.what()));
    }
  }
  const std::string name = FileName();
  try {
    stream->Close();
  } catch (...) {
  }
  stream.reset();
  if (built) {
    writing = false;
    log_show(nullptr, kModule, kPlainError, std::string("failed to create catalog"));
    sys_delete(name.c_str());
    if (progress) progress->SetStatusMsg("", 0);
  }
  return false;
}
