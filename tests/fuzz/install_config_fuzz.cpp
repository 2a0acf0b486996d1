// Fuzzes the reader of "Install.config" with outside XML: it must answer a
// value or none, or raise its std::runtime_error, and never fetch anything.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "installer/install_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  try {
    Corvell::installConfigValue(document, "DataFolder");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
