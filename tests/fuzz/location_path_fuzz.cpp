// Fuzzes the online location path check and the share location of a UNC
// test with arbitrary path bytes: each either passes or refuses with
// 0x80040063 and one of its own texts; a passing share path comes back
// ending in a backslash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account_component/manager_exception.h"
#include "account_component/online_locations.h"

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool ownRefusal(const Tolvern::ManagerException& error, const std::string& path) {
  const std::string text = error.what();
  return error.code() == Tolvern::kBadLocation &&
         (text == "Path " + path + " contains invalid characters." || text == "Path " + path + " is not absolute." ||
          text == "Path " + path + " is not an UNC location");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Texts reach the vault's own messages: keep them of a sensible size.
  if (size > 4096) return 0;
  Tolvern::LocationFields fields;
  fields.path.assign(reinterpret_cast<const char*>(data), size);
  if (fields.path.find('\0') != std::string::npos) return 0;  // a BSTR's text ends there
  try {
    Tolvern::checkLocationPath(fields.path);
  } catch (const Tolvern::ManagerException& error) {
    check(ownRefusal(error, fields.path), "the path check's own refusal");
  }
  try {
    const auto location = Tolvern::uncLocationForTest(fields, true);
    check(endsWith(location.path, "\\"), "a share path ends in a backslash");
  } catch (const Tolvern::ManagerException& error) {
    check(ownRefusal(error, fields.path), "the share builder's own refusal");
  }
  Tolvern::sameLocationPath(fields.path, fields.path);
  return 0;
}
