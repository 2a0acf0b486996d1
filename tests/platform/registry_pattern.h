#pragma once
// Values the registry tests write from several processes: each one is
// self-checking, so a reader can tell a whole value from a torn one.

#include <cstdint>
#include <string>

namespace vault_test {

// A value of a few kilobytes up to ~200 KB: TAG, the round, and filler bytes
// derived from both.
inline std::string registry_pattern(const std::string& tag, unsigned round) {
  std::size_t size = 4096 + (round * 7919u) % 200000u;
  std::string out = tag + ":" + std::to_string(round) + ":";
  std::uint32_t x = 2166136261u ^ round;
  for (char c : tag) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

// Whether `data` is exactly one whole registry_pattern value.
inline bool is_whole_pattern(const std::string& data) {
  std::size_t first = data.find(':');
  std::size_t second = first == std::string::npos ? first : data.find(':', first + 1);
  if (second == std::string::npos) return false;
  std::string tag = data.substr(0, first);
  unsigned round = static_cast<unsigned>(std::stoul(data.substr(first + 1, second - first - 1)));
  return data == registry_pattern(tag, round);
}

}  // namespace vault_test
