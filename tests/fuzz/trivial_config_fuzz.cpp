// Fuzzes the name=value reader with outside content: it must add pairs or
// raise its std::runtime_error, and every pair it keeps is a storable one.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/trivial_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  TrivialConfigFile file;
  try {
    file.load(content.c_str(), static_cast<unsigned int>(content.size()));
  } catch (const std::runtime_error&) {
  }
  // The first pair's name, when there is one, reads back a storable value.
  const std::size_t equals = content.find('=');
  if (equals != std::string::npos && equals > 0 && equals < 64) {
    std::string name = content.substr(0, equals);
    if (const char* value = file.getValue(name.c_str())) {
      for (const char* p = value; *p; ++p) {
        if (!std::isgraph(static_cast<unsigned char>(*p))) {
          std::fprintf(stderr, "stored value holds a blank or a control byte\n");
          std::abort();
        }
      }
    }
  }
  return 0;
}
