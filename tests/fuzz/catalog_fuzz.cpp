// Fuzzes catalog reading as host programs do it on a damaged or foreign
// file: the input is the whole catalog. Opening may only fail (null);
// a universal search, a drive listing and a directory listing of versions
// 0, 2, 3 and 4 may only raise VaultUtilities::Error, and each ends within
// one answer per byte of the file. Version 5 (seeded with closed catalogs)
// walks its index: bad offsets and looping child lists may only raise too,
// and runs may share entries, so its bound is the square of the size.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = (fuzz_support::silenceLog(), fuzz_support::useTemporaryRoot());
  {
    std::ofstream out(root + "/drives/c/Dir/f.CAT", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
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
