#pragma once
// Names compared as Windows compares file, registry and setting names: only
// the ASCII letters fold; every other byte (UTF-8 included) must match as is,
// so two names never meet through a locale's idea of case.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline char fold_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string fold_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_case(c);
  return out;
}

inline bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  }
  return true;
}

}  // namespace platform
