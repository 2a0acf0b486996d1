/*
 * Spawns the program with a pipe as its standard input, writes the input and closes the pipe so
 * the child reads end of file, then reaps it for its exit code.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vault_test {

int runProgram(const std::vector<const char*>& argv, const std::string& input) {
  int pipeEnds[2];
  // Close-on-exec keeps both pipe ends out of the child except the copy on descriptor 0; a write
  // end inherited there would hold off its end of file.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
  std::vector<char*> args;
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[0]);
  if (rc != 0) {
    ::close(pipeEnds[1]);
    return -1;
  }
  const ssize_t written = ::write(pipeEnds[1], input.data(), input.size());
  ::close(pipeEnds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (written != static_cast<ssize_t>(input.size())) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vault_test
