#pragma once
// Runs a function in a forked child process, for tests of what a second
// process sees.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

// A program run as `program` with the arguments `argv` (argv[0] included),
// its input a pipe: a program that reads its input runs until end() closes
// the pipe, and end() waits for it. With an `account` (a test run as root),
// the program runs as that account.
class HeldProgram {
 public:
  HeldProgram(const std::string& program, const std::vector<std::string>& argv, const char* account = nullptr) {
    const passwd* user = account ? ::getpwnam(account) : nullptr;
    int pipe[2];
    if ((account && !user) || ::pipe(pipe) != 0) return;
    const uid_t uid = user ? user->pw_uid : 0;
    const gid_t gid = user ? user->pw_gid : 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe[0], 0);
      ::close(pipe[1]);
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      std::vector<char*> words;
      for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
      words.push_back(nullptr);
      ::execv(program.c_str(), words.data());
      ::_exit(127);
    }
    ::close(pipe[0]);
    input_ = pipe[1];
  }
  ~HeldProgram() { end(); }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the program has ended (it is left for end() to wait for).
  bool ended() const {
    siginfo_t info{};
    return pid_ <= 0 ||
           (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
  }
  // Whether the program was running until now.
  bool end() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    const bool waited = pid_ > 0 && ::waitpid(pid_, nullptr, 0) == pid_;
    pid_ = -1;
    return waited;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace vault_test
