// Fuzzes the storage-allocation block as another process may have left it:
// the input, zero-padded to the 64 KiB block, is read as the table reads it.
// No read leaves the block; a canonical record written back gives its own
// bytes, and what was read survives a write and a second read unchanged.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage_locations/storage_allocation.h"

namespace {

using fuzz_support::check;
using Table = MMFedData<StorageAllocation>;

bool sameRecord(const StorageAllocation& a, const StorageAllocation& b) {
  unsigned char x[16], y[16];
  isotimeToBytes(a.sampled, x);
  isotimeToBytes(b.sampled, y);
  return a.device == b.device && a.allocated == b.allocated && a.freeSpace == b.freeSpace &&
         a.totalSpace == b.totalSpace && std::memcmp(x, y, 16) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the block on the heap, so that a read past it is caught.
  std::vector<unsigned char> block(Table::kBlockSize, 0);
  std::memcpy(block.data(), data, size < block.size() ? size : block.size());
  std::vector<StorageAllocation> records;
  if (!Table::readBlock(block.data(), records)) {
    check(records.empty());
    return 0;
  }

  // Each record written on its own: a name that ends at its last byte gives
  // the input's bytes back.
  unsigned at = 4;
  for (const StorageAllocation& record : records) {
    std::vector<unsigned char> out(record.size());
    unsigned written = 0;
    check(record.write(out.data(), static_cast<unsigned>(out.size()), written) && written == out.size());
    const unsigned n = static_cast<unsigned>(block[at]) | static_cast<unsigned>(block[at + 1]) << 8 |
                       static_cast<unsigned>(block[at + 2]) << 16 | static_cast<unsigned>(block[at + 3]) << 24;
    if (n == record.device.size() + 1 && block[at + 3 + n] == 0) {
      check(std::memcmp(out.data(), block.data() + at, out.size()) == 0);
    }
    at += 44 + n;
  }

  std::vector<unsigned char> again(Table::kBlockSize);
  check(Table::writeBlock(records, again.data()));
  std::vector<StorageAllocation> reread;
  check(Table::readBlock(again.data(), reread) && reread.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) check(sameRecord(records[i], reread[i]));
  return 0;
}
