/*
 * The inline arithmetic joins both words into one 64-bit unsigned number, works on that and splits
 * the result again through set64, so carries and borrows between the words need no code of their
 * own and overflow wraps modulo 2^64. The compound assignments, increments and decrements are
 * built on the binary operators, so a change to one of those reaches them as well.
 */
#pragma once
// VBigInt: the 64-bit integer value of sizes, totals and offsets, kept as two
// 32-bit words. Comparison, division and conversion to double read it as
// unsigned; GetInt64 and GetNumStr as signed.

#include <cstdint>
#include <string>

class VBigInt {
 public:
  VBigInt() : low(0), high(0) {}
  VBigInt(int value)  // sign-extended
      : low(static_cast<std::uint32_t>(value)), high(value < 0 ? 0xFFFFFFFFu : 0u) {}
  // Zero-extended: 0xFFFFFFFFu leaves the high word 0, while the int -1 fills both words.
  VBigInt(unsigned int value) : low(value), high(0) {}
  // long is 64 bits here and carries the whole value, like __int64.
  VBigInt(long value) { set64(static_cast<std::uint64_t>(value)); }
  VBigInt(unsigned long value) { set64(value); }
  VBigInt(long long value) { set64(static_cast<std::uint64_t>(value)); }
  VBigInt(unsigned long long value) { set64(value); }
  // The low word comes first: VBigInt(5u, 7u) is 7 * 2^32 + 5.
  VBigInt(unsigned int lowWord, unsigned int highWord) : low(lowWord), high(highWord) {}
  explicit VBigInt(double value);
  explicit VBigInt(const char* text);

  std::int64_t GetInt64() const { return static_cast<std::int64_t>(get64()); }
  std::uint32_t HiBits() const { return high; }
  std::uint32_t LoBits() const { return low; }
  int GetByte(int index) const;
  void SetByte(int index, unsigned char value);
  int BytesUsed() const;
  // A double carries 53 significant bits, so values above 2^53 may be rounded: all ones gives
  // exactly 2^64.
  double GetDouble() const { return high * 4294967296.0 + low; }
  // The quotient keeps its fraction, 5 by 2 giving 2.5, and a zero divisor yields an IEEE infinity
  // or NaN rather than an exception.
  double DivideDP(unsigned int divisor) const { return GetDouble() / static_cast<double>(divisor); }
  double DivideDP(const VBigInt& divisor) const { return GetDouble() / divisor.GetDouble(); }
  std::string GetNumStr() const;
  std::string Format(int flags, int decimals, int width, int byteWords, int blank) const;

  VBigInt operator+(const VBigInt& other) const { return VBigInt(get64() + other.get64()); }
  // The operand is widened to 64 bits before the addition, so 0xFFFFFFFF + 1 gives low 0 and high
  // 1.
  VBigInt operator+(unsigned int other) const { return VBigInt(get64() + other); }
  VBigInt operator-(const VBigInt& other) const { return VBigInt(get64() - other.get64()); }
  VBigInt operator-(unsigned int other) const { return VBigInt(get64() - other); }
  VBigInt operator*(const VBigInt& other) const { return VBigInt(get64() * other.get64()); }
  VBigInt operator/(const VBigInt& divisor) const;
  // Counts outside 0..63 shift everything out.
  VBigInt operator<<(int count) const { return VBigInt(count < 0 || count > 63 ? 0ull : get64() << count); }
  VBigInt operator>>(int count) const { return VBigInt(count < 0 || count > 63 ? 0ull : get64() >> count); }

  VBigInt& operator+=(const VBigInt& other) { return *this = *this + other; }
  VBigInt& operator+=(unsigned int other) { return *this = *this + other; }
  // Without overloads for the 64-bit types, such an operand would pick the unsigned int version, a
  // standard conversion being preferred to a constructor, and would lose its upper half.
  VBigInt& operator+=(long long other) { return *this = *this + VBigInt(other); }
  VBigInt& operator+=(long other) { return *this = *this + VBigInt(other); }
  VBigInt& operator+=(unsigned long long other) { return *this = *this + VBigInt(other); }
  VBigInt& operator+=(unsigned long other) { return *this = *this + VBigInt(other); }
  VBigInt& operator-=(const VBigInt& other) { return *this = *this - other; }
  VBigInt& operator-=(unsigned int other) { return *this = *this - other; }
  VBigInt& operator-=(long long other) { return *this = *this - VBigInt(other); }
  VBigInt& operator-=(long other) { return *this = *this - VBigInt(other); }
  VBigInt& operator-=(unsigned long long other) { return *this = *this - VBigInt(other); }
  VBigInt& operator-=(unsigned long other) { return *this = *this - VBigInt(other); }
  VBigInt& operator<<=(int count) { return *this = *this << count; }
  VBigInt& operator>>=(int count) { return *this = *this >> count; }
  // The u suffix matters: a plain int 1 would match the integer overloads equally well and make
  // the call ambiguous.
  VBigInt& operator++() { return *this += 1u; }
  VBigInt operator++(int) {
    VBigInt before = *this;
    *this += 1u;
    return before;
  }
  VBigInt& operator--() { return *this -= 1u; }
  VBigInt operator--(int) {
    VBigInt before = *this;
    *this -= 1u;
    return before;
  }

  bool operator==(const VBigInt& other) const { return low == other.low && high == other.high; }
  bool operator!=(const VBigInt& other) const { return !(*this == other); }
  bool operator!() const { return low == 0 && high == 0; }
  bool operator<(const VBigInt& other) const { return get64() < other.get64(); }
  bool operator<=(const VBigInt& other) const { return get64() <= other.get64(); }
  bool operator>(const VBigInt& other) const { return get64() > other.get64(); }
  bool operator>=(const VBigInt& other) const { return get64() >= other.get64(); }

 private:
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  std::uint64_t get64() const { return (static_cast<std::uint64_t>(high) << 32) | low; }
  void set64(std::uint64_t value) {
    low = static_cast<std::uint32_t>(value);
    high = static_cast<std::uint32_t>(value >> 32);
  }

  std::uint32_t low;
  std::uint32_t high;
};
