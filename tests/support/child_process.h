#pragma once
// Runs a function in a forked child process, for tests of what a second
// process sees.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vault_test {

// Ends a forked child with the result of `body`, or `threw` when it threw:
// an exception must not carry the child back into the test runner.
[[noreturn]] inline void exitWithResultOf(const std::function<int()>& body, int threw = 125) {
  int code = threw;
  try {
    code = body();
  } catch (...) {
  }
  ::_exit(code);
}

// The child's exit code (the function's result, 125 when it threw), or 128 +
// the signal that ended it.
inline int runInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) exitWithResultOf(body);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vault_test
