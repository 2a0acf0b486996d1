#pragma once
// VCatalogStreamV4: writes catalogs of version 4 and reads versions 0, 2, 3
// and 4. Entries carry their full names, prefix-compressed against the
// previous name; there is no index, so every search reads from the start.
// Version 0 is the old text form without header, only read.

#include <cstdint>
#include <string>

#include "formats/catalog_stream.h"

class VCatalogStreamV4 : public VCatalogStream {
 public:
  // Names are rebuilt in a buffer of this size, terminator included.
  static constexpr unsigned kNameBufferSize = 512;

  VCatalogStreamV4();

  // False (logged) for a name of 512 bytes or more and for a value of
  // 2^56 or more.
  bool WriteEntry(VCatalogEntry* entry) override;
  // A pattern with a file name searches; one without lists the directory
  // (or the drives) one level deep, sums per sub-directory or drive.
  bool ReadEntry(const char* pattern, int nameSpace, unsigned flags, bool first, VCatalogEntry& entry) override;
  bool Close(boost::shared_ptr<VProgress> progress) override;

 private:
  void ReadFileHeader() override {}
  void WriteFileHeader() override;

  int RewindStream();
  // 1 an entry read, 0 the end of the file, -1 an error (logged).
  int ReadEntry(VCatalogEntry* entry);
  int ConvertOldTextEntry(VCatalogEntry* entry, const char* line);
  int Search(const char* pattern, int nameSpace, VCatalogEntry* entry);
  int Lookup(const char* pattern, int nameSpace, VCatalogEntry* entry);
  // The listing's answer from `pending`, which is then replaced.
  void TakePending(VCatalogEntry* entry);
  // The pattern in the name space of the names it is compared with: the
  // name engine compares names of one name space only.
  VFileName& PatternIn(int kind);

  std::int32_t lastId = 0;
  std::uint16_t lastZone = 0;
  char nameBuffer[kNameBufferSize] = {};
  VFileName pattern;
  VFileName patternConverted;
  VCatalogEntry pending;
  bool directoryGiven = false;
  bool driveListing = false;
  // The search started by the last first = true call lists (Lookup).
  bool listing = false;
};
