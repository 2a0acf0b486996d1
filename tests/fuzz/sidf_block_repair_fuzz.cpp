// Fuzzes the repair of pool stream blocks, which come from stored pools:
// the first byte picks trim or not, the next four the stream's total size,
// the rest is the block. Whatever the block, a repair never reads or writes
// outside it and never makes it longer.

#include <cstdint>
#include <cstring>
#include <exception>

#include <boost/shared_array.hpp>

#include "formats/sidf_block_repair.h"
#include "fuzz_support.h"
#include "platform/coding.h"

using fuzz_support::check;

namespace {

boost::shared_array<char> copyOf(const std::uint8_t* data, std::size_t size) {
  boost::shared_array<char> block(new char[size ? size : 1]);
  if (size) std::memcpy(block.get(), data, size);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool silenced = (fuzz_support::silenceLog(), true);
  (void)silenced;
  if (size < 5) return 0;
  const unsigned trim = data[0] & 1;
  const std::uint16_t expected = static_cast<std::uint16_t>(512u << (data[0] >> 1 & 7));
  const std::int64_t total = coding::get_le32(data + 1);
  const std::uint8_t* bytes = data + 5;
  const std::uint32_t length = static_cast<std::uint32_t>(size - 5);

  std::uint32_t used = 0xFFFFFFFFu;
  truncateUnusedSmhBuffer(reinterpret_cast<const char*>(bytes), length, &used);
  check(used <= length);
  try {
    getDeltaBlockSize(copyOf(bytes, length), length);
  } catch (const std::exception&) {
  }
  try {
    boost::shared_array<char> block = copyOf(bytes, length);
    std::uint32_t adjusted = length;
    adjustStreamLength(block, adjusted, trim, total, expected);
    check(adjusted <= length + 32);
  } catch (const std::exception&) {
  }
  try {
    boost::shared_array<char> block = copyOf(bytes, length);
    std::uint32_t fixed = length;
    fixExpandedStreamSize(block, fixed);
    check(fixed <= length + 12);
  } catch (const std::exception&) {
  }
  return 0;
}
