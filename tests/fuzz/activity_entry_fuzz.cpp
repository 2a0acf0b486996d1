// Fuzzes both text forms of the activity entry with reporting on: the input,
// as a zero-ended text, is read; nothing may read past it (AddressSanitizer
// sees the exact allocation). A "*" line that read whole writes back to a
// text that reads again to the same kinds, media code and quantity.

#include <cstdint>
#include <cstring>
#include <vector>

#include "database/activity_entry.h"
#include "fuzz_support.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz_support::silenceLog(), true);
  (void)quiet;
  std::vector<char> text(data, data + size);
  text.push_back('\0');

  VActivityEntry entry;
  const int whole = entry.MakeEntryFromAscii(text.data(), 1);
  unsigned char bytes[56];
  check(entry.serialize(bytes, sizeof bytes) == 56);
  if (whole && text[0] == '*') {
    char line[1024];
    entry.ConvertToAscii(line, sizeof line, 0);
    VActivityEntry again;
    again.MakeEntryFromAscii(line, 0);
    check(again.GetResourceType() == entry.GetResourceType() && again.GetEntryType() == entry.GetEntryType() &&
          again.GetLocation() == entry.GetLocation() && again.GetTaskType() == entry.GetTaskType() &&
          std::strcmp(again.GetMediaCode(), entry.GetMediaCode()) == 0 &&
          again.GetQuantity() == entry.GetQuantity());
  }
  return 0;
}
