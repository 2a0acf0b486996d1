#pragma once
// Drives one pool_lock_helper process: commands to its standard input, its
// replies and log lines read from its standard output with a time limit
// (a test that would hang fails instead).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/log_lines.h"
#include "tests/support/vault_test_environment.h"

extern char** environ;

namespace pool_lock_test {

class HelperProcess {
 public:
  HelperProcess() {
    ::signal(SIGPIPE, SIG_IGN);  // a helper that ended must not end the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = vault_test::helper_dir() + "/pool_lock_helper";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HelperProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ >= 0) ::close(output_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ok_ = false;
  }
  // Sends `line` ("W command ...") and returns W's reply.
  std::string ask(const std::string& line) {
    send(line);
    return reply(line.substr(0, line.find(' ')));
  }
  // The next reply of worker `worker`, "" when none came in time.
  std::string reply(const std::string& worker) {
    const std::string marker = worker + "> ";
    const std::string line = lineWith(marker, true);
    return line.empty() ? std::string() : line.substr(marker.size());
  }
  // Reads on until a line (log prefix left off) contains `text`; that line,
  // or "" when it did not come in time or the helper ended.
  std::string lineWith(const std::string& text, bool atStart = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n', scanned_)) != std::string::npos;) {
        std::string line = vault_test::withoutLogPrefixes(pending_.substr(scanned_, end - scanned_));
        scanned_ = end + 1;
        const std::size_t at = line.find(text);
        if (at != std::string::npos && (!atStart || at == 0)) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || output_ < 0) return std::string();
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof(buffer));
      if (n <= 0) return std::string();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Everything the helper wrote so far (read up to the last line asked for).
  std::string output() const { return vault_test::withoutLogPrefixes(pending_.substr(0, scanned_)); }

  void kill() { ::kill(pid_, SIGKILL); }
  // The exit code, 128 + signal, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool ok() const { return ok_ && pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ok_ = true;
};

}  // namespace pool_lock_test
