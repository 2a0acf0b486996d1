// The index build of a written version-5 catalog: six streaming passes over
// "CatDir1.tmp" (runs), "CatDir2.tmp" (directory records) and the hash
// table "CatDirH.tmp", so that memory holds only the drive list and one
// record at a time, besides a bounded page cache of each file: the passes
// update records at scattered offsets, which the cache turns into a few
// large transfers. Each pass writes its changes back to the file at its end.
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/checked_cast.h"
#include "foundation/coding.h"
#include "foundation/path_helpers.h"
#include "formats/catalog_stream_v5.h"
#include "formats/hash_table.h"
#include "jobs/progress.h"
#include "logging/log_show.h"
#include "storage_io/paged_file.h"

namespace {

constexpr unsigned kPlainError = 4099;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr int kPasses = 6;
const char kHashName[] = "CatDirH.tmp";
// The cache of each temporary file during a pass.
constexpr std::size_t kCacheBytes = 8u << 20;
constexpr std::uint32_t kPageSize = 16 * 1024;

// Ancestors met while finding parents, kept in kAncestors places: one
// without a record of its own is met again for every directory below it,
// and each meeting would cost a parse and a probe.
struct Ancestor {
  bool used = false;
  std::string path;
  bool hasRecord = false;
  std::uint32_t record = 0;
  // Without a record: where the search goes on.
  bool nextIsDrive = false;
  std::string next;
};
constexpr std::size_t kAncestors = 4096;

[[noreturn]] void passError(const char* file, const char* text) {
  throw VaultUtilities::Error(30, kPlainError, std::string(file) + text);
}

// Reads the record of "CatDir1.tmp" at `at` (its next word first set to 0
// when `consume`); the offset after it, or 0 when the file ends inside it.
std::uint64_t readRun(VPagedFile& runs, std::uint64_t at, INDX1_ENTRY& entry, bool consume) {
  entry.Reset();
  if (at + 4 > runs.Size()) return 0;
  entry.next = runs.ReadWord(at);
  if (consume) runs.WriteWord(at, 0);
  const std::uint64_t after = runs.ReadString(at + 4, entry.path);
  if (after == 0 || after + 8 > runs.Size()) return 0;
  entry.position = runs.ReadWord(after);
  entry.count = runs.ReadWord(after + 4);
  return after + 8;
}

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

std::uint64_t VCatalogStreamV5::RecordEndOf(VPagedFile& dirs, std::uint64_t parentWord) {
  // parent (4), parent path length (2), child list (4), reserved (4), runs
  const std::uint32_t runs = dirs.ReadWord(parentWord + 14);
  return parentWord + 18 + 8ull * runs;
}

std::uint64_t VCatalogStreamV5::ChildListWordOf(VPagedFile& dirs, std::uint64_t at, std::string& path) {
  const std::uint64_t afterPath = ParentWordOf(dirs, at, path);
  return at < index2.driveListStart ? afterPath + 6 : afterPath;
}

void VCatalogStreamV5::Optimize1_UpdateDirIndx1(boost::shared_ptr<VProgress> progress) {
  VHashTableCAT table;
  table.Create(TemporaryPath(kHashName).c_str(), 8, CHECKED_CAST(int, runCount), 0.1f);
  index2.drives.clear();
  index2.directoryCount = 0;
  VPagedFile runs(index1, kCacheBytes, kPageSize);
  const std::uint64_t end = runs.Size();
  INDX1_ENTRY& entry = index1.entry;
  // Each record is read one step ahead, so that its first slot is on its
  // way from memory while the record before it is placed.
  INDX1_ENTRY ahead;
  std::uint64_t at = 0;
  std::uint64_t next = end ? readRun(runs, 0, entry, false) : 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < end; ++done) {
    percent = ShowProgress(progress, percent, done, runCount, 1, kPasses);
    if (next == 0) passError("CatDir1.tmp", " error reading data");
    std::uint64_t after = 0;
    if (next < end) {
      after = readRun(runs, next, ahead, false);
      if (after) table.Prefetch(ahead.path.c_str());
    }
    std::uint32_t previous = 0;
    if (table.Update(entry.path.c_str(), CHECKED_CAST(std::uint32_t, at), previous, runs)) {
      runs.WriteWord(previous, CHECKED_CAST(std::uint32_t, at));
    } else {
      const std::string drive = VFileName(entry.path, nameSpace).GetDrivePath();
      bool known = false;
      for (const auto& d : index2.drives) known = known || d->path == drive;
      if (!known) index2.drives.emplace_back(new DRV(drive.c_str()));
      ++index2.directoryCount;
    }
    std::swap(entry, ahead);
    at = next;
    next = after;
  }
  ShowProgress(progress, percent, runCount, runCount, 1, kPasses);
  runs.Flush();
  table.Close(1);
}

void VCatalogStreamV5::Optimize2_BuildDirIndx2(boost::shared_ptr<VProgress> progress) {
  VHashTable table;
  table.Create(TemporaryPath(kHashName).c_str(), 8, CHECKED_CAST(int, index2.directoryCount), 0.1f);
  VPagedFile runs(index1, kCacheBytes, kPageSize);
  VPagedFile dirs(index2, kCacheBytes, kPageSize);
  // Pass 2: one record per directory, its runs gathered along the next links.
  const std::uint64_t end = runs.Size();
  INDX1_ENTRY& entry = index1.entry;
  INDX1_ENTRY later;
  std::string out;
  std::uint64_t at = 0;
  std::uint64_t end2 = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < end; ++done) {
    percent = ShowProgress(progress, percent, done, runCount, 2, kPasses);
    at = readRun(runs, at, entry, false);
    if (at == 0) passError("CatDir1.tmp", " error reading data");
    if (entry.next == 0) continue;  // a later run, already gathered
    std::uint32_t record = CHECKED_CAST(std::uint32_t, end2);
    out.assign(entry.path);
    out.push_back('\0');
    coding::append_le32(out, kNone);
    coding::append_le16(out, 0);
    coding::append_le32(out, kNone);
    coding::append_le32(out, kNone);
    const std::size_t countAt = out.size();
    coding::append_le32(out, 1);
    coding::append_le32(out, entry.position);
    coding::append_le32(out, entry.count);
    std::uint32_t count = 1;
    for (std::uint32_t next = entry.next; next != kNone; next = later.next) {
      if (readRun(runs, next, later, true) == 0) passError("CatDir1.tmp", " resolving offsets: index file is corrupted");
      coding::append_le32(out, later.position);
      coding::append_le32(out, later.count);
      ++count;
    }
    coding::put_le32(&out[countAt], count);
    dirs.Write(end2, out.data(), out.size());
    table.Hash(entry.path.c_str(), dirs, record, 1);
    end2 += out.size();
  }
  ShowProgress(progress, percent, runCount, runCount, 2, kPasses);

  index2.driveListStart = end2;
  out.clear();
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
  runs.Flush();
  dirs.Flush();
  index1.Close();

  // Pass 3: each directory's parent, the nearest ancestor with a record or the drive.
  std::vector<Ancestor> ancestors(kAncestors);
  std::string path;
  at = 0;
  percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 3, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at, path);
    VFileName name(path, nameSpace);
    bool isDrive = name.GetNbOfLevels() <= 1;
    std::string s = isDrive ? name.GetDrivePath() : name.GetParentPath();
    std::uint32_t parent = kNone;
    for (;;) {
      if (s.empty()) passError("CatDir2.tmp", " index file is corrupted");
      if (isDrive) {
        for (const auto& d : index2.drives) {
          if (d->path == s) parent = d->offset;
        }
        if (parent == kNone) passError("CatDir2.tmp", " drive not found: index file is corrupted");
        break;
      }
      Ancestor& known = ancestors[std::hash<std::string>()(s) % ancestors.size()];
      if (!known.used || known.path != s) {
        known.used = true;
        known.path = s;
        known.hasRecord = table.Hash(s.c_str(), dirs, known.record, 0) != 0;
        if (!known.hasRecord) {
          VFileName up(s, nameSpace);
          known.nextIsDrive = up.GetNbOfLevels() <= 1;
          known.next = known.nextIsDrive ? up.GetDrivePath() : up.GetParentPath();
        }
      }
      if (known.hasRecord) {
        parent = known.record;
        break;
      }
      isDrive = known.nextIsDrive;
      s = known.next;
    }
    dirs.WriteWord(parentWord, parent);
    at = RecordEndOf(dirs, parentWord);
  }
  if (at != index2.driveListStart) passError("CatDir2.tmp", " error reading data");
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 3, kPasses);
  dirs.Flush();
  table.Close(1);
}

void VCatalogStreamV5::Optimize3_UpdateDirIndx2(boost::shared_ptr<VProgress> progress) {
  VPagedFile dirs(index2, kCacheBytes, kPageSize);
  std::string path;
  // Pass 4: a head {child count, body offset} per parent with children.
  const std::uint64_t headsStart = index2.dataEnd;
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 4, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at, path);
    const std::uint32_t parent = dirs.ReadWord(parentWord);
    if (parent >= index2.dataEnd) passError("CatDir2.tmp", " index file is corrupted");
    const std::uint64_t childWord = ChildListWordOf(dirs, parent, path);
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
  dirs.Flush();
  index2.mergeBase = writePosition;

  // Pass 5: parent path lengths, and each record's final offset in its parent's body.
  const std::uint64_t headsEnd = headsStart + index2.headsSize;
  index2.shrink = 0;
  at = 0;
  percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 5, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at, path);
    const std::uint32_t parent = dirs.ReadWord(parentWord);
    const std::uint64_t childWord = ChildListWordOf(dirs, parent, path);
    const std::uint16_t parentLength = CHECKED_CAST(std::uint16_t, path.size());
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
  dirs.Flush();
  index2.shrink += 4ull * index2.drives.size() + index2.headsSize;
  index2.drives.clear();
}

void VCatalogStreamV5::Optimize4_Merge(boost::shared_ptr<VProgress> progress) {
  const std::uint32_t adjust = static_cast<std::uint32_t>(index2.mergeBase - index2.shrink);
  auto adjusted = [adjust](std::uint32_t offset) { return offset == kNone ? kNone : offset + adjust; };
  VPagedFile dirs(index2, kCacheBytes, kPageSize);
  std::string out;
  auto flush = [&]() {
    stream->WriteBytes(out.data(), static_cast<unsigned>(out.size()));
    writePosition += out.size();
    out.clear();
  };
  // The bytes from `from` on appended to `out`.
  auto copy = [&](std::uint64_t from, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    if (n) dirs.Read(from, &out[at], n);
  };
  std::string path;
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 6, kPasses);
    const std::uint64_t parentWord = ParentWordOf(dirs, at, path);
    const std::uint32_t childList = dirs.ReadWord(parentWord + 6);
    const std::uint16_t parentLength = dirs.ReadHalf(parentWord + 4);
    const std::uint32_t runs = dirs.ReadWord(parentWord + 14);
    if (parentLength > path.size()) passError("CatDir2.tmp", " index file is corrupted");
    out.append(path, parentLength, std::string::npos);
    out.push_back('\0');
    coding::append_le32(out, runs);
    copy(parentWord + 18, 8ull * runs);
    coding::append_le32(out, adjusted(childList));
    if (out.size() >= 64 * 1024) flush();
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
    if (out.size() >= 64 * 1024) flush();
    at += 4 + 4ull * filled;
  }
  flush();
}

bool VCatalogStreamV5::Close(boost::shared_ptr<VProgress> progress) {
  if (!stream) return true;
  const bool built = writing;
  try {
    if (writing) {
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
      index2.Close();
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
