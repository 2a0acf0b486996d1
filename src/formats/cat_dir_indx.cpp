/*
 * Handles the temporary index files of a catalog: a base stream creates its file exclusively and
 * deletes it on destruction, and two derived streams walk the records of their own layout. Records
 * vary in length, so they are read in sequence from the current stream position. The second stream
 * also needs driveListStart and dataEnd set beforehand, since these offsets tell directory
 * records, drive records and the end apart.
 */
#include "formats/cat_dir_indx.h"

#include <exception>
#include <stdexcept>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "storage_io/file_commands.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"

VCatDirIndx::~VCatDirIndx() {
  try {
    // Deleted next: nothing of it needs to reach the disk.
    if (!path_.empty()) {
      Discard();
      sys_delete(path_.c_str());
    } else if (IsOpened()) {
      VBinaryStream::Close();
    }
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in VCatDirIndx::~VCatDirIndx: %s", error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in VCatDirIndx::~VCatDirIndx"));
  }
}

void VCatDirIndx::Open(const char* path, AccessMode mode) {
  path_ = path ? path : "";
  FileCommands::deleteFile(path_);
  if (mode != READ) {
    // O_EXCL semantics: fails on any name already there, a link included,
    // e.g. the file of a writer that still has it open.
    FileServices services;
    FileServicesHandle made = services.__CreateFile(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                    FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    if (static_cast<void*>(made) == nullptr || static_cast<void*>(made) == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      path_.clear();  // not ours: never deleted by this object
      throw VaultUtilities::Error(55, 4145, "%s (error %u)", path ? path : "", static_cast<unsigned>(code));
    }
    // Opened with share mode 0, this handle would block the stream's own open of the same path, so
    // it is closed first.
    services.__CloseHandle(made);
  }
  VBinaryStream::Open(path_.c_str(), mode);
}

// Writes no count, though ReadEntry expects one after position; the caller has to add that word to
// complete the record.
void VCatDirIndx1::AddEntry() {
  WriteInt32(entry.next);
  WriteString(entry.path);
  WriteInt32(entry.position);
}

bool VCatDirIndx1::ReadEntry(bool consume) {
  entry.Reset();
  try {
    ReadInt32(entry.next);
    // Stepping back over the word and writing 4 bytes leaves the stream at the path again, just as
    // without consume.
    if (consume) {
      MoveCurFilePos(-4);
      WriteInt32(0);
    }
    entry.path = ReadString();
    ReadInt32(entry.position);
    ReadInt32(entry.count);
    return true;
  } catch (const VaultUtilities::Error& error) {
    // A failed read at the end of the stream is how the iteration normally ends.
    if (AtEndOfStream()) return false;
    throw std::runtime_error(error.what());
  }
}

namespace {

constexpr int kIndexModule = 30;
constexpr unsigned kIndexError = 4099;

[[noreturn]] void readError() {
  throw VaultUtilities::Error(kIndexModule, kIndexError, std::string("CatDir2.tmp") + " error reading data");
}

}  // namespace

void INDX2_ENTRY::Reset() {
  path.clear();
  offset = 0;
  parent = 0;
  parentPathLength = 0;
  childList = 0;
  reserved = 0;
  // Drops this entry's share only; copies taken earlier keep the runs alive.
  jumps.reset();
  jumpsSize = 0;
}

bool VCatDirIndx2::ReadEntry(bool pathOnly, bool includeDrives) {
  std::int64_t at = 0;
  GetCurFilePos(at);
  const auto position = static_cast<std::uint64_t>(at);
  if (position >= dataEnd) return false;
  const bool drive = position >= driveListStart;
  if (drive && !includeDrives) {
    // Exactly at the drive list the walk over directories is complete; any position beyond it
    // cannot be a directory record.
    if (position == driveListStart) return false;
    readError();
  }
  entry.Reset();
  try {
    if (position == driveListStart) MoveCurFilePos(4);  // the drive count
    GetCurFilePos(at);
    // Taken after the drive count is skipped, so the first drive gets driveListStart + 4.
    entry.offset = CHECKED_CAST(std::uint32_t, at);
    entry.path = ReadString();
    if (pathOnly) return true;
    if (drive) {
      ReadInt32(entry.childList);
      MoveCurFilePos(4);  // reserved
      return true;
    }
    MoveCurFilePos(4);  // parent
    ReadInt16(entry.parentPathLength);
    ReadInt32(entry.childList);
    MoveCurFilePos(4);  // reserved
    std::uint32_t runs = 0;
    ReadInt32(runs);
    GetCurFilePos(at);
    // Runs reaching past the directory records are a short read: refused
    // before a buffer of that size is taken.
    const std::uint64_t size = 4 + 8ull * runs;
    const std::uint64_t end = static_cast<std::uint64_t>(at) - 4 + size;
    if (end > driveListStart || end > GetStreamSize()) readError();
    MoveCurFilePos(-4);
    std::shared_ptr<unsigned char[]> bytes(new unsigned char[size]);
    ReadBytes(bytes.get(), static_cast<unsigned>(size));
    entry.jumps = bytes;
    entry.jumpsSize = static_cast<std::uint32_t>(size);
    return true;
  } catch (const VaultUtilities::Error& error) {
    if (error.matches(kIndexModule, kIndexError)) throw;
    readError();
  }
}

void VCatDirIndx2::RewindEntry() {
  std::int64_t at = 0;
  GetCurFilePos(at);
  if (static_cast<std::uint64_t>(at) >= driveListStart) return;
  // The parent word must already be passed; after a pathOnly read it still lies ahead.
  MoveCurFilePos(2 + 4 + 4);  // parent path length, child list, reserved
  SkipJumps();
}

void VCatDirIndx2::SkipJumps() {
  std::uint32_t runs = 0;
  ReadInt32(runs);
  std::int64_t at = 0;
  GetCurFilePos(at);
  SetCurFilePos(at + 8 * static_cast<std::int64_t>(runs));
}
