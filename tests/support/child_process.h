#pragma once
// Runs a function in a forked child process, for tests of what a second
// process sees.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vault_test {

// The child's exit code (the function's result), or 128 + the signal that ended it.
inline int runInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vault_test
