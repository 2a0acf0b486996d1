#pragma once
// Runs a program of the system (useradd, smbpasswd, ...) for a test fixture.

#include <string>
#include <vector>

namespace vault_test {

// Runs `argv` (argv[0] an absolute path, no shell) with `input` on its
// standard input and waits for it: its exit code, -1 when it could not run
// or was killed.
int runProgram(const std::vector<const char*>& argv, const std::string& input = std::string());

}  // namespace vault_test
