#pragma once
// The bytes of a POSIX file, empty when it cannot be read.

#include <fstream>
#include <sstream>
#include <string>

namespace vault_test {

inline std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace vault_test
