// Fuzzes SIDF table decoding of streams from agents: the first byte seeds
// the buffer boundaries, the rest is the stream. It is fed in pieces as a
// caller does (unconsumed bytes kept, the next piece appended), so cut
// tables are continued. Every decoded table is encoded again into a buffer
// of its own and read back: whole, or refused (a text read at its limit may
// not fit once its zero byte is added), never half.

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "formats/sidf.h"
#include "fuzz_support.h"

using fuzz_support::check;

namespace {

struct Setup {
  Setup() {
    fuzz_support::silenceLog();
    fuzz_support::useTemporaryRoot();
  }
};

void reencode(sidf* s, std::uint32_t fid) {
  if (fid == 0xFFFFFFFFu) return;
  std::vector<unsigned char> out(80000);
  sidf_save_tbl_state(s);
  sidf_save_buf_state(s);
  sidf_set_buffer(s, out.data(), static_cast<std::uint32_t>(out.size()));
  std::uint32_t count = 0;
  if (fid == 0x10) s->flp.setLastFid(0);
  int written = -1;
  try {
    written = sidf_put_fldtbl(s, fid, &count);
  } catch (const std::exception&) {
    // An empty full-path name read from the stream cannot be written again.
  }
  sidf_load_buf_state(s);
  sidf_load_tbl_state(s);
  if (written != 1) return;
  auto again = std::unique_ptr<sidf>(sidf_create(0, false));
  again->fsethdr = s->fsethdr;
  sidf_set_buffer(again.get(), out.data(), count);
  std::uint32_t readFid = 0;
  std::uint32_t used = 0;
  int result = sidf_get_fldtbl(again.get(), &readFid, &used);
  check(result == 1 || result == -1);
  if (result == 1) check(used == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  auto s = std::unique_ptr<sidf>(sidf_create(0, false));
  std::vector<unsigned char> pending;
  std::size_t at = 1;
  try {
    while (at < size || !pending.empty()) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::size_t piece = 1 + state % 600;
      std::size_t take = piece < size - at ? piece : size - at;
      pending.insert(pending.end(), data + at, data + at + take);
      at += take;
      sidf_set_buffer(s.get(), pending.data(), static_cast<std::uint32_t>(pending.size()));
      std::uint32_t fid = 0;
      std::uint32_t count = 0;
      int result = sidf_get_fldtbl(s.get(), &fid, &count);
      check(result >= -1 && result <= 1);
      if (result < 0) return 0;
      check(count <= pending.size());
      check(s->position == pending.data() + count);
      pending.erase(pending.begin(), pending.begin() + count);
      if (result == 1) reencode(s.get(), fid);
      if (result == 0 && at >= size) return 0;
    }
  } catch (const std::exception&) {
    // Length bytes 0x84 to 0xBF and over-long names raise by design.
  }
  return 0;
}
