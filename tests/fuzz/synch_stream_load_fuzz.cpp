// Fuzzes the old-format synchronisation-file reader with the input as the
// whole file. Loading may raise only the system's errors, and then leaves
// the map empty; what it loads has non-zero numbers and locations that fit
// the current format's records.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/synch_entry.h"
#include "formats/synch_stream.h"
#include "foundation/error.h"
#include "fuzz_support.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file per input: nothing read before can stand in for this one.
  static unsigned long run = 0;
  const std::string name = "old" + std::to_string(++run);
  const std::string posix = fuzz_support::rootPath() + "/drives/c/Dir/" + name;
  {
    std::ofstream out(posix, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  VSynchStream::EntryMap entries;
  {
    VSynchStream stream;
    stream.OpenBySafeset("C:\\Dir\\", name, VBinaryStream::READ);
    std::uint32_t journal = 0;
    try {
      stream.Load(entries, journal);
      check(stream.version() <= 3);
      for (const auto& item : entries) {
        check(item.first != 0 && item.first == item.second->synchnum);
        check(item.second->location.GetPath().size() < 512);
      }
    } catch (const VaultUtilities::Error&) {
      check(entries.empty());
    }
    stream.Close();
  }
  VSynchStream::clearPtrMap(entries);
  std::error_code ignored;
  std::filesystem::remove(posix, ignored);
  return 0;
}
