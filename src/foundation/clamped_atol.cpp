#include "foundation/clamped_atol.h"

#include <cstdlib>
#include <limits>

std::int32_t clampedAtol(const char* text) {
  if (!text) return 0;
  // strtoll clamps at 64 bits; the rest of the way here.
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}
