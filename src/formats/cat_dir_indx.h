#pragma once
// The temporary index files a version-5 catalog keeps beside itself while
// it is written ("CatDir1.tmp", "CatDir2.tmp"). The file is deleted with
// the object. Because the names are fixed, one directory holds one
// version-5 catalog being written at a time: a second writer fails.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage_io/binary_stream.h"

class VCatDirIndx : public VBinaryStream {
 public:
  VCatDirIndx() = default;
  // Closes and deletes the file; logs instead of raising.
  ~VCatDirIndx() override;

  // Deletes any file of the name, then creates it anew. A new file is
  // created exclusively, so neither a link planted under the name nor
  // another writer's file is taken over.
  void Open(const char* path, AccessMode mode);
  void Close() { VBinaryStream::Close(); }

 private:
  std::string path_;
};

// One record of "CatDir1.tmp": a run of entries of one directory.
struct INDX1_ENTRY {
  void Reset() {
    position = 0;
    count = 0;
    next = 0;
  }

  std::string path;
  std::uint32_t position = 0;
  std::uint32_t count = 0;
  std::uint32_t next = 0;
};

class VCatDirIndx1 : public VCatDirIndx {
 public:
  // Record layout: next (u32), path (NUL-terminated), position (u32), count (u32).
  // Writes next, path and position of `entry`.
  void AddEntry();
  // Reads the record at the current position into `entry`; with `consume`
  // its next word is first overwritten with 0. False at the end of the file.
  bool ReadEntry(bool consume);

  INDX1_ENTRY entry;
};

// One drive of the index being built: its path and the offset of its
// record in "CatDir2.tmp".
struct DRV {
  explicit DRV(const char* text) : path(text ? text : "") {}
  std::string path;
  std::uint32_t offset = 0;
};

// One record of "CatDir2.tmp" as ReadEntry reads it. `parent` and
// `reserved` are not filled by ReadEntry. `jumps` holds the run count and
// the runs ({u32 catalog offset, u32 entries} each), `jumpsSize` bytes; a
// copy shares the buffer of its original.
struct INDX2_ENTRY {
  INDX2_ENTRY() = default;
  INDX2_ENTRY(const INDX2_ENTRY&) = default;
  INDX2_ENTRY& operator=(const INDX2_ENTRY&) = default;
  virtual ~INDX2_ENTRY() = default;

  // Releases the buffer and zeroes the rest.
  void Reset();

  std::string path;
  std::uint32_t offset = 0;
  std::uint32_t parent = 0;
  std::uint16_t parentPathLength = 0;
  std::uint32_t childList = 0;
  std::uint32_t reserved = 0;
  std::shared_ptr<unsigned char[]> jumps;
  std::uint32_t jumpsSize = 0;
};

// "CatDir2.tmp": directory records with their runs, the drive list, then
// the child-list heads and bodies, built by the passes of the version-5
// catalog's Close and merged into the catalog at the end.
//
// Record layouts (integers little-endian):
//   directory: path NUL, u32 parent, u16 parent path length, u32 child list,
//              u32 reserved, u32 run count n, n x {u32 offset, u32 entries}
//   drive list at driveListStart: u32 drive count, then per drive:
//              path NUL, u32 child list, u32 reserved
// Reading fails with error 4099 of module 30 "CatDir2.tmp error reading data".
class VCatDirIndx2 : public VCatDirIndx {
 public:
  // Reads the record at the current position into `entry`; false at or
  // past `dataEnd`, and at `driveListStart` unless `includeDrives` (the
  // drive count is then stepped over and the first drive record read). Past
  // the drive list's start only drive records are read. `pathOnly` reads
  // the path alone and leaves the stream at the parent word of a directory
  // record (at the child-list word of a drive record).
  bool ReadEntry(bool pathOnly, bool includeDrives);
  // From just after a directory record's parent word, moves to the next
  // record; nothing at or past the drive list.
  void RewindEntry();
  // Reads a run count and moves past that many runs.
  void SkipJumps();

  INDX2_ENTRY entry;
  std::uint64_t driveListStart = 0;
  std::uint64_t dataEnd = 0;
  std::uint32_t directoryCount = 0;
  std::vector<std::unique_ptr<DRV>> drives;
  std::uint64_t shrink = 0;
  std::uint64_t mergeBase = 0;
  std::uint64_t headsSize = 0;
};
