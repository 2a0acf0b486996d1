/*
 * Plays the service manager by forking the program a unit file names and keeping one Unit record
 * per unit file name. The test-facing methods set one-shot faults in that record; a successful
 * start turns most of them into the state of the running process, and status uses them up query by
 * query. No thread watches the children: an exit is noticed when a later call goes through reap.
 * The public methods that touch the records take mutex_, and the private helpers expect it to be
 * held. Enabling works on links in the file system alone.
 */
#include "tests/support/service_manager_double.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/last_error.h"
#include "platform/unit_file.h"

namespace vault_test {

namespace {

constexpr int kStopWaitMs = 10000;  // a process that takes SIGTERM ends well within this

std::string unitFileOf(const std::string& unit) { return platform::service_unit_directory() + "/" + unit; }

std::string wantsLink(const std::string& unit) {
  return platform::service_unit_directory() + "/multi-user.target.wants/" + unit;
}

// Returns false, with `file` untouched, when the unit file cannot be opened.
bool readUnit(const std::string& unit, platform::UnitFile& file) {
  std::ifstream in(unitFileOf(unit), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  file = platform::UnitFile::parse(text.str());
  return true;
}

}  // namespace

ServiceManagerDouble::~ServiceManagerDouble() {
  for (auto& entry : units_) {
    Unit& unit = entry.second;
    if (unit.pid > 0) {
      ::kill(unit.pid, SIGKILL);
      ::waitpid(unit.pid, nullptr, 0);
    }
    if (unit.pidfd >= 0) ::close(unit.pidfd);
  }
}

// Turns a service name into the unit file name that keys the map. The record is created at first
// mention, so a fault can be set before the unit was ever started.
ServiceManagerDouble::Unit& ServiceManagerDouble::unitOf(const std::string& service) {
  std::string unit;
  platform::service_unit_name(service, unit);
  return units_[unit];
}

void ServiceManagerDouble::refuseStarts(const std::string& service, int times, DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = unitOf(service);
  unit.refusals = times;
  unit.refusal = error;
}

void ServiceManagerDouble::delayStart(const std::string& service, int queries) {
  std::lock_guard<std::mutex> lock(mutex_);
  unitOf(service).delay = queries;
}

void ServiceManagerDouble::makeStopProof(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  unitOf(service).stopProof = true;
}

void ServiceManagerDouble::failQueries(const std::string& service, int times, DWORD error, int after) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = unitOf(service);
  unit.queryError = error;
  // With times 2 and after 3, three queries succeed while goodQueries falls from 3 to 0, the
  // fourth moves the 2 into failingQueries and fails, the fifth fails, and the sixth succeeds.
  if (after < 0) {
    unit.failAfterStart = times;
  } else {
    unit.goodQueries = after;
    unit.failAfterStart = times;  // taken when the good queries are spent
  }
}

int ServiceManagerDouble::startAttempts(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  return unitOf(service).attempts;
}

pid_t ServiceManagerDouble::processOf(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = unitOf(service);
  // Reaping first makes a process that has ended since the last call show as -1.
  reap(unit, false);
  return unit.pid;
}

bool ServiceManagerDouble::waitForExit(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = unitOf(service);
  // Nothing is signalled here. The mutex stays locked during the wait, so calls from other threads
  // block until it is over.
  reap(unit, true);
  return unit.pid <= 0;
}

int ServiceManagerDouble::reloads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reloads_;
}

DWORD ServiceManagerDouble::reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reloads_;
  return 0;
}

void ServiceManagerDouble::reap(Unit& unit, bool wait) {
  if (unit.pid <= 0) return;
  if (wait && unit.pidfd >= 0) {
    // A pidfd becomes readable when its process ends, which allows a wait with a time limit that
    // waitpid does not offer.
    pollfd ready{unit.pidfd, POLLIN, 0};
    ::poll(&ready, 1, kStopWaitMs);
  }
  // A forked copy of the manager (a test's call run in a child) cannot
  // wait for the process; its pidfd still tells that it ended.
  pollfd ended{unit.pidfd, POLLIN, 0};
  // A result of 0 means the process still runs, and the record stays as it is.
  const pid_t reaped = ::waitpid(unit.pid, nullptr, WNOHANG);
  if (reaped == unit.pid || (reaped < 0 && errno == ECHILD && unit.pidfd >= 0 && ::poll(&ended, 1, 0) == 1)) {
    unit.pid = -1;
    unit.stopping = false;
    if (unit.pidfd >= 0) ::close(unit.pidfd);
    unit.pidfd = -1;
  }
}

DWORD ServiceManagerDouble::start(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Required units are started by recursion into startLocked, because locking this non-recursive
  // mutex a second time would deadlock.
  return startLocked(name, 0);
}

DWORD ServiceManagerDouble::startLocked(const std::string& name, int depth) {
  Unit& unit = units_[name];
  ++unit.attempts;
  DWORD answer = 0;
  // Each attempt uses up one refusal. ERROR_IO_PENDING alone goes on to a real start and is handed
  // back at its end.
  if (unit.refusals > 0) {
    --unit.refusals;
    if (unit.refusal != ERROR_IO_PENDING) return unit.refusal;
    answer = ERROR_IO_PENDING;
  }
  reap(unit, false);
  if (unit.pid > 0) return 0;
  platform::UnitFile file;
  if (!readUnit(name, file)) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::vector<std::string> argv;
  // execv does not search PATH, so the program must be given by an absolute path.
  if (!platform::exec_start_arguments(file.get("Service", "ExecStart").value_or(""), argv) || argv[0][0] != '/') {
    return ERROR_BAD_FORMAT;
  }
  // Requires= units start first, as systemd starts them.
  for (const std::string& value : file.get_all("Unit", "Requires")) {
    std::istringstream words(value);
    for (std::string required; words >> required;) {
      // A unit gets its pid only after its requirements have started, so units that require each
      // other would recurse without end but for this limit.
      if (depth > 16) return ERROR_SERVICE_REQUEST_TIMEOUT;
      // The first error ends this start before the fork; requirements started earlier keep
      // running.
      if (DWORD error = startLocked(required, depth + 1)) return error;
    }
  }
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  const std::optional<std::string> user = file.get("Service", "User");
  if (user) {
    const passwd* entry = ::getpwnam(user->c_str());
    if (!entry) return ERROR_INVALID_SERVICE_ACCOUNT;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
  }
  // Only root can change user. Otherwise User= must still name an existing account, but the
  // program runs as the test's own user.
  const bool switchUser = user && ::geteuid() == 0;
  std::vector<char*> args;
  for (std::string& word : argv) args.push_back(&word[0]);
  args.push_back(nullptr);
  const std::string userName = user.value_or("");
  int report[2];
  // The pipe tells whether execv worked: success closes the write end through O_CLOEXEC and the
  // parent reads 0 bytes, while a failure sends the errno value.
  if (::pipe2(report, O_CLOEXEC) != 0) return platform::win_error_from_errno(errno);
  const bool ignoreTerm = unit.stopProof;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would follow; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the signal mask survive execv, so both are reset to keep the test's
    // settings out of the service. Ignoring SIGTERM has to come after this loop, which would undo
    // it.
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    int err = 0;
    // The groups are set before setuid, which gives up the right to change them.
    if (switchUser && (::setgid(gid) != 0 || ::initgroups(userName.c_str(), gid) != 0 || ::setuid(uid) != 0)) {
      err = errno;
    } else {
      ::execv(args[0], args.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return platform::win_error_from_errno(errno);
  }
  int err = 0;
  const ssize_t got = ::read(report[0], &err, sizeof err);
  ::close(report[0]);
  if (got == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    return platform::win_error_from_errno(err);
  }
  unit.pid = pid;
  unit.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  unit.stopping = false;
  // One-shot settings pass to the running process and are cleared for the next start. A start that
  // failed earlier does not get here and leaves them armed.
  unit.pendingQueries = unit.delay;
  unit.delay = 0;
  unit.ignoresTerm = ignoreTerm;
  unit.stopProof = false;
  unit.failingQueries = unit.failAfterStart;
  unit.failAfterStart = 0;
  return answer;
}

DWORD ServiceManagerDouble::stop(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = units_[name];
  reap(unit, false);
  if (unit.pid <= 0) return ERROR_SERVICE_NOT_ACTIVE;
  ::kill(unit.pid, SIGTERM);
  // stop returns without waiting; the next status query that is not made to fail waits for the
  // end.
  unit.stopping = true;
  return 0;
}

DWORD ServiceManagerDouble::status(const std::string& name, platform::UnitStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = units_[name];
  if (unit.goodQueries == 0) {
    unit.failingQueries = unit.failAfterStart;
    unit.failAfterStart = 0;
    unit.goodQueries = -1;
  } else if (unit.goodQueries > 0) {
    --unit.goodQueries;
  }
  // A failing query leaves `status` unfilled and uses up no start-pending answer.
  if (unit.failingQueries > 0) {
    --unit.failingQueries;
    return unit.queryError;
  }
  // A stop asked of a process that takes SIGTERM: wait for its end here, so
  // the caller's skipped sleeps do not outrun it. One that ignores the
  // signal (it was started so) is not waited for.
  struct stat seen;
  reap(unit, unit.stopping && !unit.ignoresTerm);
  // A running process counts as loaded even when its unit file has been deleted.
  status.loaded = unit.pid > 0 || ::stat(unitFileOf(name).c_str(), &seen) == 0;
  if (unit.pid <= 0) {
    status.state = SERVICE_STOPPED;
  } else if (unit.stopping) {
    status.state = SERVICE_STOP_PENDING;
  } else if (unit.pendingQueries > 0) {
    // After delayStart with 2, the first two queries that get here answer start-pending and the
    // third answers running.
    --unit.pendingQueries;
    status.state = SERVICE_START_PENDING;
  } else {
    status.state = SERVICE_RUNNING;
  }
  return 0;
}

DWORD ServiceManagerDouble::enable(const std::string& unit, bool enabled) {
  const std::string link = wantsLink(unit);
  if (!enabled) {
    // A missing link is no error, so disabling twice succeeds; in the same way enabling accepts a
    // link that exists.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return platform::win_error_from_errno(errno);
    return 0;
  }
  ::mkdir((platform::service_unit_directory() + "/multi-user.target.wants").c_str(), 0755);
  if (::symlink(("../" + unit).c_str(), link.c_str()) != 0 && errno != EEXIST) {
    return platform::win_error_from_errno(errno);
  }
  return 0;
}

DWORD ServiceManagerDouble::is_enabled(const std::string& unit, bool& enabled) {
  struct stat seen;
  // lstat looks at the link itself, so a unit whose file is gone still counts as enabled.
  enabled = ::lstat(wantsLink(unit).c_str(), &seen) == 0;
  return 0;
}

}  // namespace vault_test
