#pragma once
// Log lines as tests read them: every line of the logging calls starts with
// the local time and the thread id ("Jan05 13:45:12.123 [1234] "); tests
// that check what was logged compare the text behind it.

#include <cctype>
#include <string>

namespace vault_test {

// The length of the line prefix at `position` of `text`, 0 when there is
// none. The time has one of three shapes ('A' an upper-case letter, 'a' a
// lower-case one, '9' a digit, '+' a sign), then " [<thread id>] ".
inline std::size_t logPrefixLength(const std::string& text, std::size_t position = 0) {
  static const char* const kShapes[] = {"Aaa99 99:99:99.999", "Aaa99 99:99", "99-Aaa-9999 99:99:99.999 +99:99"};
  for (const char* shape : kShapes) {
    std::size_t at = position;
    bool fits = true;
    for (const char* s = shape; *s && fits; ++s, ++at) {
      const unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
      switch (*s) {
        case 'A': fits = std::isupper(c); break;
        case 'a': fits = std::islower(c); break;
        case '9': fits = std::isdigit(c); break;
        case '+': fits = c == '+' || c == '-'; break;
        default: fits = c == static_cast<unsigned char>(*s); break;
      }
    }
    if (!fits || text.compare(at, 2, " [") != 0) continue;
    std::size_t digits = at + 2;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > at + 2 && text.compare(digits, 2, "] ") == 0) return digits + 2 - position;
  }
  return 0;
}

// `text` with the prefix taken off the start of every line that has one.
inline std::string withoutLogPrefixes(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    const std::size_t skip = logPrefixLength(text, start);
    out.append(text, start + skip, stop - start - skip);
    start = stop;
  }
  return out;
}

}  // namespace vault_test
