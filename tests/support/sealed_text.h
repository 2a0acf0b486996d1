#pragma once
// A mount plan's or marker's text with its end line, made here with zlib
// (the reference for the CRC): "End <lines> <CRC-32>" of the text before it.
// expectEveryCutOrChangeRefused checks that such a text is read whole or
// not at all.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vault_test {

inline std::string sealedText(const std::string& body) {
  const auto lines = static_cast<unsigned long>(std::count(body.begin(), body.end(), '\n'));
  const auto crc = static_cast<unsigned long>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  char end[48];
  std::snprintf(end, sizeof end, "End %lu %08lx\n", lines, crc);
  return body + end;
}

// `whole` read back by `Text::parse`, and every cut of it (at the end of a
// line too) and every byte of it changed (bits flipped, zeroed) refused.
template <typename Text>
void expectEveryCutOrChangeRefused(const std::string& whole) {
  ASSERT_NO_THROW(Text::parse(whole));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_THROW(Text::parse(whole.substr(0, length)), std::runtime_error) << length;
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (int change : {0x01, 0x02, 0x04, 0x20, 0x80, -1}) {
      std::string damaged = whole;
      damaged[at] = change < 0 ? '\0' : static_cast<char>(damaged[at] ^ change);
      if (damaged == whole) continue;
      EXPECT_THROW(Text::parse(damaged), std::runtime_error) << at << " " << change;
    }
  }
}

}  // namespace vault_test
