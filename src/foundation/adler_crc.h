#pragma once
// AdlerCrc: a running Adler-32 for the host programs. The value starts at
// what the caller gives (0 by default, not the standard's 1), so callers that
// want the standard checksum pass 1.

#include <cstdint>

class AdlerCrc {
 public:
  explicit AdlerCrc(std::uint32_t initial = 0) : value_(initial) {}

  void reset(std::uint32_t initial) { value_ = initial; }

  void process_byte(unsigned char byte);
  void operator()(unsigned char byte) { process_byte(byte); }
  void process_block(const void* begin, const void* end);
  void process_bytes(const void* data, std::uint32_t length);

  std::uint32_t checksum() const { return value_; }
  std::uint32_t operator()() const { return value_; }

 private:
  std::uint32_t value_;
};
