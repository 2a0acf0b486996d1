// Fuzzes saving a synchronisation set opened from a "synch.dat" that is the
// input (no mirror, either format): whatever opens must save, and the next
// opening must give exactly the entries the save left in the set, from two
// files of one journal number.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "formats/synch_set.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

bool keepAll(const DataObjects::TaskDataObject&) { return false; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned long run = 0;
  const std::string name = "S" + std::to_string(++run);
  const std::string posixDir = fuzz_support::rootPath() + "/drives/c/Dir/" + name;
  const std::string directory = "C:\\Dir\\" + name;
  std::filesystem::create_directories(posixDir);
  {
    std::ofstream out(posixDir + "/synch.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::map<std::uint32_t, VSynchEntry> saved;
  std::uint32_t journal = 0;
  bool opened = false;
  try {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(directory);
    opened = true;
    set.Close(true, &keepAll);
    set.getEntries(saved);
    journal = set.getJournalNumber();
  } catch (const std::exception&) {
    // Refusals (a file of an older header version holding records, a
    // safeset with a dependant) are fine; only a save that went through is
    // checked.
    opened = false;
  }
  if (opened) {
    VSynchSet reread(VSynchSet::IncludePartialEntries, false);
    check(reread.Open(directory) == 1);
    check(reread.getJournalNumber() == journal);
    std::map<std::uint32_t, VSynchEntry> found;
    reread.getEntries(found);
    check(found.size() == saved.size());
    for (const auto& item : saved) {
      auto other = found.find(item.first);
      check(other != found.end() && other->second == item.second && other->second.synchcmp == item.second.synchcmp &&
            other->second.location.GetPath() == item.second.location.GetPath());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(posixDir, ignored);
  return 0;
}
