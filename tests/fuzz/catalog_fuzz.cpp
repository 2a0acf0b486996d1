// Fuzzes catalog reading as host programs do it on a damaged or foreign
// file: the input is the whole catalog. Opening may only fail (null);
// a universal search, a drive listing and a directory listing of versions
// 0, 2, 3 and 4 may only raise VaultUtilities::Error, and each ends within
// one answer per byte of the file.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "formats/catalog_stream.h"
#include "foundation/error.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

void search(VCatalogStream& catalog, const char* pattern, unsigned flags, std::size_t size) {
  VCatalogEntry entry;
  std::size_t answers = 0;
  try {
    for (bool first = true; catalog.ReadEntry(pattern, -1, flags, first, entry); first = false) {
      check(++answers <= size + 1);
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
  if (version >= 5) return 0;
  search(*catalog, "*", VCatalogStream::kUniversalSearch, size);
  search(*catalog, "", 0, size);
  search(*catalog, "C:\\a\\", 0, size);
  search(*catalog, "C:\\*\\*.txt", 0, size);
  return 0;
}
