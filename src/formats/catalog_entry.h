#pragma once
// VCatalogEntry: one file or directory of a safeset's catalog.

#include <cstdint>

#include "foundation/big_int.h"
#include "foundation/file_name.h"
#include "foundation/iso_time.h"

class VCatalogEntry {
 public:
  // 1 a drive (listings only), 2 a directory, 3 a file, 4 a directory as
  // version 5 stores it.
  enum { TYPE_DRIVE = 1, TYPE_DIRECTORY = 2, TYPE_FILE = 3, TYPE_DIRECTORY_V5 = 4 };

  VCatalogEntry() = default;

  void Clear() { *this = VCatalogEntry(); }

  VFileName name;
  std::uint8_t type = 0;
  // Only zone word, year, month, day, hour and minute are stored.
  isotime date;
  VBigInt value1;
  VBigInt value2;
  VBigInt value3;
  VBigInt value4;
  std::int32_t id = 0;
};
