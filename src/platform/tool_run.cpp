#include "platform/tool_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/process.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// What a tool run as an account finds to run programs from.
constexpr char kToolPath[] = "/usr/local/bin:/usr/bin:/bin";
// The highest descriptor closed one by one where neither close_range nor
// /proc can name the open ones: more than this process ever holds, and few
// enough that the child's loop costs a few milliseconds.
constexpr int kHighestClosed = 65536;

struct Stream {
  int fd = -1;
  std::string* text = nullptr;
  bool in_cut_line = false;  // the start of the line now arriving was cut off
};

bool line_end(char c) { return c == '\n' || c == '\r'; }

// Drops the start of `text` so that at most `limit` bytes stay, and only
// whole lines: the line a cut would split goes with it, and so do the rest
// of its bytes still to come (`in_cut_line`). A part of a line could hold
// the end of a secret that nothing could mask any more.
void cut_to_lines(std::string& text, std::size_t limit, bool& in_cut_line) {
  if (text.size() <= limit) return;
  const std::size_t from = text.size() - limit;
  const auto end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from - 1), text.end(), line_end);
  if (end == text.end()) {
    text.clear();
    in_cut_line = true;
  } else {
    text.erase(text.begin(), end + 1);
  }
}

void keep(Stream& stream, const char* data, std::size_t size, bool& cut) {
  if (stream.in_cut_line) {
    const char* end = std::find_if(data, data + size, line_end);
    if (end == data + size) return;
    size -= static_cast<std::size_t>(end + 1 - data);
    data = end + 1;
    stream.in_cut_line = false;
  }
  stream.text->append(data, size);
  if (stream.text->size() > 2 * kToolOutputLimit) {
    cut_to_lines(*stream.text, kToolOutputLimit, stream.in_cut_line);
    cut = true;
  }
}

// Reads what the stream holds now; closes it at its end.
void drain(Stream& stream, bool& cut) {
  char buffer[4096];
  while (stream.fd >= 0) {
    const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
    if (got > 0) {
      keep(stream, buffer, static_cast<std::size_t>(got), cut);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      ::close(stream.fd);
      stream.fd = -1;
    }
  }
}

// Milliseconds to `deadline` for poll, rounded up; -1 for none.
int wait_for(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Reads both streams until the tool ends (its pidfd), or, without a pidfd,
// until both streams end; false when `deadline` came first.
bool collect(Stream (&streams)[2], int pidfd, Clock::time_point deadline, bool& cut) {
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    for (const Stream& stream : streams) {
      if (stream.fd >= 0) fds[count++] = pollfd{stream.fd, POLLIN, 0};
    }
    const nfds_t process = count;
    if (pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
    if (count == 0) return true;
    const int wait = wait_for(deadline);
    if (wait == 0) return false;
    const int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (Stream& stream : streams) drain(stream, cut);
    // Whatever a process the tool left behind writes later is not waited for.
    if (pidfd >= 0 && (fds[process].revents & POLLIN)) return true;
    if (pidfd < 0 && streams[0].fd < 0 && streams[1].fd < 0) return true;
  }
}

// Whether the child `pid` has ended (not yet waited for).
bool has_ended(pid_t pid) {
  siginfo_t info = {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits, without a pidfd, for the end of `pid` until `deadline`.
bool ends_by(pid_t pid, Clock::time_point deadline) {
  while (!has_ended(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Takes the end of the child `pid` (its status in `status`) within
// `grace`; false where it cannot be taken by then, with errno ETIMEDOUT
// (a tracer holds it: only the tracer can take it before it lets go), or
// the error of waitid.
bool reap_within(pid_t pid, Clock::duration grace, int& status) {
  const Clock::time_point until = Clock::now() + grace;
  for (;;) {
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == pid) {
        status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return true;
      }
    } else if (errno != EINTR) {
      return false;
    }
    if (Clock::now() >= until) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The process tracing `pid` (TracerPid in /proc), 0 for none.
pid_t tracer_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::atoi(line.c_str() + 10));
  }
  return 0;
}

// Kills what the run started: the tool's group (its own: a session of its
// own, run as an account) with whatever it started there, and the tool
// itself, which may have left the group. `pid` is our unreaped child, so
// its id cannot have been taken by another process.
void kill_tool(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

std::atomic<bool> g_stop_before_exec{false};

void close_pipe(int (&ends)[2]) {
  for (int& end : ends) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

// Starts `program` with /dev/null as its input, `out` and `err` as its
// output, no other descriptor of ours, and signals as a new process has
// them, in a process group of its own where `own_group`; answers 0 or the
// errno of the failure.
int spawn(const std::string& program, char* const* args, int out, int err, bool own_group, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (own_group ? POSIX_SPAWN_SETPGROUP : 0)));
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return rc;
}

// The environment of a tool run as `as`: the account's own names, a fixed
// PATH, and of this process's variables only the locale (initdb takes a
// cluster's locale from it) and those `passed`.
std::vector<std::string> environment_of(const AccountIds& as, const std::vector<std::string>& passed) {
  std::vector<std::string> entries = {"HOME=" + as.home, "USER=" + as.name, "LOGNAME=" + as.name, "SHELL=" + as.shell,
                                      std::string("PATH=") + kToolPath};
  const std::vector<std::string> fixed = {"HOME", "USER", "LOGNAME", "SHELL", "PATH"};
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.size() == text.size() || std::find(fixed.begin(), fixed.end(), name) != fixed.end()) continue;
    const bool locale = name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
    if (locale || std::find(passed.begin(), passed.end(), name) != passed.end()) entries.push_back(text);
  }
  return entries;
}

// The highest descriptor the child closes one by one, read before the fork.
int highest_closed() {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(kHighestClosed)) {
    return kHighestClosed;
  }
  return static_cast<int>(limit.rlim_cur);
}

// In the child between fork and exec, by system calls only: marks every
// descriptor from 3 up to close at exec (`keep` too, the status pipe, which
// is closed at exec already). Kernels before 5.11 refuse the flag (EINVAL),
// before 5.9 the call (ENOSYS): then each descriptor /proc/self/fd names is
// closed but `keep`, or without /proc each up to `highest`.
int close_ours_at_exec(int keep, int highest) {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  const int listing =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool listed = false;
  if (listing >= 0) {
    alignas(dirent64) char entries[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        int fd = 0;
        const char* digit = entry->d_name;
        for (; *digit >= '0' && *digit <= '9' && fd < INT_MAX / 10; ++digit) fd = fd * 10 + (*digit - '0');
        if (*digit == '\0' && digit != entry->d_name && fd >= 3 && fd != keep && fd != listing) ::close(fd);
      }
    }
    listed = got == 0;
    ::close(listing);
  }
  for (int fd = 3; !listed && fd < highest; ++fd) {
    if (fd != keep) ::close(fd);
  }
  return 0;
}

// In the child before it drops root's ids: a new anonymous session keyring
// in place of the caller's. A kernel without keys has none to leave; where
// a filter refuses keyctl, the tool inherits the filter too, and so cannot
// reach the keyring either: only a join refused while keyctl still works
// fails the start.
int leave_session_keyring() {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0 || errno == ENOSYS) return 0;
  const int refused = errno;
  if (::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0) return 0;
  return refused;
}

// What spawn_as answers when `deadline` came before the tool reached exec;
// `pid` is then the child, still to be killed and reaped.
constexpr int kLaunchLate = -1;

// As spawn, the tool taking the account's identity first, in a session of
// its own (so without a controlling terminal: none of the caller's that
// the account could type into) and a new session keyring. posix_spawn
// cannot change ids, so this forks; the child makes system calls only (it
// has one thread, so raw set*id calls change the whole process) and tells
// a failure before exec through a pipe that exec closes. From its setresuid
// on, the account may stop the child, so the pipe is waited for only until
// `deadline` (kLaunchLate).
int spawn_as(const AccountIds& as, const std::vector<std::string>& passed, const std::string& program,
             char* const* args, int out, int err, Clock::time_point deadline, pid_t& pid) {
  std::vector<std::string> entries = environment_of(as, passed);
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(&entry[0]);
  environment.push_back(nullptr);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return errno;
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    const int error = errno;
    close_pipe(status);
    return error;
  }
  const int highest = highest_closed();
  const bool stop_before_exec = g_stop_before_exec.load();
  pid = ::fork();
  if (pid == 0) {
    struct sigaction initial = {};
    initial.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &initial, nullptr);
    sigset_t none;
    sigemptyset(&none);
    int error = 0;
    if (::setsid() < 0 || (errno = leave_session_keyring()) != 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || (errno = close_ours_at_exec(status[1], highest)) != 0 ||
        ::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
        ::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0 || ::chdir("/") != 0 ||
        ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      error = errno;
    } else {
      if (stop_before_exec) ::raise(SIGSTOP);
      ::execve(program.c_str(), args, environment.data());
      error = errno;
    }
    while (::write(status[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forked = pid < 0 ? errno : 0;
  ::close(status[1]);
  ::close(input);
  int error = forked;
  if (pid > 0) {
    pollfd told = {status[0], POLLIN, 0};
    int ready;
    while ((ready = ::poll(&told, 1, wait_for(deadline))) < 0 && errno == EINTR) {
    }
    ssize_t got = -1;
    if (ready > 0) {
      while ((got = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
    }
    if (ready == 0) {
      error = kLaunchLate;
    } else if (got != static_cast<ssize_t>(sizeof error)) {
      error = 0;  // exec closed the pipe: the tool runs
    } else {
      // It has only its exit left, where the account may stop it.
      kill_tool(pid);
      int ended = 0;
      if (!reap_within(pid, kToolEndGrace, ended)) reap_later(pid);
    }
  }
  ::close(status[0]);
  return error;
}

}  // namespace

void stop_tools_before_exec(bool stop) { g_stop_before_exec.store(stop); }

bool run_tool(const std::vector<std::string>& argv, bool merge_errors, ToolRun& run, const AccountIds* as,
              const ToolTerms& terms) {
  run = ToolRun();
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  reap_left_children();
  std::string program;
  if (!find_program(argv[0], program)) return false;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (!merge_errors && ::pipe2(err, O_CLOEXEC) != 0)) {
    set_last_error_from_errno(errno);
    close_pipe(out);
    return false;
  }
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error_end = merge_errors ? out[1] : err[1];
  const bool limited = terms.time_limit.count() > 0;
  const Clock::time_point deadline = limited ? Clock::now() + terms.time_limit : Clock::time_point::max();
  const int rc = as ? spawn_as(*as, terms.passed, program, args.data(), out[1], error_end, deadline, pid)
                    : spawn(program, args.data(), out[1], error_end, limited, pid);
  // Arguments may carry what a tool must be told and nobody else.
  for (std::string& word : words) std::fill(word.begin(), word.end(), '\0');
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  out[1] = err[1] = -1;
  if (rc != 0 && rc != kLaunchLate) {
    close_pipe(out);
    close_pipe(err);
    SetLastError(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : win_error_from_errno(rc));
    return false;
  }
  Stream streams[2] = {{out[0], &run.output}, {err[0], &run.errors}};
  for (const Stream& stream : streams) {
    if (stream.fd >= 0) ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
  }
  const int pidfd = rc == kLaunchLate ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd, the end is seen by waiting for it.
  const bool in_time =
      rc != kLaunchLate && collect(streams, pidfd, deadline, run.cut) && (pidfd >= 0 || ends_by(pid, deadline));
  if (!in_time && !has_ended(pid)) {
    kill_tool(pid);
    run.stopped = true;
    for (Stream& stream : streams) drain(stream, run.cut);
  }
  for (Stream& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }
  if (pidfd >= 0) ::close(pidfd);
  for (Stream& stream : streams) {
    if (stream.text->size() > kToolOutputLimit) {
      cut_to_lines(*stream.text, kToolOutputLimit, stream.in_cut_line);
      run.cut = true;
    }
  }
  // A tool the account traces ends as a zombie that only its tracer can
  // take until it lets go: the run does not wait for that.
  if (!reap_within(pid, kToolEndGrace, run.exit_code)) {
    const int error = errno;
    if (error == ETIMEDOUT) {
      run.held = true;
      run.tracer = tracer_of(pid);
      reap_later(pid);
    }
    run.exit_code = -1;
    set_last_error_from_errno(error);
    return true;
  }
  run.ended = true;
  return true;
}

std::vector<std::string> printable_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  const auto end_line = [&] {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    line.clear();
  };
  for (const unsigned char c : text) {
    if (c == '\n' || c == '\r') {
      end_line();
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  end_line();
  return lines;
}

}  // namespace platform
