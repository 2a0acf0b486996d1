#pragma once
// A forked process that runs a body and ends with its result, for tests of
// behaviour between processes. The child may stop at ready_and_wait until
// the parent, having seen await_ready, calls go (or kills it).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "tests/support/child_process.h"

namespace vault_test {

class ForkedChild {
 public:
  static constexpr int kThrew = 125;  // the exit code of a body that threw

  explicit ForkedChild(const std::function<int(ForkedChild&)>& body) {
    if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toParent_[0]);
      ::close(toChild_[1]);
      exitWithResultOf([&] { return body(*this); }, kThrew);
    }
    // Each side keeps only its own ends, so a child that dies before it is
    // ready ends the parent's await_ready instead of blocking it.
    ::close(toParent_[1]);
    ::close(toChild_[0]);
  }
  ~ForkedChild() {
    if (pid_ > 0) wait();
    ::close(toParent_[0]);
    ::close(toChild_[1]);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // In the child.
  void ready_and_wait() {
    char c = 'r';
    if (::write(toParent_[1], &c, 1) != 1 || ::read(toChild_[0], &c, 1) != 1) ::_exit(100);
  }
  // In the parent.
  bool await_ready() {
    char c;
    return ::read(toParent_[0], &c, 1) == 1;
  }
  bool go() {
    char c = 'g';
    return ::write(toChild_[1], &c, 1) == 1;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }
  // The exit code, or -1 when a signal ended the child.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // As wait, but a child still running after `seconds` (one that hangs) is
  // killed and answers kHung.
  static constexpr int kHung = -2;
  int wait_for(int seconds) {
    int status = 0;
    for (long waited = 0;; waited += 10) {
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) break;
      if (ended < 0 || waited >= seconds * 1000L) {
        kill();
        wait();
        return kHung;
      }
      ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toParent_[2];
  int toChild_[2];
};

}  // namespace vault_test
