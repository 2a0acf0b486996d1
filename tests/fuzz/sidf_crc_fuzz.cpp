// Fuzzes the piece-wise CRC of SIDF stream blocks: any block gives a
// result or the one refusal without reading outside it; the never-raising
// form gives the same result or NO_SIDF_CRC, and leaves its coder ready for
// the next block with the same CRC calculator.

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "formats/sidf.h"
#include "fuzz_support.h"
#include "pool/pool_record_utils.h"

using fuzz_support::check;
using Pool::PoolRecordUtils::calculateExistingDataSidfCRC;
using Pool::PoolRecordUtils::calculateSidfCrc;
using Pool::PoolRecordUtils::NO_SIDF_CRC;

namespace {

struct Setup {
  Setup() {
    fuzz_support::silenceLog();
    fuzz_support::useTemporaryRoot();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  std::vector<unsigned char> block(data, data + size);
  const auto length = static_cast<std::uint32_t>(size);
  std::unique_ptr<sidf> coder(sidf_create(0, false));
  bool delta = false;
  bool raised = false;
  std::uint32_t result = 0;
  try {
    result = calculateSidfCrc(block.data(), length, coder.get(), delta);
  } catch (const std::exception&) {
    raised = true;
  }
  if (!raised && result == NO_SIDF_CRC) check(!delta);

  std::unique_ptr<sidf> other(sidf_create(0, false));
  crc* const calculator = other->crc.get();
  bool otherDelta = true;
  const std::uint32_t kept = calculateExistingDataSidfCRC(block.data(), length, other.get(), otherDelta);
  check(other->crc.get() == calculator);
  if (raised) {
    check(kept == NO_SIDF_CRC && !otherDelta);
  } else {
    check(kept == result && otherDelta == delta);
  }
  return 0;
}
