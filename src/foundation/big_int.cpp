/*
 * Keeps an unsigned 64-bit number as two 32-bit halves, low and high, and does byte access,
 * division and formatting on the joined value. Format picks a unit, rounds the fraction, then
 * builds the whole part leftwards in front of it.
 */
#include "foundation/big_int.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "foundation/checked_cast.h"

VBigInt::VBigInt(double value) : low(0), high(0) {
  // Written as a negated test so that NaN is also turned away, leaving zero.
  if (!(value >= 0.0) || value >= 18446744073709551616.0) return;  // outside 0 .. 2^64
  double integral = std::floor(value);
  // Splits at 2^32: 4294967301.7 is floored to 4294967301, giving high 1 and low 5.
  double highPart = std::floor(integral / 4294967296.0);
  high = static_cast<std::uint32_t>(highPart);
  low = static_cast<std::uint32_t>(integral - highPart * 4294967296.0);
}

VBigInt::VBigInt(const char* text) : low(0), high(0) {
  // _atoi64: blanks, an optional sign, decimal digits; out of range clamps.
  if (text) set64(static_cast<std::uint64_t>(std::strtoll(text, nullptr, 10)));
}

int VBigInt::GetByte(int index) const {
  if (index < 0 || index > 7) return 0;
  return static_cast<int>((get64() >> (8 * index)) & 0xFF);
}

void VBigInt::SetByte(int index, unsigned char value) {
  if (index < 0 || index > 7) return;
  std::uint64_t mask = 0xFFull << (8 * index);
  set64((get64() & ~mask) | (static_cast<std::uint64_t>(value) << (8 * index)));
}

int VBigInt::BytesUsed() const {
  int used = 0;
  // Zero uses 0 bytes, 255 uses 1 and 256 uses 2.
  for (std::uint64_t v = get64(); v != 0; v >>= 8) ++used;
  return used;
}

std::string VBigInt::GetNumStr() const { return std::to_string(GetInt64()); }

VBigInt VBigInt::operator/(const VBigInt& divisor) const {
  std::uint64_t v = divisor.get64();
  if (v == 0) throw std::runtime_error("VBigInt: attempted division by zero detected!");
  return VBigInt(get64() / v);
}

std::string VBigInt::Format(int flags, int decimals, int width, int byteWords, int blank) const {
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (decimals < 0) decimals = 0;
  if (decimals > 3) decimals = 3;

  std::uint64_t value = get64();
  int unit = 0;
  if (flags & 0x10) {
    // 1048576 takes two shifts to fall below 1024, so it gets MB; the largest 64-bit value takes
    // six, the last entry of kUnits.
    for (std::uint64_t v = value; v >= 1024; v >>= 10) ++unit;
  } else if ((flags & 0xF) <= 6) {
    unit = flags & 0xF;
  }
  std::uint64_t integral = value >> (10 * unit);

  std::string result;
  if (unit > 0 && decimals > 0) {
    double fraction = static_cast<double>((value >> (10 * (unit - 1))) % 1024) / 1024.0;
    double scale = std::pow(10.0, decimals);
    double scaled = fraction * scale;
    double whole = std::floor(scaled);
    if (scaled - whole >= 0.5) whole += 1.0;
    fraction = whole / scale;
    // Rounding can carry: 2047 bytes in KB with one decimal has fraction 1023/1024, which rounds
    // to 1.0, so the whole part goes from 1 to 2 and the text is 2.0.
    if (fraction >= 1.0) ++integral;
    char text[32];
    std::snprintf(text, sizeof text, "%.3lf", fraction);
    std::string digits = text;
    std::string::size_type point = digits.find('.');
    // Keeps the point and the wanted digits; the fraction is already rounded, so the cut drops
    // only zeros.
    result = digits.substr(point, 1 + static_cast<std::string::size_type>(decimals));
  }

  int count = 0;
  do {
    result.insert(result.begin(), CHECKED_CAST(char, '0' + static_cast<int>(integral % 10)));
    integral /= 10;
    // The test on integral prevents a leading comma: 123456 becomes 123,456.
    if (!(flags & 0x20) && ++count % 3 == 0 && integral != 0) result.insert(result.begin(), ',');
  } while (integral != 0);

  if (flags != 0) {
    if (blank) result += ' ';
    if (unit == 0 && byteWords == 1) {
      result += value == 1 ? "byte" : "bytes";
    } else {
      result += kUnits[unit];
    }
  }
  // Pads on the left; text longer than width is kept whole.
  if (static_cast<int>(result.size()) < width) result.insert(0, static_cast<std::size_t>(width) - result.size(), ' ');
  return result;
}
