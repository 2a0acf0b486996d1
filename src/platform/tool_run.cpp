#include "platform/tool_run.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/process.h"

namespace platform {

namespace {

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

// Reads both streams until the tool ends (its pidfd), or, without a pidfd,
// until both streams end.
void collect(Stream (&streams)[2], int pidfd, bool& cut) {
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    for (const Stream& stream : streams) {
      if (stream.fd >= 0) fds[count++] = pollfd{stream.fd, POLLIN, 0};
    }
    const nfds_t process = count;
    if (pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
    if (count == 0) return;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (Stream& stream : streams) drain(stream, cut);
    // Whatever a process the tool left behind writes later is not waited for.
    if (pidfd >= 0 && (fds[process].revents & POLLIN)) return;
    if (pidfd < 0 && streams[0].fd < 0 && streams[1].fd < 0) return;
  }
}

void close_pipe(int (&ends)[2]) {
  for (int& end : ends) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

// Starts `program` with /dev/null as its input, `out` and `err` as its
// output, no other descriptor of ours, and signals as a new process has
// them; answers 0 or the errno of the failure.
int spawn(const std::string& program, char* const* args, int out, int err, pid_t& pid) {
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
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return rc;
}

// This process's environment with the account's own HOME, USER and LOGNAME.
std::vector<std::string> environment_of(const AccountIds& as) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("HOME=", 0) == 0 || text.rfind("USER=", 0) == 0 || text.rfind("LOGNAME=", 0) == 0) continue;
    entries.push_back(text);
  }
  entries.push_back("HOME=" + as.home);
  entries.push_back("USER=" + as.name);
  entries.push_back("LOGNAME=" + as.name);
  return entries;
}

// As spawn, the tool taking the account's identity first. posix_spawn
// cannot change ids, so this forks; the child makes system calls only (it
// has one thread, so raw set*id calls change the whole process) and tells
// a failure before exec through a pipe that exec closes.
int spawn_as(const AccountIds& as, const std::string& program, char* const* args, int out, int err, pid_t& pid) {
  std::vector<std::string> entries = environment_of(as);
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
  pid = ::fork();
  if (pid == 0) {
    struct sigaction initial = {};
    initial.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &initial, nullptr);
    sigset_t none;
    sigemptyset(&none);
    int error = 0;
    if (::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0 ||
        ::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
        ::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0 || ::chdir("/") != 0 ||
        ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      error = errno;
    } else {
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
    ssize_t got;
    while ((got = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error)) {
      error = 0;  // exec closed the pipe: the tool runs
    } else {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(status[0]);
  return error;
}

}  // namespace

bool run_tool(const std::vector<std::string>& argv, bool merge_errors, ToolRun& run, const AccountIds* as) {
  run = ToolRun();
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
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
  const int rc = as ? spawn_as(*as, program, args.data(), out[1], error_end, pid)
                    : spawn(program, args.data(), out[1], error_end, pid);
  // Arguments may carry what a tool must be told and nobody else.
  for (std::string& word : words) std::fill(word.begin(), word.end(), '\0');
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  out[1] = err[1] = -1;
  if (rc != 0) {
    close_pipe(out);
    close_pipe(err);
    SetLastError(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : win_error_from_errno(rc));
    return false;
  }
  Stream streams[2] = {{out[0], &run.output}, {err[0], &run.errors}};
  for (const Stream& stream : streams) {
    if (stream.fd >= 0) ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  collect(streams, pidfd, run.cut);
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      set_last_error_from_errno(errno);
      return true;
    }
  }
  run.ended = true;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
