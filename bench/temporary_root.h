#pragma once
// A machine of the benchmark's own: a fresh VAULT_ROOT with the drive
// root "C:\Bench" and a registry, removed when the program ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vault_bench {

// VAULT_ROOT's POSIX path; made on the first call.
inline const std::string& temporaryRoot() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* const root = [] {
    char pattern[] = "/tmp/vault-bench-XXXXXX";
    auto* made = new std::string(::mkdtemp(pattern));
    ::setenv("VAULT_ROOT", made->c_str(), 1);
    std::filesystem::create_directories(*made + "/drives/c/Bench");
    std::filesystem::create_directories(*made + "/registry");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(temporaryRoot(), ignored);
    });
    return made;
  }();
  return *root;
}

}  // namespace vault_bench
