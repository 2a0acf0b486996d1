#pragma once
// The descriptors this process holds, as /proc/self/fd lists them.

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace vault_test {

inline std::size_t descriptors_open() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The targets of descriptors on files that were deleted: a leaked one keeps
// the file's blocks until the process ends.
inline std::vector<std::string> deleted_files_held() {
  std::vector<std::string> held;
  for (const std::filesystem::directory_entry& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.find(" (deleted)") != std::string::npos) held.push_back(target);
  }
  return held;
}

}  // namespace vault_test
