/*
 * Converts setting text to numbers and bools and back. The number parsers share parseMagnitude,
 * which checks the grammar and yields a sign and a magnitude; each then applies the range of its
 * own type. A target is assigned just before success is returned, so a refused text leaves the
 * caller's value as it was. parseOrThrow runs the same overloads and turns a refusal into an
 * exception.
 */
#include "config/setting_conversion.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <typeinfo>

namespace SettingConversion {

namespace {

// Splits sign and digits; the magnitude saturates above any 32-bit range.
bool parseMagnitude(const std::string& text, bool& negative, std::uint64_t& magnitude) {
  std::size_t at = 0;
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return false;
  magnitude = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    // Growth stops once the magnitude passes 32 bits, but later digits are still checked. The
    // largest possible result, 42949672959, fits 64 bits, so a long number cannot wrap back into
    // range.
    if (magnitude <= 0xFFFFFFFFull) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

template <class T>
bool parseUnsigned(const std::string& text, T& value) {
  bool negative;
  std::uint64_t magnitude;
  if (!parseMagnitude(text, negative, magnitude)) return false;
  const std::uint64_t max = static_cast<T>(~T(0));
  if (magnitude > max) return false;
  // For uint16, "-65535" gives 65536 - 65535 = 1. The mask turns the 65536 that "-0" gives into 0.
  value = static_cast<T>(negative ? (max + 1 - magnitude) & max : magnitude);
  return true;
}

}  // namespace

bool parse(const std::string& text, std::uint16_t& value) { return parseUnsigned(text, value); }
bool parse(const std::string& text, std::uint32_t& value) { return parseUnsigned(text, value); }

bool parse(const std::string& text, std::int32_t& value) {
  bool negative;
  std::uint64_t magnitude;
  if (!parseMagnitude(text, negative, magnitude)) return false;
  // The negative side reaches one further: 2147483648 is accepted only with "-", and is negated in
  // 64 bits because it does not fit an int32 before that.
  if (magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return false;
  value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                             : static_cast<std::int64_t>(magnitude));
  return true;
}

bool parse(const std::string& text, bool& value) {
  if (text == "0" || text == "+0" || text == "-0") {
    value = false;
    return true;
  }
  if (text == "1" || text == "+1") {
    value = true;
    return true;
  }
  return false;
}

std::string format(std::uint16_t value) { return std::to_string(static_cast<unsigned>(value)); }
std::string format(std::uint32_t value) { return std::to_string(value); }
std::string format(std::int32_t value) { return std::to_string(value); }
std::string format(bool value) { return value ? "1" : "0"; }

template <class T>
T parseOrThrow(const std::string& text) {
  T value{};
  if (!parse(text, value)) throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
  return value;
}

// The template body is in this source file, so other files can link only the types instantiated
// here.
template std::uint16_t parseOrThrow<std::uint16_t>(const std::string&);
template std::uint32_t parseOrThrow<std::uint32_t>(const std::string&);
template std::int32_t parseOrThrow<std::int32_t>(const std::string&);
template bool parseOrThrow<bool>(const std::string&);

}  // namespace SettingConversion
