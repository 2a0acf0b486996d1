/*
 * Shapes the generator's 32-bit words into ranged integers and builds the strings from those; when
 * memory runs out the std::string forms return what they have, so a result can be shorter than
 * asked.
 */
#include "foundation/random_generator.h"

#include <cmath>
#include <new>

int RandomGenerator::randomInt(int low, int high) {
  std::uint32_t r = generator_.next();
  auto span = static_cast<std::int32_t>(static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low));
  // Rounds to the nearest offset: for 0 to 10, a fraction below 0.05 gives 0 but 0.05 to 0.15
  // gives 1, so the ends get half a share.
  auto offset = static_cast<std::int64_t>(std::trunc((r / 4294967295.0) * span + 0.5));
  return static_cast<int>(static_cast<std::uint32_t>(low) + static_cast<std::uint32_t>(offset));
}

int RandomGenerator::randomString(char* buffer, int length) {
  if (!buffer || length <= 0) return 0;
  for (int i = 0; i < length; ++i) buffer[i] = static_cast<char>(randomInt(1, 255));
  return length;
}

std::string RandomGenerator::randomString(int count) {
  std::string out;
  try {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(randomInt(1, 255)));
  } catch (const std::bad_alloc&) {
    // What was made so far.
  }
  return out;
}

std::string RandomGenerator::randomAphanumericString(int length) {
  std::string out;
  try {
    while (static_cast<int>(out.size()) < length) {
      // Each accepted character comes from eight values, for 'A' 65, 321 and so on to 1857; other
      // bytes are dropped and drawn again.
      auto c = static_cast<unsigned char>(randomInt(48, 1967) & 0xFF);
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        out.push_back(static_cast<char>(c));
    }
  } catch (const std::bad_alloc&) {
  }
  return out;
}
