// Fuzzes the reading of a database backup's table of contents (a pg_dump
// custom-format archive): it ends in its entries or in a refusal, and
// what the entries hold came from the bytes given, no more.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "installer/dump_contents.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    std::size_t held = 0;
    for (const Corvell::DumpEntry& entry : Corvell::readDumpContents(in)) {
      held += entry.catalog.size() + entry.oid.size() + entry.kind.size() + entry.schema.size() + entry.name.size() +
              entry.owner.size() + entry.definition.size() + entry.dependencies.size();
    }
    check(held <= size);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
