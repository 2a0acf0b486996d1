// Fuzzes LZW expansion of code streams from the peer. The first byte picks
// the type (15 or 12 bits) and the output room; the rest is the stream. The
// output is exactly that room, so a write past it is an overrun. A stream
// that expands compresses again to a stream that expands to the same bytes.

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/lzw_compressor.h"
#include "fuzz_support.h"

using fuzz_support::check;

namespace {

// One compressor per type and role for the whole run, reset before each
// use: a fresh table each time is what the test is about, not allocation.
VCompressor& compressor(unsigned type, int role) {
  static std::unique_ptr<VCompressor> all[2][3];
  std::unique_ptr<VCompressor>& slot = all[type - 3][role];
  if (!slot) slot.reset(cmp_create(type));
  slot->Reset();
  return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned type = (data[0] & 1) ? 3 : 4;
  const int room = (data[0] >> 1) * 64;  // 0 to 8128 bytes
  std::vector<unsigned char> out(static_cast<std::size_t>(room));
  int produced = -1;
  const int result = compressor(type, 0).Expand(data + 1, static_cast<int>(size - 1), out.data(), room, &produced);
  check(result == 0 || result == 1);
  if (result == 0) {
    check(produced == 0);
    return 0;
  }
  check(produced >= 0 && produced <= room);
  if (produced == 0) return 0;

  std::vector<unsigned char> stream(static_cast<std::size_t>(produced) * 2 + 16);
  int streamLength = 0;
  check(compressor(type, 1).Compress(out.data(), produced, stream.data(), static_cast<int>(stream.size()),
                                     &streamLength) == 1);
  std::vector<unsigned char> copy(static_cast<std::size_t>(produced));
  int copied = -1;
  check(compressor(type, 2).Expand(stream.data(), streamLength, copy.data(), produced, &copied) == 1);
  check(copied == produced && copy == std::vector<unsigned char>(out.begin(), out.begin() + produced));
  return 0;
}
