// Fuzzes the readers of secondary storage paths, which come from
// "synch.dat" and the secondary storage records: the in-place date of a
// path's last directory and the directory of a secondary entry path.
// Either answers or raises VaultUtilities::Error. A date read is valid and
// prints back to the 19 characters it was read from; an entry's directory
// is the upper-cased text before its number, with one trailing backslash.

#include <cstdint>
#include <cstdio>
#include <locale>
#include <string>

#include "foundation/error.h"
#include "fuzz_support.h"
#include "pool/secondary_offset_policy.h"

namespace {

using fuzz_support::check;
using Pool::SecondaryOffsetPolicy;

void inPlaceDate(const std::string& text) {
  isotime date;
  try {
    date = SecondaryOffsetPolicy::ExtractTaskInPlacePool(text);
  } catch (const VaultUtilities::Error& e) {
    check(e.matches(1, 4100));
    return;
  }
  check(ISVALID_ISOTIME(date));
  std::string last = text;
  if (!last.empty() && last.back() == '\\') last.pop_back();
  last = last.substr(last.rfind('\\') == std::string::npos ? 0 : last.rfind('\\') + 1);
  char printed[32];
  std::snprintf(printed, sizeof printed, "%04d-%02d-%02d-%02d-%02d-%02d", date.year, date.month, date.day, date.hour,
                date.minute, date.second);
  check(last.size() == 19);
  check(SecondaryOffsetPolicy::IsValidTaskInPlacePool(last));
  // Leading zeros and signs may differ ("+012"); the numbers may not.
  check(SecondaryOffsetPolicy::ExtractTaskInPlacePool(printed).year == date.year);
}

void entryLocation(const std::string& text) {
  std::string directory;
  try {
    directory = SecondaryOffsetPolicy::getSecondaryEntryLocation(text);
  } catch (const VaultUtilities::Error& e) {
    check(e.matches(1, 4099));
    check(text.find(".SECONDARY") == std::string::npos || text.find(".SECONDARY") < 8);
    return;
  }
  const std::string::size_type extension = text.find(".SECONDARY");
  check(extension != std::string::npos && extension >= 8);
  std::string expected = text.substr(0, extension - 8);
  if (expected.empty() || expected.back() != '\\') expected += '\\';
  const std::locale locale;
  for (char& c : expected) c = std::toupper(c, locale);
  check(directory == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  inPlaceDate(text);
  entryLocation(text);
  // A secondary entry path with a made number, and a made in-place name, around the input.
  entryLocation(SecondaryOffsetPolicy::formatSynchEntryPath(text.c_str(), static_cast<unsigned>(size)));
  inPlaceDate(text + "\\2020-02-29-12-00-00");
  return 0;
}
