#pragma once
// The input layout of the name fuzzers: a byte of two name-space choices, a
// byte of flags, a byte of part code, then two texts split at the first NUL.

#include <cstdint>
#include <string>

#include "foundation/name_engine.h"
#include "fuzz_support.h"

namespace name_fuzz {

// The supported name spaces, -1 for the default and 3 for one without syntax.
constexpr int kSpaces[] = {0, 1, 2, 4, 7, 8, NAM_PACKED, -1, 3};

struct Input {
  int spaceA = 8;
  int spaceB = 8;
  int flags = 0;  // the comparison and match flags (0x02-0x20)
  int code = 0;   // a part code 0-16
  std::uint8_t bytes[3] = {0, 0, 0};
  std::string a;
  std::string b;
};

// False when the input is too short to hold the three leading bytes.
inline bool read(const std::uint8_t* data, std::size_t size, Input& in) {
  if (size < 3) return false;
  in.spaceA = kSpaces[data[0] % 9];
  in.spaceB = kSpaces[(data[0] >> 4) % 9];
  in.flags = data[1] & 0x3E;
  in.code = data[2] % 17;
  for (int i = 0; i < 3; ++i) in.bytes[i] = data[i];
  const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t split = rest.find('\0');
  in.a = rest.substr(0, split);
  in.b = split == std::string::npos ? std::string() : std::string(rest.substr(split + 1).c_str());
  return true;
}

using fuzz_support::check;
using fuzz_support::silenceLog;

}  // namespace name_fuzz
