#include "platform/share_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Marker bytes: kReservedLockOffset + index.
constexpr int kHasFirst = 0;   // has read, write, delete: 0, 1, 2
constexpr int kDenyFirst = 3;  // denies read, write, delete: 3, 4, 5
constexpr int kMarkerCount = 6;

struct flock range(short type, int first, int count) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kReservedLockOffset + first;
  fl.l_len = count;
  return fl;
}

// Whether another open file description holds a lock on the markers [first, first + count).
bool held_by_other(int fd, int first, int count) {
  struct flock fl = range(F_WRLCK, first, count);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// The marker bytes an open with `access` and `share` holds, as a bit set.
unsigned markers_of(unsigned access, unsigned share) {
  return (access & kShareAll) << kHasFirst | (~share & kShareAll) << kDenyFirst;
}

constexpr std::chrono::milliseconds kGateWait{5000};
constexpr std::chrono::milliseconds kHeldLockWait{10000};
std::atomic<long long> g_gate_wait_ms{kGateWait.count()};
std::atomic<long long> g_held_wait_ms{kHeldLockWait.count()};

}  // namespace

std::chrono::milliseconds gate_wait() { return std::chrono::milliseconds(g_gate_wait_ms.load()); }
std::chrono::milliseconds held_lock_wait() { return std::chrono::milliseconds(g_held_wait_ms.load()); }

void set_lock_waits(std::chrono::milliseconds gate, std::chrono::milliseconds held) {
  g_gate_wait_ms = (gate.count() > 0 ? gate : kGateWait).count();
  g_held_wait_ms = (held.count() > 0 ? held : kHeldLockWait).count();
}

int flock_within(int fd, int operation, std::chrono::milliseconds wait) {
  if (::flock(fd, operation | LOCK_NB) == 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A flock taken without blocking, again and again: a blocking one would
  // wait as long as its holder pleases. The vault's own holders let go
  // within a few calls, so the first turns only yield.
  for (int turn = 0;; ++turn) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    if (turn < 16) {
      ::sched_yield();
    } else {
      ::usleep(turn < 200 ? 100 : 1000);
    }
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
  }
}

// Which processes hold a lock on the file open as `fd` that covers byte
// `at` (-1: any), as their open files' details in /proc show them (an
// open-file-description lock names no process anywhere else): "process
// 123, process 456", or where none could be seen (another account's
// processes, to one that is not root), why.
std::string lock_holders(int fd, long long at) {
  struct stat st;
  DIR* processes = ::fstat(fd, &st) == 0 ? ::opendir("/proc") : nullptr;
  if (!processes) return "a process this one cannot name";
  char device[48];
  std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string holders;
  int named = 0;
  while (const dirent* process = ::readdir(processes)) {
    if (process->d_name[0] < '1' || process->d_name[0] > '9' || named >= 4) continue;
    const std::string folder = std::string("/proc/") + process->d_name + "/fdinfo";
    DIR* files = ::opendir(folder.c_str());
    if (!files) continue;
    bool holds = false;
    while (const dirent* file = ::readdir(files)) {
      if (file->d_name[0] == '.' || holds) continue;
      std::FILE* info = std::fopen((folder + "/" + file->d_name).c_str(), "re");
      char line[256];
      while (info && !holds && std::fgets(line, sizeof line, info)) {
        const char* found = std::strncmp(line, "lock:", 5) == 0 ? std::strstr(line, device) : nullptr;
        long long start = 0;
        char end[24] = "";
        // A byte's wait is on a writer; a whole file's (flock) on any holder.
        if (found && at >= 0 && !std::strstr(line, " WRITE ")) found = nullptr;
        holds = found && std::sscanf(found + std::strlen(device), "%lld %23s", &start, end) == 2 &&
                (at < 0 || (start <= at && (std::strcmp(end, "EOF") == 0 || std::atoll(end) >= at)));
      }
      if (info) std::fclose(info);
    }
    ::closedir(files);
    if (!holds) continue;
    holders += std::string(named++ ? ", " : "") + "process " + process->d_name +
               (std::atoi(process->d_name) == ::getpid() ? " (this one)" : "");
  }
  ::closedir(processes);
  return holders.empty() ? "a process this one cannot see (run as root to name it)" : holders;
}

std::string held_too_long_text(const std::string& what, int fd, std::chrono::milliseconds wait) {
  const long long ms = wait.count();
  return what + " is held by another process for longer than " +
         (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") + ": " + lock_holders(fd, -1);
}

ShareGate::ShareGate(int fd) : fd_(fd), held_(flock_within(fd, LOCK_EX, gate_wait()) == 0) {}

ShareGate::~ShareGate() {
  if (held_) ::flock(fd_, LOCK_UN);
}

bool share_compatible(int fd, unsigned access, unsigned share) {
  if (!held_by_other(fd, 0, kMarkerCount)) return true;  // nobody else has it open
  for (int bit = 0; bit < 3; ++bit) {
    unsigned x = 1u << bit;
    if ((access & x) && held_by_other(fd, kDenyFirst + bit, 1)) return false;
    if (!(share & x) && held_by_other(fd, kHasFirst + bit, 1)) return false;
  }
  return true;
}

bool mark_share(int fd, unsigned access, unsigned share) {
  unsigned markers = markers_of(access, share);
  // One lock call per run of adjacent marker bytes.
  for (int i = 0; i < kMarkerCount;) {
    if (!(markers & (1u << i))) {
      ++i;
      continue;
    }
    int first = i;
    while (i < kMarkerCount && (markers & (1u << i))) ++i;
    struct flock fl = range(F_RDLCK, first, i - first);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
  }
  return true;
}

ShareTake take_share(int fd, unsigned access, unsigned share) {
  if ((share & kShareAll) == 0 && (access & kShareAll) != 0) {
    // Denying everything fits only where no other open holds a marker (every
    // such open has some access): one exclusive lock over all of them both
    // tests that and marks this open, seen by the others' tests as before.
    // A descriptor open only for reading cannot hold it: marked one by one.
    struct flock fl = range(F_WRLCK, 0, kMarkerCount);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return kShareFits;
    if (errno == EAGAIN || errno == EACCES) return kShareRefused;
    if (errno != EBADF) return kShareFailed;
  }
  if (!share_compatible(fd, access, share)) return kShareRefused;
  return mark_share(fd, access, share) ? kShareFits : kShareFailed;
}

}  // namespace platform
