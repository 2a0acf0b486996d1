#pragma once
// VCatalogStreamV5: catalogs of version 5. Entries store only their last
// name component and are written in directory runs (consecutive entries of
// one directory); each run is recorded in "CatDir1.tmp" beside the catalog.
// Closing the catalog turns those records into a directory index appended
// to the file, so that readers can walk drives, directories and runs.
//
// Header: the common header (version 5), then the index offset (u32) and a
// second index word (u32), both 0 until the index is appended.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/cat_dir_indx.h"
#include "formats/catalog_stream.h"

class VCatalogStreamV5 : public VCatalogStream {
 public:
  static constexpr unsigned kHeaderSize = 17;

  VCatalogStreamV5();
  ~VCatalogStreamV5() override;

  // False (logged) for an entry type other than 2, 3 or 4, a value of 2^56
  // or more, or a write failure. A type 2 is stored, and left in the
  // caller's entry, as 4.
  bool WriteEntry(VCatalogEntry* entry) override;
  bool ReadEntry(const char* pattern, int nameSpace, unsigned flags, bool first, VCatalogEntry& entry) override;
  bool Close(boost::shared_ptr<VProgress> progress) override;

  // Segment types of an Exchange object path, one per directory level
  // (nothing for other names).
  static void GetSegmentTypes(VFileName& name, std::vector<std::unique_ptr<int>>& types);
  // The length of the common leading part; names of 64 KiB fail.
  static std::uint16_t CountCommonChars(const std::string& previous, const std::string& current);

 private:
  void ReadFileHeader() override;
  void WriteFileHeader() override;
  // Writes the count of the run being written to its Index1 record.
  void EndRun();

  // ---- The index build of Close (catalog_stream_v5_close.cpp) ----
  void Optimize1_UpdateDirIndx1(boost::shared_ptr<VProgress> progress);
  void Optimize2_BuildDirIndx2(boost::shared_ptr<VProgress> progress);
  void Optimize3_UpdateDirIndx2(boost::shared_ptr<VProgress> progress);
  void Optimize4_Merge(boost::shared_ptr<VProgress> progress);
  int ShowProgress(const boost::shared_ptr<VProgress>& progress, int lastPercent, std::uint64_t done,
                   std::uint64_t total, int pass, int passes);
  // A temporary file's path beside the catalog.
  std::string TemporaryPath(const char* name) const;
  // Offsets within a directory record of "CatDir2.tmp" that starts at `at`:
  // the position just after its path (its parent word).
  std::uint64_t ParentWordOf(std::uint64_t at);
  // The position after the record whose parent word is at `parentWord`.
  std::uint64_t RecordEndOf(std::uint64_t parentWord);
  // The position of the child-list word of the directory or drive record at `at`.
  std::uint64_t ChildListWordOf(std::uint64_t at);

  std::uint64_t indexOffset = 0;
  std::uint64_t indexOffset2 = 0;

  std::string currentDirectory;
  std::string previousName;
  std::int32_t lastId = 0;
  std::uint16_t lastZone = 0;
  std::uint32_t runEntries = 0;
  std::uint32_t runCount = 0;
  // The catalog's size: entries are gathered by the stream, so the writer
  // counts rather than asks the file.
  std::uint64_t writePosition = 0;
  bool runOpen = false;
  // Opened by OpenNew: Close builds the index.
  bool writing = false;

  VCatDirIndx1 index1;
  VCatDirIndx2 index2;
};
