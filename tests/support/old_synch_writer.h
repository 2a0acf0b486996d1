#pragma once
// Synchronisation files of the old stream format, written by hand byte by
// byte for the readers' tests.

#include <cstdint>
#include <string>

namespace vault_test {

struct OldWriter {
  std::string bytes;
  void u8(unsigned v) { bytes += static_cast<char>(v); }
  void u16(unsigned v) { u8(v & 0xFF), u8((v >> 8) & 0xFF); }
  void u32(std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
  void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v)), u32(static_cast<std::uint32_t>(v >> 32)); }
  void header(unsigned version, std::uint32_t journal) { u8(0xFA), u8(0xF3), u16(version), u32(journal); }
  // Entry `number` building on number - 1 (or `previous`), full backup of
  // 1 May 2026, online unless `peripheral` says otherwise.
  void entry(unsigned version, std::uint32_t number, const std::string& location, unsigned nameSpace = 8,
             const std::uint32_t (&words)[6] = {1, 2, 3, 4, 5, 6}, std::uint32_t previous = 0xFFFFFFFF,
             std::uint32_t peripheral = 0x10000) {
    u8(0xA5);
    u8(1);
    u32(number);
    u32(previous == 0xFFFFFFFF ? number - 1 : previous);
    if (version >= 2) u32(100 + number);
    u32(0x1);
    u16(0), u16(2026), u8(5), u8(1), u8(10), u8(0), u8(0), u8(0), u8(0), u8(0), u32(0);
    u64(1000 + number);
    if (version >= 3) u64(2000), u64(300), u64(40);
    u32(peripheral);
    bytes += location;
    u8(0);
    u8(nameSpace);
    for (std::uint32_t w : words) u32(w);
  }
};

}  // namespace vault_test
