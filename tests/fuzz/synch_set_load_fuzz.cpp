// Fuzzes the opening of a synchronisation set whose "synch.dat" is the
// input (no mirror), as a damaged disk or another writer could leave it.
// Opening may only raise, and must succeed only for a file that passes
// verification (signature, name and data CRC worked out here
// with zlib); what it loads are whole records with locations that fit.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/synch_set.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

std::uint32_t word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// As the index file reads it, a short first block ends in zero bytes.
bool verifies(const std::string& bytes) {
  std::string block = bytes.substr(0, 512);
  block.resize(512, '\0');
  if (word(block, 0) != 0xADDEDBEEu) return false;
  if (static_cast<unsigned char>(block[8]) >= 10) return false;
  if (std::string(block.c_str() + 15, strnlen(block.c_str() + 15, 40)) != "synch.dat") return false;
  const std::string data = bytes.size() > 512 ? bytes.substr(512) : std::string();
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return word(bytes, 9) == ~crc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // A directory per input: nothing read before can stand in for this file.
  static unsigned long run = 0;
  const std::string name = "S" + std::to_string(++run);
  const std::string posixDir = fuzz_support::rootPath() + "/drives/c/Dir/" + name;
  std::filesystem::create_directories(posixDir);
  {
    std::ofstream out(posixDir + "/synch.dat", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const bool current = size >= 4 && word(bytes, 0) == 0xADDEDBEEu;
  try {
    VSynchSet set(VSynchSet::IncludePartialEntries);
    check(set.Open("C:\\Dir\\" + name) == 1);
    if (current) {
      // With no mirror to fall back on, a file that does not verify is refused, never read as empty.
      check(verifies(bytes));
      if (set.getJournalNumber() != 0) check(static_cast<unsigned char>(bytes[8]) >= 2);
      check(set.NumEntries() <= (size > 512 ? (size - 512) / 605 : 0));
    }
    for (auto it = set.begin(); it != set.end(); ++it) {
      check(it->second->location.GetPath().size() < 512);
    }
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(posixDir, ignored);
  return 0;
}
