// Fuzzes the product version reader with outside ELF bytes: a version text
// within the file, or none.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "installer/product_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string version;
  if (Corvell::readProductVersion(reinterpret_cast<const char*>(data), size, version) && version.size() > size) {
    std::abort();
  }
  return 0;
}
