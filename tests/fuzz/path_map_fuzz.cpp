// Fuzzes Windows path parsing and mapping under a temporary VAULT_ROOT: a
// parsed path holds only normal components, its text parses back to itself,
// and the POSIX path it maps to always stays under VAULT_ROOT. The input is
// a current directory and a path, split at the first NUL.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/path_map.h"

namespace {

using fuzz_support::check;

bool normalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("\\/\0", 3)) == std::string::npos;
}

// Below the root: no empty, "." or ".." component and nothing else above it.
void checkUnderRoot(const std::string& posix) {
  const std::string& root = fuzz_support::rootPath();
  check(posix.compare(0, root.size() + 1, root + "/") == 0);
  std::size_t start = root.size() + 1;
  while (start <= posix.size()) {
    std::size_t end = posix.find('/', start);
    if (end == std::string::npos) end = posix.size();
    check(normalName(posix.substr(start, end - start)));
    start = end + 1;
  }
}

void exercise(const std::string& text) {
  platform::WindowsPath parsed;
  if (platform::parse_windows_path(text, parsed)) {
    if (parsed.kind == platform::WindowsPath::Kind::Unc) {
      check(normalName(parsed.server) && normalName(parsed.share));
    } else {
      check(parsed.drive >= 'a' && parsed.drive <= 'z');
    }
    for (const std::string& component : parsed.components) {
      check(normalName(component) && component.size() <= platform::kMaxComponentLength);
    }
    // Long forms ("\\?\") keep trailing dots that the plain form drops.
    platform::WindowsPath again;
    if (text.compare(0, 4, "\\\\?\\") != 0) {
      check(platform::parse_windows_path(parsed.to_windows(), again) && again == parsed);
    }
  }
  std::string posix;
  if (platform::to_posix_path(text, posix)) checkUnderRoot(posix);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split != std::string::npos) {
    // Relative names resolve against a current directory of the input's choosing.
    if (!platform::set_current_directory(input.substr(0, split))) return 0;
    exercise(input.substr(split + 1));
    check(platform::set_current_directory("C:\\"));
  } else {
    exercise(input);
  }
  return 0;
}
