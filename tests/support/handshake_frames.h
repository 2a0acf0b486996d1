#pragma once
// Handshake frames written by hand from the layout: a 32-bit big-endian
// total length counting itself, then fields; a variable text is a
// big-endian count and the bytes.

#include <cstdint>
#include <string>

#include "foundation/coding.h"

namespace vault_test {

inline std::string var(const std::string& text) {
  std::string field;
  coding::append_be32(field, static_cast<std::uint32_t>(text.size()));
  return field + text;
}

inline std::string frame(const std::string& fields) {
  std::string whole;
  coding::append_be32(whole, static_cast<std::uint32_t>(4 + fields.size()));
  return whole + fields;
}

}  // namespace vault_test
