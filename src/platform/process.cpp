/*
 * Runs, watches and ends Linux processes and threads behind Win32 calls such as CreateProcessA,
 * OpenProcess and TerminateProcess. spawn starts a child and registers a ProcessRecord under its
 * id; ProcessObject handles share that record, so a child's exit status is collected once for
 * them. Waits poll a pidfd, and refresh reaps the child when its exit code is asked for. A child
 * whose last handle closes before that goes to the detached list, which later spawns and opens
 * sweep. Where both locks are needed, a record's mutex comes before g_children_mutex. Thread
 * handles and task stamps use start times to notice a reused id.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/command_line.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/wipe_secret.h"

extern char** environ;

namespace platform {
namespace {

// What is known about one process; shared by all handles of it.
struct ProcessRecord {
  pid_t pid = 0;
  // Owned by the record and closed in its destructor. It keeps naming the same process even after
  // the numeric id has passed to another one.
  int pidfd = -1;
  // Chooses how refresh learns the exit code: waitid for a child, which also reaps it, or /proc
  // for a process started by someone else.
  bool child = false;
  // Guards ended, exit_code, terminated and terminate_code. The fields pid, pidfd and child are
  // set before the record is shared and do not change afterwards, so they are read without it.
  std::mutex mutex;
  // Once true, exit_code is final and refresh does nothing more. For a child it also means the
  // zombie has been reaped, so the destructor must not queue the id again.
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  // Set when TerminateProcess on this record sent SIGKILL, so that code_from_status can tell that
  // kill from one sent by somebody else.
  bool terminated = false;
  DWORD terminate_code = 0;
  ~ProcessRecord();
};

// Guards both the map of children and the detached list. It is not recursive: a record's
// destructor takes it, so the last reference to a child's record must not be dropped while it is
// held.
std::mutex g_children_mutex;
// Holds weak references, so the map does not keep a record alive after its handles are closed. The
// map is allocated once and not freed, which lets records destroyed during program exit still
// reach it.
std::map<pid_t, std::weak_ptr<ProcessRecord>>& children() {
  static auto* instance = new std::map<pid_t, std::weak_ptr<ProcessRecord>>;
  return *instance;
}
std::vector<pid_t>& detached() {  // running children whose handles are all closed
  static auto* instance = new std::vector<pid_t>;
  return *instance;
}

// Asks for each listed id by itself instead of waiting for any child, since that would also take
// the status of children that handles or run_program still wait for. With 10 ended and 11 running,
// waitpid gives 10 and then 0, and the list keeps only 11. ECHILD means the id is no longer ours
// to reap, so it is dropped too. The caller must not hold g_children_mutex.
void reap_detached() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto& list = detached();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](pid_t pid) {
                              int status;
                              pid_t rc = ::waitpid(pid, &status, WNOHANG);
                              return rc == pid || (rc < 0 && errno == ECHILD);
                            }),
             list.end());
}

}  // namespace

// Hands over a child that nobody will wait for. It stays a zombie after it ends until the next
// sweep, and that keeps its id from being reused while it is on the list.
void reap_later(pid_t child) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  detached().push_back(child);
}

void reap_left_children() { reap_detached(); }

namespace {

ProcessRecord::~ProcessRecord() {
  if (child) {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    auto it = children().find(pid);
    // The entry may belong to a newer child: once this one was reaped its id could be given out
    // again and registered anew. Only an expired entry is removed, so a live record stays
    // findable.
    if (it != children().end() && it->second.expired()) children().erase(it);
    if (!ended) detached().push_back(pid);  // reaped by a later call
  }
  if (pidfd >= 0) ::close(pidfd);
}

// A pidfd polls as readable once its process has ended, even while it is an unreaped zombie, and
// polling does not reap it. A timeout of 0 only looks and -1 waits without limit. False may also
// mean that a signal interrupted the poll, so waiting callers check again in a loop.
bool pidfd_readable(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  return rc > 0;
}

// Turns a wait result into a Win32 exit code. A normal exit with 3 gives 3, and death by SIGTERM
// (15) gives 128 + 15 = 143. SIGKILL gives 137, unless TerminateProcess sent it through this
// record: then the full code passed there is returned, which a Linux exit status of 8 bits could
// not carry.
DWORD code_from_status(int how, int value, const ProcessRecord& record) {
  if (how == CLD_EXITED) return static_cast<DWORD>(value);
  if (record.terminated && value == SIGKILL) return record.terminate_code;
  return 128u + static_cast<DWORD>(value);
}

// The status of a zombie that is not our child (field 52 of /proc/<pid>/stat).
bool zombie_status(pid_t pid, int& status) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name in parentheses may itself contain blanks and ')', so fields are counted from
  // the last one.
  std::string::size_type close = line.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = line.c_str() + close + 1;
  // p starts at the blank before field 3 and each round moves it to the blank before the next
  // field. After the round for 51 it stands before field 52. A line with fewer fields gives false.
  for (int field = 3; field < 52; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return false;
  }
  status = std::atoi(p + 1);
  return true;
}

// Updates record.ended and record.exit_code; the caller holds record.mutex.
void refresh(ProcessRecord& record) {
  if (record.ended) return;
  if (record.child) {
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid then
    // stays 0 and tells that case from a real result.
    std::memset(&info, 0, sizeof(info));
    // Waiting through the pidfd ties the result to this very child. WEXITED without WNOWAIT reaps
    // it, so this can succeed only once and the code has to be stored in the record.
    if (::waitid(P_PIDFD, static_cast<id_t>(record.pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
    record.exit_code = code_from_status(info.si_code, info.si_status, record);
    record.ended = true;
    std::lock_guard<std::mutex> lock(g_children_mutex);
    children().erase(record.pid);  // reaped: its id may be reused
    return;
  }
  // Not our child, so there is no status to wait for: the pidfd tells that it ended, and /proc may
  // still show how.
  if (!pidfd_readable(record.pidfd, 0)) return;
  int status = 0;
  if (zombie_status(record.pid, status)) {
    record.exit_code = WIFSIGNALED(status) ? code_from_status(CLD_KILLED, WTERMSIG(status), record)
                                           : static_cast<DWORD>(WEXITSTATUS(status));
  } else {
    // Its parent has already reaped it and the status is gone. The code given to TerminateProcess
    // is the best answer if we ended it, otherwise 0 is reported.
    record.exit_code = record.terminated ? record.terminate_code : 0;
  }
  record.ended = true;
}

// The waitable side of a ProcessRecord. Several handles and objects may share one record; a wait
// that succeeds consumes nothing, so an ended process stays signalled for every later wait.
class ProcessObject : public HandleObject {
 public:
  explicit ProcessObject(std::shared_ptr<ProcessRecord> record) : record_(std::move(record)) {}

  bool waitable() const override { return true; }
  bool needs_polling() const override { return true; }
  // Looks at the pidfd without reaping, so the exit status is left for refresh to collect.
  bool ready() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->ended || pidfd_readable(record_->pidfd, 0);
  }
  WaitOutcome try_acquire() override { return ready() ? WaitOutcome::Acquired : WaitOutcome::NotReady; }
  // Alternates between ready and a blocking poll. The poll runs without the record's mutex, so
  // other threads can read the exit code or terminate the process during a long wait.
  DWORD wait_one(Deadline deadline) override {
    for (;;) {
      if (ready()) return WAIT_OBJECT_0;
      int timeout = -1;
      if (deadline != Deadline::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return WAIT_TIMEOUT;
        // The cast to milliseconds drops the fraction, so one is added to avoid waking too early:
        // 2.7 ms left becomes 2 and the poll waits 3. Longer waits than INT_MAX are cut there and
        // the loop goes round again.
        timeout = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
      }
      pidfd_readable(record_->pidfd, timeout);
    }
  }

  ProcessRecord& record() { return *record_; }

 private:
  std::shared_ptr<ProcessRecord> record_;
};

// The state (field 3) and start (field 22) of a /proc stat file; false
// when it cannot be read.
bool stat_state_and_start(const std::string& path, char& state, std::uint64_t& start) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name (field 2) may hold blanks and parentheses: fields count from the last ')'.
  const std::string::size_type close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  state = line[close + 2];
  const char* p = line.c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return false;
  }
  start = std::strtoull(p + 1, nullptr, 10);
  return true;
}

// The state letter of a /proc stat file (R, S, Z, ...); 0 when it cannot be read.
char proc_state(const std::string& path) {
  char state = 0;
  std::uint64_t start = 0;
  stat_state_and_start(path, state, start);  // the state is set once the name is passed
  return state;
}

// Returns -1 with errno set on failure, for example when no such process exists.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Ignores case, and needs at least one character before the suffix: "TOOL.EXE" matches but a bare
// ".exe" does not.
bool ends_with_exe(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

// Directories often have the execute bit too, so a regular file is asked for as well. stat follows
// symbolic links, so a link to a program counts.
bool is_program(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// readlink adds no terminating zero, hence the string is built from the returned length.
// "/opt/app/tool" gives "/opt/app".
std::string own_directory() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Splits a Win32 environment block, where each string ends in a zero and an empty string ends the
// list. "A=1\0B=2\0\0" gives two entries, the pointer moving on by 3 + 1 bytes each time. A null
// block gives an empty list.
std::vector<std::string> environment_block(const char* block) {
  std::vector<std::string> out;
  while (block && *block) {
    out.emplace_back(block);
    block += out.back().size() + 1;
  }
  return out;
}

struct SpawnRequest {
  std::vector<std::string> argv;
  std::string program;  // as named; argv[0] when empty
  std::string directory;
  // Null means that the child gets our own environment; a block replaces it entirely.
  const char* environment = nullptr;
  bool inherit_handles = false;
  // An entry of -1 leaves that standard stream as the child inherits it from us.
  int std_fds[3] = {-1, -1, -1};
};

// Resolves the program and directory, starts the child and registers its record. On failure it
// returns null with the last error set and leaves no record behind. It takes g_children_mutex
// itself, so callers must not hold it.
std::shared_ptr<ProcessRecord> spawn(const SpawnRequest& request) {
  reap_detached();
  if (request.argv.empty() && request.program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path;
  if (!find_program(request.program.empty() ? request.argv[0] : request.program, path)) return nullptr;
  std::string directory = request.directory;
  if (!directory.empty() && directory[0] != '/') {
    std::string posix;
    if (!to_posix_path(directory, posix)) {
      SetLastError(ERROR_DIRECTORY);
      return nullptr;
    }
    directory = posix;
  }

  std::vector<std::string> args = request.argv.empty() ? std::vector<std::string>{request.program} : request.argv;
  std::vector<char*> argv;
  // argv points into the strings of args, as envp does into env_strings. Neither vector may be
  // changed between here and posix_spawn.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = environment_block(request.environment);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added. The standard streams are copied
  // first because their sources usually lie at 3 or above, where the next action closes
  // everything.
  for (int i = 0; i < 3; ++i) {
    if (request.std_fds[i] >= 0) ::posix_spawn_file_actions_adddup2(&actions, request.std_fds[i], i);
  }
  if (!request.inherit_handles) ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!directory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. The child therefore starts with nothing blocked
  // and default handling, whatever the calling thread has set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                         request.environment ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // A given environment may carry a secret for the child alone (a password).
  for (std::string& e : env_strings) wipe_secret(e);
  if (rc != 0) {
    if (rc == ENOEXEC) {
      // ENOEXEC means the file was found and may be executed, but is in no format the kernel can
      // run.
      SetLastError(ERROR_BAD_EXE_FORMAT);
    } else if (rc == ENOENT && !directory.empty()) {
      SetLastError(ERROR_DIRECTORY);
    } else {
      set_last_error_from_errno(rc);
    }
    return nullptr;
  }
  auto record = std::make_shared<ProcessRecord>();
  record->pid = pid;
  record->child = true;
  record->pidfd = pidfd_open(pid);  // our unreaped child: the id cannot be reused yet
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // From here OpenProcess finds this record by id and shares it, instead of making a second one
  // that could not reap the child.
  children()[pid] = record;
  return record;
}

}  // namespace

// Builds a list of candidate paths and takes the first that is_program accepts. path is written
// only on success; otherwise the last error is ERROR_FILE_NOT_FOUND.
bool find_program(const std::string& name, std::string& path) {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& p) {
    candidates.push_back(p);
    // The name as given goes first: "tool.exe" is tried before "tool", so Win32 callers can also
    // start a Linux program that has no suffix.
    if (ends_with_exe(p)) candidates.push_back(p.substr(0, p.size() - 4));
  };
  if (name.empty()) return fail(ERROR_FILE_NOT_FOUND);
  // A leading '/', or slashes without any backslash, marks a POSIX path that is used as it stands.
  // Any other name with a backslash or colon goes through the path mapping, and a bare name is
  // searched for.
  if (name[0] == '/' || (name.find('/') != std::string::npos && name.find('\\') == std::string::npos)) {
    add(name);
  } else if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) {
    std::string posix;
    if (to_posix_path(name, posix)) add(posix);
    // The name without its suffix is mapped separately, so it is still tried if the full name
    // could not be mapped.
    if (ends_with_exe(name) && to_posix_path(name.substr(0, name.size() - 4), posix)) candidates.push_back(posix);
  } else {
    // The directory of the running program comes before PATH, much as Windows searches.
    std::vector<std::string> dirs{own_directory()};
    const char* env_path = std::getenv("PATH");
    std::string list = env_path ? env_path : "/usr/bin:/bin";
    // Running up to and including list.size() lets a trailing colon count. An empty element means
    // the current directory, so "a::b" gives "a", "." and "b".
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t colon = list.find(':', start);
      if (colon == std::string::npos) colon = list.size();
      dirs.push_back(colon > start ? list.substr(start, colon - start) : ".");
      start = colon + 1;
    }
    for (const std::string& dir : dirs) add(dir + "/" + name);
  }
  for (const std::string& candidate : candidates) {
    if (is_program(candidate)) {
      path = candidate;
      return true;
    }
  }
  return fail(ERROR_FILE_NOT_FOUND);
}

// The child gets our environment and standard streams but no other descriptors. The id is read
// before the record is moved into the handle's object.
HANDLE start_process(const std::vector<std::string>& argv, const std::string& directory, DWORD* process_id) {
  SpawnRequest request;
  request.argv = argv;
  request.directory = directory;
  std::shared_ptr<ProcessRecord> record = spawn(request);
  if (!record) return nullptr;
  if (process_id) *process_id = static_cast<DWORD>(record->pid);
  SetLastError(ERROR_SUCCESS);
  return insert_handle(std::make_shared<ProcessObject>(std::move(record)));
}

HANDLE start_command_line(const std::string& command_line, const std::string& directory, DWORD* process_id) {
  std::vector<std::string> argv = split_command_line(command_line);
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return start_process(argv, directory, process_id);
}

// Runs a program to its end, feeding it input and collecting its standard output if output is not
// null. argv[0] must be a usable path because PATH is not searched. Returns the exit status from 0
// to 255, or -1 when it could not be started or was ended by a signal. The child gets no
// ProcessRecord and is reaped here.
int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  if (argv.empty()) return -1;
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  int in[2], out[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open. A child holding the write end of its own input would never see the end of it.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (output && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (output) {
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // Our copy of the write end has to go, or the read loop below would never reach end of file.
  if (output) ::close(out[1]);
  // The child has its own copy of the arguments by now. This clears the local ones, so args must
  // not be used for another start after this point.
  for (std::string& word : words) std::fill(word.begin(), word.end(), '\0');
  if (rc == 0) {
    // A tool that ends before reading must not end us with SIGPIPE.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    // A pipe may take only part of the data, so writing resumes at done. With SIGPIPE blocked, a
    // reader that has gone shows up as an EPIPE error, which ends the loop without failing the
    // run.
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t wrote = ::write(in[1], input.data() + done, input.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    const struct timespec none = {0, 0};
    sigset_t pending;
    // The failed write left SIGPIPE pending. It is taken here with a zero timeout, because
    // restoring the old mask would otherwise deliver it.
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) ::sigtimedwait(&pipe_signal, nullptr, &none);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(in[1]);
  if (output) {
    output->clear();
    char buffer[1024];
    // Reads until the child and whoever inherited its output have closed it. An interrupted read
    // is repeated, and nothing is read if the start failed.
    for (ssize_t got; rc == 0 && ((got = ::read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR));) {
      if (got > 0) output->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signal 0 only checks that the id exists. EPERM means it exists under another account, so only
// ESRCH counts as gone. A zombie still answers the signal, so its state is read as well; an
// unreadable state is 0 and counts as alive.
bool is_process_alive(DWORD process_id) {
  if (process_id == 0 || (::kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH)) return false;
  if (!proc_shows_own_namespace()) return true;
  char state = proc_state("/proc/" + std::to_string(process_id) + "/stat");
  return state != 'Z' && state != 'X';
}

// Only an answer that the thread is gone counts: a check that is refused
// (EPERM for another account's thread, /proc hidden) leaves it alive, since
// callers drop what a dead thread held.
bool is_thread_alive(DWORD process_id, DWORD thread_id) {
  if (process_id == 0 || thread_id == 0) return false;
  if (::syscall(SYS_tgkill, static_cast<pid_t>(process_id), static_cast<pid_t>(thread_id), 0) != 0 &&
      errno == ESRCH) {
    return false;
  }
  if (!proc_shows_own_namespace()) return true;
  char state = proc_state("/proc/" + std::to_string(process_id) + "/task/" + std::to_string(thread_id) + "/stat");
  return state != 'Z' && state != 'X';
}

// /proc/self links to our id as the mounted /proc numbers it. If /proc belongs to another pid
// namespace that usually differs from getpid, and a number looked up there would name some other
// process. Callers then do without /proc states.
bool proc_shows_own_namespace() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  char* end = nullptr;
  return std::strtol(link, &end, 10) == static_cast<long>(::getpid()) && *end == '\0';
}

namespace {

// A namespace's inode (nsfs numbers them below 2^32); 0 where it cannot be seen.
std::uint64_t namespace_inode(const char* link) {
  struct stat st;
  return ::stat(link, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) & 0xffffffffu : 0;
}

// The process id for which g_namespaces was read, or 0 for none. It is stored last with release
// and loaded first with acquire, so whoever sees its own id here also sees the matching value.
std::atomic<pid_t> g_namespaces_of{0};
std::atomic<std::uint64_t> g_namespaces{0};

}  // namespace

namespace detail {

// Each thread has its own copy, filled by read_own_thread_stamp and cleared by forget_own_stamps.
__thread TaskStamp t_stamp = {0, 0, 0, 0};

const TaskStamp& read_own_thread_stamp() {
  const CurrentIds& me = current_ids();
  TaskStamp stamp;
  stamp.process = me.process;
  stamp.thread = me.thread;
  stamp.namespaces = own_namespaces();
  char state = 0;
  // A start of 0 stands for unknown, and known_gone then skips the comparison of start times.
  if (!stat_state_and_start("/proc/thread-self/stat", state, stamp.start)) stamp.start = 0;
  t_stamp = stamp;
  return t_stamp;
}

}  // namespace detail

// A fork's child may be in a namespace its parent made for its children.
void forget_own_stamps() {
  g_namespaces_of.store(0, std::memory_order_relaxed);
  detail::t_stamp = TaskStamp();
}

// Packs the pid namespace into the upper 32 bits and the time namespace into the lower: inodes 5
// and 7 give 0x0000000500000007. A missing time namespace leaves the lower half 0. If the pid
// namespace cannot be seen the result is 0, which is not cached, so the next call tries again.
std::uint64_t own_namespaces() {
  const pid_t self = ::getpid();
  if (g_namespaces_of.load(std::memory_order_acquire) == self) return g_namespaces.load(std::memory_order_relaxed);
  // Read through whatever /proc is mounted: "self" there is still this process.
  const std::uint64_t pid_namespace = namespace_inode("/proc/self/ns/pid");
  if (pid_namespace == 0) return 0;
  // Start times count from a boot that a time namespace may move.
  const std::uint64_t namespaces = pid_namespace << 32 | namespace_inode("/proc/self/ns/time");
  g_namespaces.store(namespaces, std::memory_order_relaxed);
  g_namespaces_of.store(self, std::memory_order_release);
  return namespaces;
}

TaskStamp own_process_stamp() {
  TaskStamp stamp;
  stamp.process = current_ids().process;
  stamp.namespaces = own_namespaces();
  char state = 0;
  if (!stat_state_and_start("/proc/self/stat", state, stamp.start)) stamp.start = 0;
  return stamp;
}

// True only when the stamped task has surely ended; every doubt gives false. Ids and start times
// compare only within the same namespaces, so a stamp from others is not judged. A thread of 0
// means the process as a whole.
bool known_gone(const TaskStamp& stamp) {
  if (stamp.process == 0 || stamp.namespaces == 0 || stamp.namespaces != own_namespaces()) return false;
  const pid_t process = static_cast<pid_t>(stamp.process);
  const pid_t thread = static_cast<pid_t>(stamp.thread);
  // The ids are this namespace's: no such task there is an ended one.
  const long signalled = thread != 0 ? ::syscall(SYS_tgkill, process, thread, 0) : ::kill(process, 0);
  if (signalled != 0 && errno == ESRCH) return true;
  if (!proc_shows_own_namespace()) return false;
  std::string path = "/proc/" + std::to_string(process);
  if (thread != 0) path += "/task/" + std::to_string(thread);
  char state = 0;
  std::uint64_t start = 0;
  if (!stat_state_and_start(path + "/stat", state, start)) return false;
  // Ended, not yet reaped: what it held in shared memory it let go.
  if (state == 'Z' || state == 'X') return true;
  // The id is in use, but a different start shows that a later task took it: stamped 5000 and now
  // 9000 means the stamped one has ended.
  return stamp.start != 0 && start != stamp.start;
}

}  // namespace platform

using platform::ProcessObject;

BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL inherit_handles, DWORD creation_flags, void* environment, const char* current_directory,
                    STARTUPINFOA* startup_info, PROCESS_INFORMATION* information) {
  // A suspended start is refused before anything runs, and its error takes precedence over that
  // for missing arguments.
  if ((!application && !command_line) || !information || (creation_flags & CREATE_SUSPENDED)) {
    SetLastError((creation_flags & CREATE_SUSPENDED) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::SpawnRequest request;
  // The application names the file to run while the command line supplies the arguments, including
  // argv[0]. With only an application, spawn passes its name as the sole argument.
  if (command_line) request.argv = platform::split_command_line(command_line);
  if (application) request.program = application;
  if (request.argv.empty() && request.program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (current_directory) request.directory = current_directory;
  request.environment = static_cast<const char*>(environment);
  request.inherit_handles = inherit_handles != FALSE;
  if (startup_info && (startup_info->dwFlags & STARTF_USESTDHANDLES)) {
    HANDLE handles[3] = {startup_info->hStdInput, startup_info->hStdOutput, startup_info->hStdError};
    for (int i = 0; i < 3; ++i) {
      // A null or invalid handle leaves -1, so the child keeps our stream at that place. A handle
      // without a descriptor fails the whole call before a child exists.
      if (!handles[i] || handles[i] == INVALID_HANDLE_VALUE) continue;
      auto object = platform::find_handle(handles[i]);
      if (!object || object->native_fd() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      request.std_fds[i] = object->native_fd();
    }
  }
  std::shared_ptr<platform::ProcessRecord> record = platform::spawn(request);
  if (!record) return FALSE;
  auto object = std::make_shared<ProcessObject>(record);
  information->hProcess = platform::insert_handle(object);
  // The second handle refers to the same process object, so waiting on it waits for the process.
  // Each handle has to be closed on its own.
  information->hThread = platform::insert_handle(object);
  information->dwProcessId = static_cast<DWORD>(record->pid);
  // On Linux the first thread's id equals the process id.
  information->dwThreadId = static_cast<DWORD>(record->pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Shares the record of a child that still has one, so its exit code and termination state agree
// across handles. Other processes get a new record that reads its result from /proc. Sweeping
// first keeps an ended detached child from being opened as a zombie.
HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
  platform::reap_detached();
  // Declared outside the locked block, since dropping a last reference in there would run the
  // record's destructor, which takes the same mutex.
  std::shared_ptr<platform::ProcessRecord> record;
  {
    std::lock_guard<std::mutex> lock(platform::g_children_mutex);
    auto it = platform::children().find(static_cast<pid_t>(process_id));
    if (it != platform::children().end()) record = it->second.lock();
  }
  if (!record) {
    int fd = process_id == 0 ? -1 : platform::pidfd_open(static_cast<pid_t>(process_id));
    if (fd < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    record = std::make_shared<platform::ProcessRecord>();
    record->pid = static_cast<pid_t>(process_id);
    record->pidfd = fd;
  }
  SetLastError(ERROR_SUCCESS);
  return platform::insert_handle(std::make_shared<ProcessObject>(std::move(record)));
}

// May reap the child through refresh. The record keeps the code, so later calls and other handles
// get the same answer.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = platform::find_handle_as<ProcessObject>(process);
  if (!object) return FALSE;
  platform::ProcessRecord& record = object->record();
  std::lock_guard<std::mutex> lock(record.mutex);
  platform::refresh(record);
  *exit_code = record.ended ? record.exit_code : STILL_ACTIVE;
  return TRUE;
}

// Returns once the signal is sent, not once the process has ended; callers who need that wait on
// the handle. For our own process only the low 8 bits of the code survive, so 256 becomes 0.
BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  if (process == GetCurrentProcess()) ::_exit(static_cast<int>(exit_code & 0xFF));
  auto object = platform::find_handle_as<ProcessObject>(process);
  if (!object) return FALSE;
  platform::ProcessRecord& record = object->record();
  std::lock_guard<std::mutex> lock(record.mutex);
  platform::refresh(record);
  // refresh leaves ended unset when waitid fails, so the pidfd is asked as well.
  if (record.ended || platform::pidfd_readable(record.pidfd, 0)) {
    SetLastError(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
    return FALSE;
  }
  // Noted before the signal and under the mutex, so whoever reads the exit code afterwards gets
  // terminate_code.
  record.terminated = true;
  record.terminate_code = exit_code;
  if (::syscall(SYS_pidfd_send_signal, record.pidfd, SIGKILL, nullptr, 0) != 0) {
    // Nothing was sent, so a later SIGKILL from elsewhere must not be reported with our code.
    record.terminated = false;
    platform::set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  auto object = platform::find_handle_as<ProcessObject>(process);
  return object ? static_cast<DWORD>(object->record().pid) : 0;
}

namespace platform {

// Without the thread flag pidfd_open accepts only a process's first thread. A kernel that does not
// know the flag refuses the call, and the -1 makes ThreadObject fall back to polling.
int open_thread_pidfd(DWORD thread_id) {
#ifndef PIDFD_THREAD
  constexpr unsigned kPidfdThread = O_EXCL;  // kernels 6.9 and later
#else
  constexpr unsigned kPidfdThread = PIDFD_THREAD;
#endif
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(thread_id), kPidfdThread));
}

namespace {

// Read by OpenThread alone, so switching it affects handles opened later and leaves existing ones
// as they are.
std::atomic<bool> g_thread_pidfds{true};

// The thread's process (Tgid of /proc/<tid>/status) and its start (field 22
// of its stat); false when the thread cannot be seen.
bool thread_facts(pid_t thread, pid_t& process, unsigned long long& start) {
  std::ifstream status("/proc/" + std::to_string(thread) + "/status");
  std::string line;
  process = 0;
  while (std::getline(status, line)) {
    if (line.compare(0, 5, "Tgid:") == 0) {
      process = static_cast<pid_t>(std::atol(line.c_str() + 5));
      break;
    }
  }
  if (process <= 0) return false;
  char state = 0;
  std::uint64_t ticks = 0;
  if (!stat_state_and_start("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/stat", state,
                            ticks)) {
    return false;
  }
  start = ticks;
  return true;
}

// A thread of any process: signalled once it has ended. With a thread pidfd
// the kernel says so; without one, the thread's liveness is looked at on
// each poll (a refused look counts as alive; a thread with another start is
// a later one that took the id).
class ThreadObject : public HandleObject {
 public:
  ThreadObject(pid_t process, pid_t thread, unsigned long long start, int pidfd)
      : process_(process), thread_(thread), start_(start), pidfd_(pidfd) {}
  ~ThreadObject() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool waitable() const override { return true; }
  bool needs_polling() const override { return true; }
  bool ready() override {
    // Once seen as ended, the thread stays so for this object. Later looks skip the kernel and
    // cannot be misled by a new thread with the same id.
    if (ended_.load(std::memory_order_acquire)) return true;
    const bool ended = pidfd_ >= 0 ? pidfd_readable(pidfd_, 0) : !still_there();
    if (ended) ended_.store(true, std::memory_order_release);
    return ended;
  }
  WaitOutcome try_acquire() override { return ready() ? WaitOutcome::Acquired : WaitOutcome::NotReady; }
  DWORD wait_one(Deadline deadline) override {
    for (;;) {
      if (ready()) return WAIT_OBJECT_0;
      // With a pidfd the poll wakes when the thread ends, so only the deadline bounds it. Without
      // one it looks every 5 ms or sooner: with 12 ms left it sleeps 5, with 3 ms left it sleeps
      // 4.
      int timeout = pidfd_ >= 0 ? -1 : 5;
      if (deadline != Deadline::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return WAIT_TIMEOUT;
        const int bound = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
        timeout = timeout < 0 ? bound : std::min(timeout, bound);
      }
      if (pidfd_ >= 0) {
        pidfd_readable(pidfd_, timeout);
      } else {
        ::usleep(static_cast<useconds_t>(timeout) * 1000u);
      }
    }
  }

  pid_t process() const { return process_; }

 private:
  bool still_there() const {
    if (!is_thread_alive(static_cast<DWORD>(process_), static_cast<DWORD>(thread_))) return false;
    pid_t process = 0;
    unsigned long long start = 0;
    if (!thread_facts(thread_, process, start)) return true;  // hidden: alive
    return process == process_ && start == start_;
  }

  const pid_t process_;
  const pid_t thread_;
  const unsigned long long start_;
  const int pidfd_;
  std::atomic<bool> ended_{false};
};

}  // namespace

// Returns the previous setting, so a caller can put it back.
bool use_thread_pidfds(bool use) { return g_thread_pidfds.exchange(use); }

}  // namespace platform

// Records the thread's process and start, then opens the pidfd and reads both again. Equal values
// before and after show that the pidfd belongs to the thread first seen. Without a pidfd that
// check is skipped, as still_there compares the same values on each look.
HANDLE OpenThread(DWORD, BOOL, DWORD thread_id) {
  pid_t process = 0;
  unsigned long long start = 0;
  const pid_t thread = static_cast<pid_t>(thread_id);
  if (thread_id == 0 || !platform::thread_facts(thread, process, start) ||
      !platform::is_thread_alive(static_cast<DWORD>(process), thread_id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int pidfd = -1;
  if (platform::g_thread_pidfds.load()) {
    pidfd = platform::open_thread_pidfd(thread_id);
    // The id may have passed to a thread of another process meanwhile.
    pid_t again = 0;
    unsigned long long start_again = 0;
    if (pidfd >= 0 && (!platform::thread_facts(thread, again, start_again) || again != process ||
                       start_again != start)) {
      ::close(pidfd);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return platform::insert_handle(std::make_shared<platform::ThreadObject>(process, thread, start, pidfd));
}

// The exit value of an ended thread is not known here, so 0 is reported for it.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == GetCurrentThread()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = platform::find_handle_as<platform::ThreadObject>(thread);
  if (!object) return FALSE;
  *exit_code = object->ready() ? 0 : STILL_ACTIVE;
  return TRUE;
}

DWORD GetProcessIdOfThread(HANDLE thread) {
  if (thread == GetCurrentThread()) return GetCurrentProcessId();
  auto object = platform::find_handle_as<platform::ThreadObject>(thread);
  return object ? static_cast<DWORD>(object->process()) : 0;
}

namespace platform {
namespace detail {

// A thread id of 0 means not read yet, as no real thread has it.
__thread CurrentIds t_current_ids = {0, 0};

const CurrentIds& read_current_ids() {
  t_current_ids.process = static_cast<DWORD>(::getpid());
  t_current_ids.thread = static_cast<DWORD>(::syscall(SYS_gettid));
  return t_current_ids;
}

}  // namespace detail
}  // namespace platform

namespace {

// The child of a fork is the forking thread alone, with new ids.
void forked_child() {
  // The copied ids are the parent's and have to be replaced. If they were never read there is
  // nothing stale to correct.
  if (platform::detail::t_current_ids.thread != 0) platform::detail::read_current_ids();
  platform::forget_own_stamps();
}
// The variable exists for its initializer, which registers the handler while the program loads.
// The handler runs only in the child of a fork.
[[maybe_unused]] const int g_fork_handled = ::pthread_atfork(nullptr, nullptr, forked_child);

}  // namespace

DWORD GetCurrentProcessId() { return platform::current_ids().process; }
DWORD GetCurrentThreadId() { return platform::current_ids().thread; }
HANDLE GetCurrentProcess() { return platform::current_process_pseudo_handle(); }
HANDLE GetCurrentThread() { return platform::current_thread_pseudo_handle(); }
