// Fuzzes the nested configuration reader with outside file content: it must
// load or raise its std::runtime_error, and whatever loads must be written
// and read back to the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/config_file_persist_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  VaultUtilities::ConfigFilePersistManager manager("C:\\fuzz.cfg");
  std::string text;
  try {
    text = manager.toText(manager.parse(content));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string again = manager.toText(manager.parse(text));
  if (again != text) {
    std::fprintf(stderr, "written text does not read back the same\n");
    std::abort();
  }
  return 0;
}
