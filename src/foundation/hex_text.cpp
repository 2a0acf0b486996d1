/*
 * Converts bytes to hexadecimal text and back, replacing what the output argument held.
 */
#include "foundation/hex_text.h"

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

void hexEncode(const std::vector<unsigned char>& bytes, std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  text.clear();
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
}

void hexDecode(const std::string& text, std::vector<unsigned char>& bytes) {
  bytes.resize(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Halving the length rounds down, so 2 * i + 1 stays inside the text: five characters give two
    // bytes.
    bytes[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
}
