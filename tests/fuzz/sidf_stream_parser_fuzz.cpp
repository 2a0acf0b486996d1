// Fuzzes the SIDF stream parser over a reader of arbitrary bytes from an
// agent: the first byte seeds the sizes of the pieces the reader gives.
// Every item lies inside the parser's own buffer, and the walk ends (with
// the end of the stream or an exception) within a bounded number of items.

#include <cstdint>
#include <cstring>
#include <exception>

#include "formats/sidf_stream_parser.h"
#include "fuzz_support.h"

using fuzz_support::check;

namespace {

class PieceReader : public Sidf::SidfStreamReader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::uint32_t seed) : data(data), size(size), state(seed | 1) {}
  int read(char* buffer, std::uint32_t capacity, std::uint32_t* count) override {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t n = 1 + state % 3000;
    if (n > capacity) n = capacity;
    if (n > size - at) n = size - at;
    std::memcpy(buffer, data + at, n);
    at += n;
    *count = static_cast<std::uint32_t>(n);
    return 1;
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint32_t state;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (fuzz_support::silenceLog(), fuzz_support::useTemporaryRoot(), true);
  (void)ready;
  if (size < 1) return 0;
  PieceReader reader(data + 1, size - 1, data[0] * 2654435761u);
  try {
    Sidf::SidfStreamParser parser(&reader);
    // Each item takes at least one byte of the input, bar raw data of size 0.
    for (std::size_t items = 0; items < 2 * size + 16; ++items) {
      int fid = parser.parseNextFid();
      check(fid == parser.getLastFid());
      if (fid == -1) return 0;
      std::uint32_t n = parser.getLastFidDataSize();
      if (n) {
        volatile char first = parser.getLastFidData()[0];
        volatile char last = parser.getLastFidData()[n - 1];
        (void)first;
        (void)last;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
