// Fuzzes the flat key=value reader with outside file content: it must add
// entries or raise its syntax error or std::runtime_error, nothing else.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  ConfigFile file;
  try {
    file.parse(content, "C:\\fuzz.cfg");
  } catch (const ConfigFileSyntaxError&) {
  } catch (const std::runtime_error&) {
  }
  // Every line holds at most one entry.
  if (static_cast<std::size_t>(file.count()) > size / 2 + 1) {
    std::fprintf(stderr, "more entries than lines\n");
    std::abort();
  }
  file.getConfigStrLowerCase("");
  return 0;
}
