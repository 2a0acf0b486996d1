// The index build of a written version-5 catalog: six streaming passes over
// "CatDir1.tmp" (runs), "CatDir2.tmp" (directory records) and the hash
// table "CatDirH.tmp", so that memory holds only the drive list and one
// record at a time.
#include <exception>
#include <string>

#include "foundation/checked_cast.h"
#include "foundation/coding.h"
#include "foundation/path_helpers.h"
#include "formats/catalog_stream_v5.h"
#include "formats/hash_table.h"
#include "jobs/progress.h"
#include "logging/log_show.h"

namespace {

constexpr unsigned kPlainError = 4099;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr int kPasses = 6;
const char kHashName[] = "CatDirH.tmp";

[[noreturn]] void passError(const char* file, const char* text) {
  throw VaultUtilities::Error(30, kPlainError, std::string(file) + text);
}

std::uint32_t readAt(VBinaryStream& stream, std::uint64_t at) {
  stream.SetCurFilePos(static_cast<std::int64_t>(at));
  std::uint32_t value = 0;
  stream.ReadInt32(value);
  return value;
}

// Writes `value` at `at` and comes back to where the stream stood.
void writeAt(VBinaryStream& stream, std::uint64_t at, std::uint32_t value) {
  std::int64_t saved = 0;
  stream.GetCurFilePos(saved);
  stream.SetCurFilePos(static_cast<std::int64_t>(at));
  stream.WriteInt32(value);
  stream.SetCurFilePos(saved);
}

std::uint64_t position(VBinaryStream& stream) {
  std::int64_t at = 0;
  stream.GetCurFilePos(at);
  return static_cast<std::uint64_t>(at);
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

std::uint64_t VCatalogStreamV5::ParentWordOf(std::uint64_t at) {
  index2.SetCurFilePos(static_cast<std::int64_t>(at));
  index2.ReadString();
  return position(index2);
}

std::uint64_t VCatalogStreamV5::RecordEndOf(std::uint64_t parentWord) {
  // parent (4), parent path length (2), child list (4), reserved (4), runs
  const std::uint32_t runs = readAt(index2, parentWord + 14);
  return parentWord + 18 + 8ull * runs;
}

std::uint64_t VCatalogStreamV5::ChildListWordOf(std::uint64_t at) {
  const std::uint64_t afterPath = ParentWordOf(at);
  return at < index2.driveListStart ? afterPath + 6 : afterPath;
}

void VCatalogStreamV5::Optimize1_UpdateDirIndx1(boost::shared_ptr<VProgress> progress) {
  VHashTableCAT table;
  table.Create(TemporaryPath(kHashName).c_str(), 8, CHECKED_CAST(int, runCount), 0.1f);
  index2.drives.clear();
  index2.directoryCount = 0;
  const std::uint64_t end = index1.GetStreamSize();
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < end; ++done) {
    percent = ShowProgress(progress, percent, done, runCount, 1, kPasses);
    index1.SetCurFilePos(static_cast<std::int64_t>(at));
    if (!index1.ReadEntry(false)) passError("CatDir1.tmp", " error reading data");
    const std::uint64_t next = position(index1);
    const std::string path = index1.entry.path;
    std::uint32_t previous = 0;
    if (table.Update(path.c_str(), CHECKED_CAST(std::uint32_t, at), previous, index1)) {
      writeAt(index1, previous, CHECKED_CAST(std::uint32_t, at));
    } else {
      const std::string drive = VFileName(path, nameSpace).GetDrivePath();
      bool known = false;
      for (const auto& d : index2.drives) known = known || d->path == drive;
      if (!known) index2.drives.emplace_back(new DRV(drive.c_str()));
      ++index2.directoryCount;
    }
    at = next;
  }
  ShowProgress(progress, percent, runCount, runCount, 1, kPasses);
  table.Close(1);
}

void VCatalogStreamV5::Optimize2_BuildDirIndx2(boost::shared_ptr<VProgress> progress) {
  VHashTable table;
  table.Create(TemporaryPath(kHashName).c_str(), 8, CHECKED_CAST(int, index2.directoryCount), 0.1f);
  // Pass 2: one record per directory, its runs gathered along the next links.
  const std::uint64_t end = index1.GetStreamSize();
  std::uint64_t at = 0;
  std::uint64_t end2 = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < end; ++done) {
    percent = ShowProgress(progress, percent, done, runCount, 2, kPasses);
    index1.SetCurFilePos(static_cast<std::int64_t>(at));
    if (!index1.ReadEntry(false)) passError("CatDir1.tmp", " error reading data");
    at = position(index1);
    if (index1.entry.next == 0) continue;  // a later run, already gathered
    std::uint32_t record = CHECKED_CAST(std::uint32_t, end2);
    index2.SetCurFilePos(static_cast<std::int64_t>(end2));
    index2.WriteString(index1.entry.path);
    index2.WriteInt32(kNone);
    index2.WriteInt16(0);
    index2.WriteInt32(kNone);
    index2.WriteInt32(kNone);
    table.Hash(index1.entry.path.c_str(), index2, record, 1);
    const std::uint64_t countAt = position(index2);
    index2.WriteInt32(1);
    index2.WriteInt32(index1.entry.position);
    index2.WriteInt32(index1.entry.count);
    std::uint32_t runs = 1;
    for (std::uint32_t next = index1.entry.next; next != kNone; next = index1.entry.next) {
      index1.SetCurFilePos(next);
      if (!index1.ReadEntry(true)) passError("CatDir1.tmp", " resolving offsets: index file is corrupted");
      index2.WriteInt32(index1.entry.position);
      index2.WriteInt32(index1.entry.count);
      ++runs;
    }
    end2 = position(index2);
    writeAt(index2, countAt, runs);
  }
  ShowProgress(progress, percent, runCount, runCount, 2, kPasses);

  index2.driveListStart = end2;
  index2.SetCurFilePos(static_cast<std::int64_t>(end2));
  index2.WriteInt32(0);
  for (const auto& drive : index2.drives) {
    drive->offset = CHECKED_CAST(std::uint32_t, position(index2));
    index2.WriteString(drive->path);
    index2.WriteInt32(kNone);
    index2.WriteInt32(kNone);
  }
  index2.dataEnd = position(index2);
  writeAt(index2, index2.driveListStart, CHECKED_CAST(std::uint32_t, index2.drives.size()));
  index1.Close();

  // Pass 3: each directory's parent, the nearest ancestor with a record or the drive.
  at = 0;
  percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 3, kPasses);
    index2.SetCurFilePos(static_cast<std::int64_t>(at));
    const std::string path = index2.ReadString();
    const std::uint64_t parentWord = position(index2);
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
      std::uint32_t found = 0;
      if (table.Hash(s.c_str(), index2, found, 0)) {
        parent = found;
        break;
      }
      VFileName up(s, nameSpace);
      isDrive = up.GetNbOfLevels() <= 1;
      s = isDrive ? up.GetDrivePath() : up.GetParentPath();
    }
    writeAt(index2, parentWord, parent);
    at = RecordEndOf(parentWord);
  }
  if (at != index2.driveListStart) passError("CatDir2.tmp", " error reading data");
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 3, kPasses);
  table.Close(1);
}

void VCatalogStreamV5::Optimize3_UpdateDirIndx2(boost::shared_ptr<VProgress> progress) {
  // Pass 4: a head {child count, body offset} per parent with children.
  const std::uint64_t headsStart = index2.dataEnd;
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 4, kPasses);
    const std::uint64_t parentWord = ParentWordOf(at);
    const std::uint32_t parent = readAt(index2, parentWord);
    if (parent >= index2.dataEnd) passError("CatDir2.tmp", " index file is corrupted");
    const std::uint64_t childWord = ChildListWordOf(parent);
    const std::uint32_t head = readAt(index2, childWord);
    if (head == kNone) {
      writeAt(index2, childWord, CHECKED_CAST(std::uint32_t, index2.dataEnd));
      writeAt(index2, index2.dataEnd, 1);
      writeAt(index2, index2.dataEnd + 4, kNone);
      index2.dataEnd += 8;
    } else {
      writeAt(index2, head, readAt(index2, head) + 1);
    }
    at = RecordEndOf(parentWord);
  }
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 4, kPasses);
  index2.headsSize = index2.dataEnd - headsStart;
  for (std::uint64_t head = headsStart; head < headsStart + index2.headsSize; head += 8) {
    const std::uint32_t children = readAt(index2, head);
    writeAt(index2, head + 4, CHECKED_CAST(std::uint32_t, index2.dataEnd));
    writeAt(index2, index2.dataEnd, 0);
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
    const std::uint64_t parentWord = ParentWordOf(at);
    const std::uint32_t parent = readAt(index2, parentWord);
    index2.SetCurFilePos(parent);
    const std::uint16_t parentLength = CHECKED_CAST(std::uint16_t, index2.ReadString().size());
    index2.SetCurFilePos(static_cast<std::int64_t>(parentWord + 4));
    index2.WriteInt16(parentLength);
    const std::uint64_t childWord = ChildListWordOf(parent);
    std::uint32_t body = readAt(index2, childWord);
    if (body >= headsStart && body < headsEnd) {
      body = readAt(index2, body + 4ull);
      writeAt(index2, childWord, body);
    }
    const std::uint32_t filled = readAt(index2, body);
    writeAt(index2, body, filled + 1);
    writeAt(index2, body + 4ull + 4ull * filled,
            CHECKED_CAST(std::uint32_t, index2.mergeBase + at - index2.shrink));
    index2.shrink += parentLength + 10u;
    at = RecordEndOf(parentWord);
  }
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 5, kPasses);
  index2.shrink += 4ull * index2.drives.size() + index2.headsSize;
  index2.drives.clear();
}

void VCatalogStreamV5::Optimize4_Merge(boost::shared_ptr<VProgress> progress) {
  const std::uint32_t adjust = static_cast<std::uint32_t>(index2.mergeBase - index2.shrink);
  auto adjusted = [adjust](std::uint32_t offset) { return offset == kNone ? kNone : offset + adjust; };
  std::string out;
  auto flush = [&]() {
    stream->WriteBytes(out.data(), static_cast<unsigned>(out.size()));
    writePosition += out.size();
    out.clear();
  };
  std::uint64_t at = 0;
  int percent = -1;
  for (std::uint32_t done = 0; at < index2.driveListStart; ++done) {
    percent = ShowProgress(progress, percent, done, index2.directoryCount, 6, kPasses);
    index2.SetCurFilePos(static_cast<std::int64_t>(at));
    const std::string path = index2.ReadString();
    std::uint32_t parent = 0, childList = 0, reserved = 0, runs = 0;
    std::uint16_t parentLength = 0;
    index2.ReadInt32(parent);
    index2.ReadInt16(parentLength);
    index2.ReadInt32(childList);
    index2.ReadInt32(reserved);
    index2.ReadInt32(runs);
    if (parentLength > path.size()) passError("CatDir2.tmp", " index file is corrupted");
    out.append(path, parentLength, std::string::npos);
    out.push_back('\0');
    coding::append_le32(out, runs);
    std::string pairs(8ull * runs, '\0');
    if (runs) index2.ReadBytes(&pairs[0], static_cast<unsigned>(pairs.size()));
    out += pairs;
    coding::append_le32(out, adjusted(childList));
    if (out.size() >= 64 * 1024) flush();
    at = position(index2);
  }
  flush();
  ShowProgress(progress, percent, index2.directoryCount, index2.directoryCount, 6, kPasses);

  indexOffset = writePosition;
  writeAt(*stream, 9, CHECKED_CAST(std::uint32_t, indexOffset));
  index2.SetCurFilePos(static_cast<std::int64_t>(index2.driveListStart));
  std::uint32_t driveCount = 0;
  index2.ReadInt32(driveCount);
  coding::append_le32(out, driveCount);
  for (std::uint32_t i = 0; i < driveCount; ++i) {
    out += index2.ReadString();
    out.push_back('\0');
    std::uint32_t childList = 0, reserved = 0;
    index2.ReadInt32(childList);
    index2.ReadInt32(reserved);
    coding::append_le32(out, adjusted(childList));
  }
  flush();
  if (progress && index2.directoryCount > 10000) progress->SetStatusMsg("Merging catalog...", 0);
  at = position(index2) + index2.headsSize;
  while (at < index2.dataEnd) {
    const std::uint32_t filled = readAt(index2, at);
    std::string body(4ull * filled, '\0');
    coding::append_le32(out, filled);
    if (filled) index2.ReadBytes(&body[0], static_cast<unsigned>(body.size()));
    out += body;
    if (out.size() >= 64 * 1024) flush();
    at += 4 + body.size();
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
        writeAt(*stream, 13, kNone);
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
