/*
 * Finds the test directories from environment variables and makes files and folders below them.
 * The variables are read anew on each call, so root() is empty until VAULT_ROOT is set.
 */
#include "tests/support/vault_test_environment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vault_test {

std::string root() {
  const char* value = std::getenv("VAULT_ROOT");
  return value ? value : "";
}

std::string standin_dir() {
  const char* value = std::getenv("VAULT_TEST_BINARY_DIR");
  return std::string(value ? value : ".") + "/standins";
}

std::string helper_dir() {
  const char* value = std::getenv("VAULT_TEST_BINARY_DIR");
  return std::string(value ? value : ".") + "/helpers";
}

void make_dirs(const std::string& path) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4. An
  // existing folder is accepted, and an empty path makes nothing.
  for (std::string::size_type i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + part);
    }
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("write " + path);
}

}  // namespace vault_test
