// Fuzzes the text form of settings: a text converts exactly when it is an
// optional sign and decimal digits whose value fits the target (an unsigned
// target taking "-n" as its two's complement), to that value, and every
// value's text converts back to it.

#include <algorithm>
#include <cstdint>
#include <string>

#include "config/setting_conversion.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

// Sign and magnitude by the grammar; the magnitude saturates past 2^40.
bool grammar(const std::string& text, bool& negative, std::uint64_t& magnitude) {
  std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  negative = at == 1 && text[0] == '-';
  if (at == text.size()) return false;
  magnitude = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    magnitude = std::min<std::uint64_t>(magnitude * 10 + static_cast<std::uint64_t>(text[at] - '0'), 1ull << 40);
  }
  return true;
}

template <class T>
void unsignedTarget(const std::string& text, bool wellFormed, bool negative, std::uint64_t magnitude) {
  const std::uint64_t max = static_cast<T>(~T(0));
  T value = 0;
  const bool parsed = SettingConversion::parse(text, value);
  check(parsed == (wellFormed && magnitude <= max));
  if (parsed) check(value == static_cast<T>(negative ? (max + 1 - magnitude) & max : magnitude));
  T back = 0;
  check(SettingConversion::parse(SettingConversion::format(value), back) && back == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool negative = false;
  std::uint64_t magnitude = 0;
  const bool wellFormed = grammar(text, negative, magnitude);

  unsignedTarget<std::uint16_t>(text, wellFormed, negative, magnitude);
  unsignedTarget<std::uint32_t>(text, wellFormed, negative, magnitude);

  std::int32_t number = 0;
  const bool parsed = SettingConversion::parse(text, number);
  check(parsed == (wellFormed && magnitude <= (negative ? 0x80000000ull : 0x7FFFFFFFull)));
  if (parsed)
    check(number == (negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude)));
  std::int32_t numberBack = 0;
  check(SettingConversion::parse(SettingConversion::format(number), numberBack) && numberBack == number);

  bool flag = false;
  const bool flagParsed = SettingConversion::parse(text, flag);
  const bool oneDigit = wellFormed && text.size() == (text[0] == '+' || text[0] == '-' ? 2u : 1u);
  check(flagParsed == (oneDigit && magnitude <= 1 && !(negative && magnitude == 1)));
  if (flagParsed) check(flag == (magnitude == 1));
  bool flagBack = false;
  check(SettingConversion::parse(SettingConversion::format(flag), flagBack) && flagBack == flag);
  return 0;
}
