#pragma once
// A mount plan's or marker's text with its end line, made here with zlib
// (the reference for the CRC): "End <lines> <CRC-32>" of the text before it.

#include <zlib.h>

#include <algorithm>
#include <cstdio>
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

}  // namespace vault_test
