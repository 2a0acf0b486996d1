#pragma once
// Shared by the fuzz targets: the invariant check, a silenced log, and a
// machine of their own (a fresh VAULT_ROOT with drive and share roots, a
// unique VAULT_IPC_PREFIX and the named objects' folder inside the root),
// removed when the run ends.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_support {

// Names the failed check's line before the crash report.
inline void check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
  std::abort();
}

// Refused names and failures are logged to standard output.
inline void silenceLog() {
  if (!std::freopen("/dev/null", "w", stdout)) return;
}

inline std::string& rootPath() {
  static std::string path;
  return path;
}

inline void removeRoot() {
  std::error_code ignored;
  if (!rootPath().empty()) std::filesystem::remove_all(rootPath(), ignored);
}

// Makes the machine and returns VAULT_ROOT: drives c and d, the share
// \\srv\share, the registry and event log folders.
inline const std::string& useTemporaryRoot() {
  if (!rootPath().empty()) return rootPath();
  char pattern[] = "/tmp/vault-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  rootPath() = pattern;
  for (const char* dir : {"drives/c/Dir/Sub", "drives/d", "unc/srv/share/Inner", "registry", "eventlog"}) {
    std::filesystem::create_directories(rootPath() + "/" + dir);
  }
  ::setenv("VAULT_ROOT", rootPath().c_str(), 1);
  ::setenv("VAULT_IPC_PREFIX", ("vault-fuzz." + std::to_string(::getpid()) + ".").c_str(), 1);
  ::setenv("VAULT_IPC_DIR", (rootPath() + "/ipc").c_str(), 1);
  std::atexit(removeRoot);
  return rootPath();
}

// The usual LLVMFuzzerInitialize: a silenced log on a machine of its own.
inline int quietMachine() {
  silenceLog();
  useTemporaryRoot();
  return 0;
}

// Splits the input into texts at NUL bytes (the last one may be empty).
inline std::vector<std::string> splitAtNul(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

}  // namespace fuzz_support
