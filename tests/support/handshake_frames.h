#pragma once
// Handshake frames written by hand from the layout: a 32-bit big-endian
// total length counting itself, then fields; a variable text is a
// big-endian count and the bytes.

#include <cstdint>
#include <string>

#include "platform/coding.h"

namespace vault_test {

inline std::string var(const std::string& text) {
  std::string field;
  coding::append_be32(field, static_cast<std::uint32_t>(text.size()));
  return field + text;
}

// Reads the variable text at `at` of `body`, moving `at` past it; empty
// past the end.
inline std::string field(const std::string& body, std::size_t& at) {
  if (at + 4 > body.size()) return std::string();
  const std::uint32_t n = coding::get_be32(body.data() + at);
  if (at + 4 + n > body.size()) return std::string();
  const std::string text = body.substr(at + 4, n);
  at += 4 + n;
  return text;
}

inline std::string frame(const std::string& fields) {
  std::string whole;
  coding::append_be32(whole, static_cast<std::uint32_t>(4 + fields.size()));
  return whole + fields;
}

}  // namespace vault_test
