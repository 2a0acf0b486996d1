#include "platform/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/account_ids.h"
#include "platform/last_error.h"
#include "tests/support/account_tracer.h"
#include "tests/support/file_contents.h"
#include "tests/support/system_call_refusal.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::ToolRun;

// What `body` answers, run in a forked child, which may change its session,
// keyring, environment or system-call filter for good. A child that has
// not answered within `seconds` (0: no bound), one that hangs, is killed
// and answers "hung".
std::string answerOfChild(const std::function<std::string()>& body, int seconds = 0) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string text = "threw";
    try {
      text = body();
    } catch (...) {
    }
    for (std::size_t put = 0; put < text.size();) {
      const ssize_t n = ::write(ends[1], text.data() + put, text.size() - put);
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    if (seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd answer = {ends[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&answer, 1, static_cast<int>(left.count())) == 0) {
        ::kill(child, SIGKILL);
        text = "hung";
        break;
      }
    }
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

TEST(ToolRun, KeepsWhatTheToolSaysAndHowItEnded) {
  struct Case {
    const char* script;
    bool merge;
    int exitCode;
    const char* output;
    const char* errors;
  };
  for (const Case& c :
       {Case{"echo out; echo err >&2; exit 3", true, 3, "out\nerr\n", ""},
        Case{"echo out; echo err >&2", false, 0, "out\n", "err\n"},
        Case{"read line; echo \"[$line]\"", true, 0, "[]\n", ""}, Case{"kill -9 $$", true, 128 + SIGKILL, "", ""}}) {
    ToolRun run;
    ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", c.script}, c.merge, run)) << c.script;
    EXPECT_TRUE(run.ended) << c.script;
    EXPECT_EQ(run.exit_code, c.exitCode) << c.script;
    EXPECT_EQ(run.output, c.output) << c.script;
    EXPECT_EQ(run.errors, c.errors) << c.script;
    EXPECT_FALSE(run.cut) << c.script;
  }
}

// The end is kept in whole lines: a line the cut would split goes whole,
// whether the cut falls while the tool writes or at its end.
TEST(ToolRun, KeepsTheEndOfLongOutputInWholeLines) {
  struct Case {
    const char* script;
    const char* first;  // the first line kept
  } cases[] = {
      {"head -c 300000 /dev/zero | tr '\\0' a; echo; echo the reason >&2", "the reason\n"},
      {"i=0; while [ $i -lt 20000 ]; do echo line-$i; i=$((i+1)); done", nullptr},
      {"i=0; while [ $i -lt 9000 ]; do echo line-$i; i=$((i+1)); done", nullptr},
  };
  for (const Case& c : cases) {
    ToolRun run;
    ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", c.script}, true, run)) << c.script;
    EXPECT_TRUE(run.cut) << c.script;
    EXPECT_LE(run.output.size(), platform::kToolOutputLimit) << c.script;
    if (c.first) {
      EXPECT_EQ(run.output, c.first);
      continue;
    }
    ASSERT_GT(run.output.size(), platform::kToolOutputLimit - 16) << c.script;
    EXPECT_EQ(run.output.compare(0, 5, "line-"), 0) << run.output.substr(0, 20);
    EXPECT_EQ(run.output.back(), '\n');
  }
}

// A tool that starts a daemon returns when it ends, though the daemon holds
// its output open.
TEST(ToolRun, EndsWithTheToolNotWithWhatItLeftRunning) {
  ToolRun run;
  ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", "sleep 600 & echo $!"}, true, run));
  EXPECT_EQ(run.exit_code, 0);
  const int daemon = std::atoi(run.output.c_str());
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
}

TEST(ToolRun, AToolThatCannotStartIsRefused) {
  ToolRun run;
  SetLastError(0);
  EXPECT_FALSE(platform::run_tool({"/no/such/tool", "secret"}, true, run));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(platform::run_tool({}, true, run));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Run as another account, a tool has that account's ids, groups, home and
// name, and none of this process's settings; it starts in "/", holds no
// descriptor of ours, and reaches nothing the account cannot.
TEST(ToolRun, AToolRunAsAnAccountHasThatAccountsIdentityOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  const std::string folder = vault_test::root() + "/roots";
  vault_test::make_dirs(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  vault_test::write_file(folder + "/secret", "root's\n");
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);  // not for the tool
  ASSERT_GE(held, 0);
  ::setenv("VAULT_TOOL_SETTING", "kept", 1);
  ToolRun run;
  ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c",
                                  "echo $(id -u) $(id -g) \"$(id -G)\" $HOME $USER $LOGNAME $VAULT_TOOL_SETTING $(pwd); "
                                  "ls /proc/self/fd | wc -l; cat \"$1\"/secret || echo refused; "
                                  "touch \"$1\"/made || echo refused",
                                  "sh", folder},
                                 true, run, &nobody));
  ::unsetenv("VAULT_TOOL_SETTING");
  ::close(held);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::string groups;
  for (const gid_t group : nobody.groups) groups += (groups.empty() ? "" : " ") + std::to_string(group);
  const std::string identity = std::to_string(nobody.uid) + " " + std::to_string(nobody.gid) + " " + groups + " " +
                               nobody.home + " nobody nobody /\n";
  EXPECT_EQ(run.output.substr(0, run.output.find('\n') + 1), identity) << run.output;
  // Its standard streams and the one ls opens to list them.
  EXPECT_NE(run.output.find("\n4\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("root's"), std::string::npos) << run.output;
  EXPECT_NE(::access((folder + "/made").c_str(), F_OK), 0);
  EXPECT_EQ(vault_test::file_contents(folder + "/secret"), "root's\n");

  // A program the account may not run is refused as a tool that cannot start.
  vault_test::write_file(folder + "/tool", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((folder + "/tool").c_str(), 0700), 0);
  SetLastError(0);
  EXPECT_FALSE(platform::run_tool({folder + "/tool"}, true, run, &nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(platform::account_ids("no-such-account-here", nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_UserNotFound));
}

// Once it runs, the account may trace the tool: it takes nothing of the
// caller's with it. A caller on a terminal, with a key in its session
// keyring and secrets in its environment: the tool cannot open the
// terminal (it has a session of its own), sees no key of the caller's,
// and has an environment made for it, with the caller's locale and the
// variables it is given.
TEST(ToolRun, AToolRunAsAnAccountTakesNothingOfTheCallersSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  const std::string key = "vault-test-key-" + std::to_string(::getpid());
  const std::string seen = answerOfChild([&] {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::string("no pty");
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 || ::open("/dev/tty", O_RDWR) < 0) {
      return std::string("no pty");
    }
    // A session keyring of this child's own, so that the key goes with it.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 ||
        ::syscall(SYS_add_key, "user", key.c_str(), "root's", 6, KEY_SPEC_SESSION_KEYRING) < 0) {
      return std::string("no keys");
    }
    ::clearenv();
    for (const char* entry : {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                              "SHELL=/bin/bash", "LANG=C.UTF-8", "LC_MESSAGES=C", "PGPASSWORD=Secret-41",
                              "LD_LIBRARY_PATH=/root/lib", "VAULT_TOOL_PASSED=given"}) {
      ::putenv(const_cast<char*>(entry));
    }
    platform::ToolTerms terms;
    terms.passed = {"VAULT_TOOL_PASSED", "VAULT_TOOL_UNSET", "PATH"};
    ToolRun shell, environment;
    if (!platform::run_tool({"/bin/sh", "-c",
                             "(exec 3</dev/tty) 2>&1 && echo opened; "
                             "read -r pid name state parent group session rest </proc/self/stat; "
                             "echo session $session; cat /proc/keys"},
                            true, shell, &nobody, terms) ||
        !platform::run_tool({"/usr/bin/env"}, true, environment, &nobody, terms)) {
      return "not started: " + std::to_string(GetLastError());
    }
    return "caller " + std::to_string(::getsid(0)) + "\n" + shell.output + "--\n" + environment.output;
  });
  ASSERT_NE(seen, "no pty");
  if (seen == "no keys") GTEST_SKIP() << "no session keyring can be made here";
  std::istringstream lines(seen);
  std::string caller, tool, line;
  std::vector<std::string> environment;
  bool listed = false;
  while (std::getline(lines, line)) {
    if (line.rfind("caller ", 0) == 0) caller = line.substr(7);
    if (line.rfind("session ", 0) == 0) tool = line.substr(8);
    if (listed) environment.push_back(line);
    listed = listed || line == "--";
  }
  EXPECT_NE(seen.find("/dev/tty: No such device or address"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("opened"), std::string::npos) << seen;
  EXPECT_FALSE(caller.empty() || tool.empty()) << seen;
  EXPECT_NE(tool, caller) << seen;
  EXPECT_EQ(seen.find(key), std::string::npos) << seen;
  std::sort(environment.begin(), environment.end());
  const std::vector<std::string> expected = {"HOME=" + nobody.home,
                                             "LANG=C.UTF-8",
                                             "LC_MESSAGES=C",
                                             "LOGNAME=nobody",
                                             "PATH=/usr/local/bin:/usr/bin:/bin",
                                             "SHELL=" + nobody.shell,
                                             "USER=nobody",
                                             "VAULT_TOOL_PASSED=given"};
  EXPECT_EQ(environment, expected) << seen;
}

// Kernels before 5.11 refuse close_range's flag (EINVAL), before 5.9 the
// call (ENOSYS): a tool run as an account still starts there, and holds
// none of the caller's descriptors, though they were not to be closed at
// exec.
TEST(ToolRun, AToolRunAsAnAccountHoldsNoDescriptorOfOursWithoutCloseRange) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  for (const int refusal : {ENOSYS, EINVAL}) {
    const std::string seen = answerOfChild([&] {
      for (int n = 0; n < 3; ++n) {
        if (::open("/dev/null", O_RDONLY) < 0) return std::string("no descriptors");
      }
      // close_range answered as such a kernel answers it.
      if (!vault_test::refuse_system_call(SYS_close_range, refusal) ||
          ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0 || errno != refusal) {
        return std::string("no filter");
      }
      ToolRun run;
      if (!platform::run_tool({"/bin/ls", "/proc/self/fd"}, true, run, &nobody)) {
        return "not started: " + std::to_string(GetLastError());
      }
      return run.output;
    });
    if (seen == "no filter") GTEST_SKIP() << "no system-call filter can be set here";
    // Its standard streams and the one ls opens to list them.
    EXPECT_EQ(seen, "0\n1\n2\n3\n") << "close_range answering " << refusal;
  }
}

// A tool that outlasts its time limit is killed at it, with what it
// started in its process group (its own), and the run says so; one that
// ends in time is not. As root or as an account alike.
TEST(ToolRun, AToolPastItsTimeLimitIsKilledWithWhatItStarted) {
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  platform::ToolTerms terms;
  terms.time_limit = std::chrono::seconds(1);
  ToolRun run;
  ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", "echo in time"}, true, run, nullptr, terms));
  EXPECT_FALSE(run.stopped);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "in time\n");
  // Orphans come here, so that the one the tool started can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const platform::AccountIds* const accounts[] = {nullptr, &nobody};
  for (const platform::AccountIds* as : accounts) {
    if (as && ::geteuid() != 0) continue;
    SCOPED_TRACE(as ? "as nobody" : "as this process");
    ASSERT_TRUE(platform::run_tool({"/bin/sh", "-c", "sleep 600 & echo $!; sleep 600"}, true, run, as, terms));
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(run.exit_code, 128 + SIGKILL);
    const pid_t started = std::atoi(run.output.c_str());
    ASSERT_GT(started, 0) << run.output;
    // Gone: waited for here, or by the tool where it died first.
    int status = 0;
    bool gone = false;
    for (int waited = 0; !gone && waited < 60000; waited += 10) {
      const pid_t ended = ::waitpid(started, &status, WNOHANG);
      if (ended == started) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      }
      gone = ended == started || (ended < 0 && ::kill(started, 0) != 0 && errno == ESRCH);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    if (!gone) ::kill(started, SIGKILL);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Once it runs, the account may trace the tool and never wait for it: its
// end, whether it ends by itself or is killed at its limit, is then held
// by the tracer. The run does not wait for that past a short grace: it
// fails as at its limit, naming the tracer, and a later run reaps the tool
// once the tracer has let go.
TEST(ToolRun, AToolTheAccountTracesHoldsTheRunOnlyBriefly) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  // The limit leaves the tracer seconds to seize the tool, which waits for it.
  struct Case {
    const char* then;  // what the tool does once seized
    int limit;         // seconds
    bool stopped;
  };
  ASSERT_EQ(::chmod(vault_test::root().c_str(), 0711), 0);  // for the account to reach its folder
  for (const Case& c : {Case{"exit 3", 30, false}, Case{"sleep 600", 3, true}}) {
    SCOPED_TRACE(c.then);
    const std::string folder = vault_test::root() + "/traced-" + std::to_string(c.stopped);
    vault_test::make_dirs(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody.uid, nobody.gid), 0);
    const std::string seen = answerOfChild(
        [&] {
          vault_test::AccountTracer tracer(folder, "nobody");
          platform::ToolTerms terms;
          terms.time_limit = std::chrono::seconds(c.limit);
          ToolRun run;
          const bool ran =
              platform::run_tool({"/bin/sh", "-c", vault_test::AccountTracer::prologue() + c.then, "sh", folder}, true,
                                 run, &nobody, terms);
          if (::access((folder + "/seized").c_str(), F_OK) != 0) return std::string("not seized");
          std::ostringstream answer;
          answer << "ran " << ran << " stopped " << run.stopped << " held " << run.held << " ended " << run.ended
                 << " by the tracer " << (run.tracer == tracer.pid());
          // Let go, the tool is reaped by the next run.
          const pid_t tool = std::atoi(vault_test::file_contents(folder + "/pid").c_str());
          tracer.end();
          ToolRun next;
          siginfo_t info = {};
          answer << " reaped "
                 << (platform::run_tool({"/bin/true"}, true, next) && tool > 0 &&
                     ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG) != 0 && errno == ECHILD);
          return answer.str();
        },
        60);
    ASSERT_NE(seen, "not seized") << "the account could not trace the tool here";
    EXPECT_EQ(seen,
              std::string("ran 1 stopped ") + (c.stopped ? "1" : "0") + " held 1 ended 0 by the tracer 1 reaped 1");
  }
}

// From its setresuid on, before exec, the child is the account's, which
// may stop it there: the launch ends at the time limit, counted from
// before the start, with the child killed.
TEST(ToolRun, AToolStoppedBeforeExecEndsAtItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  platform::AccountIds nobody;
  ASSERT_TRUE(platform::account_ids("nobody", nobody));
  const std::string seen = answerOfChild(
      [&] {
        platform::stop_tools_before_exec(true);
        platform::ToolTerms terms;
        terms.time_limit = std::chrono::seconds(1);
        ToolRun run;
        const bool ran = platform::run_tool({"/bin/echo", "ran"}, true, run, &nobody, terms);
        std::ostringstream answer;
        answer << "ran " << ran << " stopped " << run.stopped << " held " << run.held << " ended " << run.ended
               << " exit " << run.exit_code << " output '" << run.output << "'";
        return answer.str();
      },
      30);
  EXPECT_EQ(seen, "ran 1 stopped 1 held 0 ended 1 exit " + std::to_string(128 + SIGKILL) + " output ''");
}

TEST(ToolRun, PrintableLinesCannotForgeLines) {
  const std::vector<std::string> expected = {"a\\x1B[31mb", "c\\x00d", "\tindented"};
  EXPECT_EQ(platform::printable_lines(std::string("a\x1b[31mb\r\nc\0d \n\n  \n\tindented", 27)), expected);
  EXPECT_TRUE(platform::printable_lines("").empty());
}

}  // namespace
