// Fuzzes the reader of "PendingFileRenameOperations", a multi-string others
// may have written: any bytes parse (odd counts, no terminator, over-long
// strings), every source is non-empty, and what is read writes back to bytes
// that read the same.

#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "platform/pending_renames.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<platform::PendingRename> entries = platform::parse_pending_renames(data, size);
  check(entries.size() <= size / 2 + 1);
  for (const platform::PendingRename& entry : entries) check(!entry.from.empty());
  const std::string written = platform::format_pending_renames(entries);
  check(platform::parse_pending_renames(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()) ==
        entries);
  return 0;
}
