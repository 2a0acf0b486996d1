// Fuzzes catalog reading as host programs do it on a damaged or foreign
// file: the input is the whole catalog. Opening may only fail (null);
// a universal search, a drive listing and a directory listing of versions
// 0, 2, 3 and 4 may only raise VaultUtilities::Error, and each ends within
// one answer per byte of the file. Version 5 (seeded with closed catalogs)
// walks its index: bad offsets and looping child lists may only raise too,
// and runs may share entries, so its bound is the square of the size.
// The same bytes are also read as the index build's "CatDir2.tmp" (the
// first two give the drive list's start): record reads, rewinds and run
// skips may only raise, and each walk moves forward.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "formats/cat_dir_indx.h"
#include "formats/catalog_stream.h"
#include "foundation/error.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

void search(VCatalogStream& catalog, const char* pattern, unsigned flags, std::size_t bound) {
  VCatalogEntry entry;
  std::size_t answers = 0;
  try {
    for (bool first = true; catalog.ReadEntry(pattern, -1, flags, first, entry); first = false) {
      check(++answers <= bound);
    }
  } catch (const VaultUtilities::Error&) {
  }
}

void walkIndex2(const std::string& root, const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t length = size - 2;
  {
    std::ofstream out(root + "/drives/c/Dir/CatDir2.tmp", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(length));
  }
  const std::size_t driveList = std::min<std::size_t>(data[0] | data[1] << 8, length);
  for (int walk = 0; walk < 3; ++walk) {
    // Opened as a reader: not the writer's Open, which starts the file anew.
    VCatDirIndx2 index;
    index.driveListStart = driveList;
    index.dataEnd = length;
    std::int64_t before = -1;
    try {
      index.VBinaryStream::Open("C:\\Dir\\CatDir2.tmp", VBinaryStream::READ);
      for (;;) {
        std::int64_t at = 0;
        index.GetCurFilePos(at);
        check(at > before);
        before = at;
        if (walk == 0) {
          if (!index.ReadEntry(false, true)) break;
          check(index.entry.jumpsSize == 0 || index.entry.jumpsSize <= length);
        } else if (!index.ReadEntry(true, walk == 2)) {
          break;
        } else if (walk == 1) {
          index.MoveCurFilePos(4);  // the parent word
          index.RewindEntry();
        } else {
          index.MoveCurFilePos(4 + 2 + 4 + 4);
          index.SkipJumps();
        }
      }
    } catch (const VaultUtilities::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = (fuzz_support::silenceLog(), fuzz_support::useTemporaryRoot());
  {
    std::ofstream out(root + "/drives/c/Dir/f.CAT", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  walkIndex2(root, data, size);
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting("C:\\Dir\\f.CAT"));
  if (!catalog) return 0;
  const int version = catalog->GetVersion();
  check(version == 0 || version >= 2);
  if (version == 5) {
    const std::size_t bound = size * size + 16;
    search(*catalog, "*", VCatalogStream::kUniversalSearch | 1, bound);
    search(*catalog, "", 0, bound);
    search(*catalog, "C:\\dir\\*.*", 4, bound);
    search(*catalog, "C:\\dir\\.\\*.txt", 1, bound);
    return 0;
  }
  if (version > 5) return 0;
  search(*catalog, "*", VCatalogStream::kUniversalSearch, size + 1);
  search(*catalog, "", 0, size + 1);
  search(*catalog, "C:\\a\\", 0, size + 1);
  search(*catalog, "C:\\*\\*.txt", 0, size + 1);
  return 0;
}
