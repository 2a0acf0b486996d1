// Fuzzes the parameter file's parse with a vault's file bytes, and
// parseLine with one line of them: nothing but the parser's own syntax
// errors may come out, and what it keeps saves and parses back the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account_component/simple_config_file.h"
#include "foundation/error.h"

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

bool parserError(const VaultUtilities::Error& error) {
  const std::string text = error.what();
  return error.getModuleId() == 1 && error.getErrorId() == 4096 &&
         (text == "Syntax error: missing value name." || text == "Syntax error: '=' missing.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Tolvern::SimpleConfigFile file;
  bool parsed = true;
  try {
    file.parse(bytes, size);
  } catch (const VaultUtilities::Error& error) {
    check(parserError(error), "an error other than the syntax errors");
    parsed = false;
  }
  if (parsed) {
    // Every kept entry saves and loads back whole.
    const std::string text = file.text(size * 2 + 64);
    Tolvern::SimpleConfigFile again;
    again.parse(text.data(), text.size());
    check(again.entries() == file.entries(), "a saved file parses back the same");
  }
  // The data up to its first zero as one line.
  const std::string line(bytes, size);
  Tolvern::SimpleConfigFile one;
  try {
    one.parseLine(line.c_str());
  } catch (const VaultUtilities::Error& error) {
    check(parserError(error), "an error other than the syntax errors");
  }
  check(one.entries().size() <= 1, "one line sets one entry at most");
  return 0;
}
