#pragma once
// FNV-1a, 64 bits: a short, stable name for text too long to be one.

#include <cstdint>
#include <string>

namespace platform {

inline std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace platform
