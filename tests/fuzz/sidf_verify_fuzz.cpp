// Fuzzes the SIDF stream verifier over a stream from an agent fed in
// arbitrary cuts: the first byte seeds the piece sizes, the rest is the
// stream. The caller's protocol is followed (the next call starts at the
// first byte not consumed, more bytes when asked); nothing is consumed that
// was not given, and the walk ends.

#include <cstdint>
#include <exception>
#include <vector>

#include "formats/sidf_simple_verifier.h"
#include "fuzz_support.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (fuzz_support::silenceLog(), fuzz_support::useTemporaryRoot(), true);
  (void)ready;
  if (size < 1) return 0;
  std::uint32_t state = data[0] * 2654435761u | 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  try {
    Sidf::SimpleVerifier verifier;
    std::size_t offset = 0;
    std::size_t extra = 0;
    for (std::size_t calls = 0; offset < length && calls < 4 * length + 16; ++calls) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::size_t window = 1 + state % 2000 + extra;
      if (window > length - offset) window = length - offset;
      std::uint32_t consumed = 0;
      bool needMore = false;
      verifier.verifyNextFid(stream + offset, static_cast<std::uint32_t>(window), &consumed, &needMore);
      check(consumed <= window);
      offset += consumed;
      if (needMore && consumed == 0) {
        if (offset + window >= length) break;
        extra = window;
      } else {
        extra = 0;
      }
    }
  } catch (const std::exception&) {
    // Order, numbering and size errors and undecodable tables raise by design.
  }
  return 0;
}
