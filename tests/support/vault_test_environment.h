#pragma once
// Per-process test state: every test program runs with a fresh VAULT_ROOT
// (drives/c, unc, registry, eventlog made), a fresh VAULT_IPC_DIR and a
// unique VAULT_IPC_PREFIX.

#include <string>

namespace vault_test {

// The temporary VAULT_ROOT of this process.
std::string root();

// The directory the stand-in libraries are built into.
std::string standin_dir();

// The directory the helper programs of multi-process tests are built into.
std::string helper_dir();

// Writes `content` to a POSIX path, creating parent directories.
void write_file(const std::string& path, const std::string& content);

// Makes a directory and its parents.
void make_dirs(const std::string& path);

}  // namespace vault_test
