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

// "CatDir2.tmp": directory records with their runs, the drive list, then
// the child-list heads and bodies, built by the passes of the version-5
// catalog's Close and merged into the catalog at the end.
class VCatDirIndx2 : public VCatDirIndx {
 public:
  std::uint64_t driveListStart = 0;
  std::uint64_t dataEnd = 0;
  std::uint32_t directoryCount = 0;
  std::vector<std::unique_ptr<DRV>> drives;
  std::uint64_t shrink = 0;
  std::uint64_t mergeBase = 0;
  std::uint64_t headsSize = 0;
};
