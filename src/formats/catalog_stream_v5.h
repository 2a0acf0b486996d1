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
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/cat_dir_indx.h"
#include "formats/catalog_stream.h"

class VCatalogStreamV5;
class VHashTableCAT;
class VPagedFile;

// The position of a search inside one drive list (drive level) or one
// directory record with its runs; the search keeps a queue of them.
struct FILE_BROWSE_CTX {
  FILE_BROWSE_CTX() = default;
  // Opens a context at offset `at`: the drive list when `parentPath` is
  // empty, else a directory record below one of `parentLevels` levels.
  FILE_BROWSE_CTX(VCatalogStreamV5* stream, const std::string& parentPath, std::uint64_t at, int parentLevels);

  // The context's next item; `noMatch` for a decoded entry that does not
  // match; `types`: segment types of an Exchange directory.
  bool Next(VCatalogEntry& entry, bool& noMatch, std::vector<std::unique_ptr<int>>& types);
  // Queues a context for the next child directory.
  bool MoveDown();
  void Reset() { *this = FILE_BROWSE_CTX(); }

  std::uint64_t childPos = 0;
  std::uint64_t itemPos = 0;
  std::uint32_t childrenLeft = 0;
  std::uint32_t itemsLeft = 0;
  std::uint32_t runLeft = 0;
  VCatalogStreamV5* stream = nullptr;
  bool atTop = false;
  std::string path;
  bool firstItem = true;
  bool started = false;
  bool skipEntries = false;
  bool reserved = false;
  // Not in the walk's own state: where the next entry of the current run
  // starts (the stream is shared by look-aheads), and the record of the
  // directory at the pattern's depth above this one with its parent path,
  // for the look-ahead of flag 4.
  std::uint64_t entryPos = 0;
  std::uint64_t recordAt = 0;
  std::uint64_t targetAt = 0;
  std::string parentPath;
  std::string targetParent;
  int levels = 0;
  // Directory levels of `path`, counted from the record names.
  int pathLevels = 0;
};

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
  static std::uint16_t CountCommonChars(std::string_view previous, std::string_view current);

 private:
  friend struct FILE_BROWSE_CTX;
  friend struct CatalogV5Testing;

  void ReadFileHeader() override;
  void WriteFileHeader() override;
  // The first entry: opens the temporary index files and starts afresh.
  void StartIndex();
  // Writes the count of the run being written to its Index1 record.
  void EndRun();
  // Ends the run being written and records a new one at `position`.
  void StartRun(std::string_view storedDirectory, std::string_view givenDirectory, bool plain, std::uint32_t position);
  // Whether `text` is a plain name in the run's plain directory, as most
  // are: `part` gets its file part and `common` the length of its leading
  // bytes shared with the name before. Inline in the entry loop.
  __attribute__((always_inline)) bool RunName(const std::string& text, std::string_view& part,
                                              std::size_t& common) const;
  // The name space to store, the stored name and the stored and given
  // directories of a name that is not a plain name of the run's directory;
  // `plain` tells whether it is a plain name.
  int NameParts(VFileName& given, std::string_view& storedName, std::string_view& storedDirectory,
                std::string_view& givenDirectory, bool& plain);
  // Parses `name` into the writer's own descriptor, whose room is kept
  // from entry to entry; false when it does not parse or is an Exchange
  // path (those take the typed copy). `fileName` then holds its file part.
  // Plain Win32 names are read without it.
  bool ParsedPlainly(const VFileName& name);

  // Reads a run count of "CatDir2.tmp" and moves past its runs.
  void SkipJumps() { index2.SkipJumps(); }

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
  // the position just after its path (its parent word); `path` gets the path.
  std::uint64_t ParentWordOf(VPagedFile& dirs, std::uint64_t at, std::string& path);
  std::uint64_t ParentWordOf(VPagedFile& dirs, std::uint64_t at);
  // The position after the record whose parent word is at `parentWord`.
  std::uint64_t RecordEndOf(VPagedFile& dirs, std::uint64_t parentWord);
  // The position of the child-list word of the directory or drive record at
  // `at`; `pathLength` gets the length of its path.
  std::uint64_t ChildListWordOf(VPagedFile& dirs, std::uint64_t at, std::size_t& pathLength);

  // ---- Reading (catalog_stream_v5_read.cpp) ----
  // Decodes the entry at the stream position within `directory`; true when
  // it matches the pattern.
  bool ReadEntry(const std::string& directory, VCatalogEntry& entry);
  bool FindEntry(VCatalogEntry& entry);
  // Whether the flag-4 look-ahead finds a returned entry named `name` in the
  // directory at the pattern's depth that `d` descends from.
  bool ListedInTarget(const FILE_BROWSE_CTX& d, const std::string& name);
  // A catalog offset read from the index: 4151 when outside the file.
  std::uint64_t CheckedOffset(std::uint64_t offset) const;
  // The index is read through a window of the file, so a walk over many
  // small records costs few reads (the stream reads a file byte by byte).
  // `n` bytes at `at`, 4151 past the end of the file; `available` gets how
  // many bytes from `at` the window holds.
  const unsigned char* IndexBytes(std::uint64_t at, std::uint32_t n, std::uint64_t* available = nullptr);
  std::uint32_t IndexWord(std::uint64_t at);
  // The name at `at` without its NUL; `next` gets the offset after the NUL.
  std::string IndexString(std::uint64_t at, std::uint64_t& next);
  // True when the directory record at `at`, below a directory of
  // `parentLevels` levels, names a level that differs from a literal level
  // of the pattern: the walk would enter it only to drop it.
  bool OutsidePattern(int parentLevels, std::uint64_t at);
  [[noreturn]] void Corrupt(const char* what) const;
  void ClearSearch();

  std::uint64_t indexOffset = 0;
  std::uint64_t indexOffset2 = 0;

  unsigned searchFlags = 0;
  VFileName pattern;
  std::string lastListed;
  int patternLevels = 0;
  // Per pattern level: its name when it is plain letters, digits, '_' and
  // '-', which match only themselves (in any case); else empty.
  std::vector<std::string> literalLevels;
  bool recursive = false;
  std::int32_t readLastId = 0;
  std::uint16_t readLastZone = 0;
  std::string readPreviousName;
  bool descend = false;
  std::deque<std::unique_ptr<FILE_BROWSE_CTX>> contexts;
  bool targetReached = false;
  // Level-(L+1) directories already listed in this search, by full path, so
  // that each is returned once whatever the queue's order.
  std::set<std::string> listedPaths;
  // Directory records entered in this search, by offset: one met again
  // means a child list loops.
  std::set<std::uint64_t> recordsEntered;
  std::uint64_t fileSize = 0;
  // A few windows, as a walk moves between child lists and records.
  struct IndexWindow {
    std::uint64_t start = 0;
    std::vector<unsigned char> bytes;
    std::uint64_t lastUse = 0;
  };
  std::vector<IndexWindow> windows;
  std::uint64_t windowUses = 0;

  std::string currentDirectory;
  // The run's directory is a plain name's, ending in its backslash.
  bool plainRun = false;
  // The last entry's name: its first previousLength bytes; plain when it
  // came from a plain name (no ':', '"', NUL or backslash).
  std::string previousName;
  std::size_t previousLength = 0;
  bool previousPlain = false;
  // The bytes of the entry being written, kept from entry to entry, with
  // the parts of its name.
  std::string entryBytes;
  nam_descriptor writeParts;
  std::string volumePart;
  std::string fileName;
  // The file part and typed copy of a name that takes neither way above.
  std::string slowName;
  std::unique_ptr<VFileName> typedName;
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
  // Set by tests: Close writes "CatDir2.tmp" out whole and closes it, in
  // place of dropping its pages, so that it can be read again.
  bool keepIndex2 = false;

  VCatDirIndx1 index1;
  VCatDirIndx2 index2;
  // The page caches of "CatDir1.tmp" (passes 1 and 2) and "CatDir2.tmp"
  // (passes 2 to 6), kept across passes: a file that fits is never written
  // back and read again, and neither is written back at the end.
  std::unique_ptr<VPagedFile> runsCache;
  std::unique_ptr<VPagedFile> dirsCache;
  // The hash table of pass 1, kept for passes 2 and 3 when they need one of
  // the same size (see Optimize2_BuildDirIndx2).
  std::shared_ptr<VHashTableCAT> hashTable;
  FILE_BROWSE_CTX previousCtx;
  FILE_BROWSE_CTX savedCtx;
};
