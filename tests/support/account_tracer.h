#pragma once
// A process of an account's that traces a tool run as that account, as the
// account may: it seizes (PTRACE_SEIZE) the process that names itself in
// `folder`/pid and never waits for it, so that the tool's end is held until
// the tracer lets go. The tool starts with `prologue()`, which names it and
// waits until it is seized ("seized") or the seize was refused ("refused").
// Seized, every signal stops the tool until the tracer lets it through,
// which it never does: the tool starts no child before that, since the
// child's end (SIGCHLD) would hold it.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace vault_test {

class AccountTracer {
 public:
  // `folder` is one the account may write in.
  AccountTracer(const std::string& folder, const char* account) {
    const passwd* user = ::getpwnam(account);
    if (!user) return;
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::syscall(SYS_close_range, 3u, ~0u, 0u);  // no pipe of the test's held open
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    // Set after the change of ids, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    pid_t tool = 0;
    for (int waited = 0; tool <= 0 && waited < 60000; ++waited) {
      // Written in place by one write: whole once its closing word is read.
      std::ifstream named(folder + "/pid");
      std::string end;
      if (!(named >> tool >> end) || end != kNamed) {
        tool = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const bool seized = tool > 0 && ::ptrace(PTRACE_SEIZE, tool, nullptr, nullptr) == 0;
    std::ofstream(folder + (seized ? "/seized" : "/refused")).put('\n');
    for (;;) ::pause();
  }
  ~AccountTracer() { end(); }
  AccountTracer(const AccountTracer&) = delete;
  AccountTracer& operator=(const AccountTracer&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the tracer: what it held is let go.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The shell words a tool runs first, its folder as "$1": it names itself
  // and spins until the tracer has answered, with builtins only (a child's
  // end would stop it at a signal its tracer never lets through).
  static std::string prologue() {
    return std::string("echo $$ ") + kNamed +
           " > \"$1\"/pid; "
           "while [ ! -e \"$1\"/seized ] && [ ! -e \"$1\"/refused ]; do :; done; ";
  }

 private:
  static constexpr const char* kNamed = "named";

  pid_t pid_ = -1;
};

}  // namespace vault_test
