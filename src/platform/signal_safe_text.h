#pragma once
// A line built in a fixed buffer and written with write(2): the only kind of
// formatting a fatal-signal handler may do (no allocation, no stdio, no
// locale). Text past the buffer is cut.

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace platform {

template <std::size_t Capacity>
class SignalSafeText {
 public:
  SignalSafeText& text(const char* s) {
    while (s && *s) put(*s++);
    return *this;
  }
  SignalSafeText& decimal(std::int64_t value) {
    if (value < 0) {
      put('-');
      return unsignedDecimal(0 - static_cast<std::uint64_t>(value));
    }
    return unsignedDecimal(static_cast<std::uint64_t>(value));
  }
  // At least `width` digits.
  SignalSafeText& unsignedDecimal(std::uint64_t value, int width = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    for (int pad = width - n; pad > 0; --pad) put('0');
    while (n) put(digits[--n]);
    return *this;
  }
  // Upper-case hexadecimal, at least `width` digits.
  SignalSafeText& hex(std::uint64_t value, int width = 1) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value);
    for (int pad = width - n; pad > 0; --pad) put('0');
    while (n) put(digits[--n]);
    return *this;
  }
  SignalSafeText& character(char c) {
    put(c);
    return *this;
  }

  const char* c_str() {
    buffer_[size_] = '\0';
    return buffer_;
  }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }

  // Writes the text to `fd`, retrying short writes; false on failure.
  bool writeTo(int fd) const {
    std::size_t done = 0;
    while (done < size_) {
      ssize_t n = ::write(fd, buffer_ + done, size_ - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  void put(char c) {
    if (size_ < Capacity) buffer_[size_++] = c;
  }

  char buffer_[Capacity + 1];
  std::size_t size_ = 0;
};

}  // namespace platform
