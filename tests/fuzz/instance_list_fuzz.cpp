// Fuzzes what the database server detection parses: the registry's list of
// instances (a multi-string of at most 512 bytes that may lack its closing
// zeros) and product versions. Names stay within the bytes read, hold no
// zero and are never empty; the list written back reads the same; a
// version splits without overflow.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "installer/database_servers.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes in a buffer of exactly their size, so a read past them is seen.
  std::vector<unsigned char> bytes(data, data + size);
  const std::vector<std::string> names = Corvell::parseInstanceList(bytes.data(), bytes.size());
  std::size_t total = 0;
  std::string again;
  for (const std::string& name : names) {
    check(!name.empty() && name.find('\0') == std::string::npos);
    total += name.size() + 1;
    again += name + '\0';
  }
  check(total <= Corvell::kInstanceListMax + 1);
  again += '\0';
  check(Corvell::parseInstanceList(reinterpret_cast<const unsigned char*>(again.data()), again.size()) == names ||
        again.size() > Corvell::kInstanceListMax);

  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned major = 1, minor = 1;
  Corvell::splitProductVersion(text, major, minor);
  std::size_t dots = 0;
  for (char c : text) dots += c == '.';
  if (dots < 2) check(major == 0 && minor == 0);
  try {
    const int type = Corvell::engineTypeOf("Express Edition", text);
    check(type >= 2 && type <= 4);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
