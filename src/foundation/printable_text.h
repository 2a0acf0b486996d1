#pragma once
// Outside text (names, request ids, peers' texts) as a log line shows it:
// each control character, line ends included, as "\xHH", so that no value
// can end the line and write one of its own. Other bytes stay as they are.

#include <cstdio>
#include <string>

namespace VaultUtilities {

inline std::string printableText(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace VaultUtilities
