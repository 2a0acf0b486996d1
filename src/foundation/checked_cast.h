#pragma once
// Narrowing conversions of sizes, lengths and offsets: the value in the
// target type when it fits, else std::out_of_range naming the caller's place.

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace detail {
[[noreturn]] inline void throwCastError(const char* kind, int line, const char* file) {
  std::ostringstream text;
  text << kind << " when casting a value at " << file << " (" << line << ")";
  throw std::out_of_range(text.str());
}
}  // namespace detail

template <typename Target, typename Source>
Target checkedCast(Source value, int line, const char* file) {
  static_assert(std::is_integral<Target>::value && std::is_integral<Source>::value,
                "checkedCast converts integers");
  using Limits = std::numeric_limits<Target>;
  bool over;
  bool under;
  if constexpr (std::is_signed<Source>::value) {
    // Compare signed in the widest type; a negative value is never too large.
    over = value > 0 && static_cast<unsigned long long>(value) >
                            static_cast<unsigned long long>(Limits::max());
    under = static_cast<long long>(value) < static_cast<long long>(Limits::min());
  } else {
    over = static_cast<unsigned long long>(value) > static_cast<unsigned long long>(Limits::max());
    under = false;
  }
  if (over) detail::throwCastError("Overflow", line, file);
  if (under) detail::throwCastError("Underflow", line, file);
  return static_cast<Target>(value);
}

// The caller's own file and line.
#define CHECKED_CAST(Target, value) checkedCast<Target>((value), __LINE__, __FILE__)
