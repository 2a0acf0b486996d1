#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/flush_reach.h"
#include "platform/shared_access.h"

namespace platform {
namespace {

std::atomic<unsigned> g_counter{0};

// A POSIX path names with "/" only: a backslash is a character of its
// names there (systemd's escaped unit names hold them).
std::string::size_type name_start(const std::string& path) {
  std::string::size_type slash = !path.empty() && path[0] == '/' ? path.rfind('/') : path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string folder_of(const std::string& path) {
  std::string::size_type start = name_start(path);
  if (start == 0) return ".";
  return start == 1 ? "/" : path.substr(0, start - 1);
}

const char kTmp[] = ".tmp.";

}  // namespace

std::string temporary_beside(const std::string& target) {
  const std::string::size_type start = name_start(target);
  return target.substr(0, start) + "." + target.substr(start) + kTmp + std::to_string(::getpid()) + "." +
         std::to_string(::syscall(SYS_gettid)) + "." + std::to_string(g_counter.fetch_add(1));
}

pid_t temporary_writer(const std::string& name) {
  if (name.empty() || name[0] != '.') return 0;
  // The name written may hold ".tmp." itself: the writer's part is the last three numbers.
  std::string::size_type at = name.rfind(kTmp);
  while (at != std::string::npos) {
    const char* p = name.c_str() + at + sizeof kTmp - 1;
    char* end = nullptr;
    long pid = std::strtol(p, &end, 10);
    int dots = 0;
    bool digits_only = end != p && *end == '.';
    for (const char* q = end; digits_only && *q; ++q) {
      if (*q == '.') {
        ++dots;
      } else if (*q < '0' || *q > '9') {
        digits_only = false;
      }
    }
    if (digits_only && dots == 2 && pid > 0) return static_cast<pid_t>(pid);
    if (at == 0) break;
    at = name.rfind(kTmp, at - 1);
  }
  return 0;
}

bool left_by_dead_writer(const std::string& name) {
  const pid_t writer = temporary_writer(name);
  return writer > 0 && ::kill(writer, 0) != 0 && errno == ESRCH;
}

bool rename_durably(const std::string& from, const std::string& to, bool replace) {
  // A second name for what `to` holds now, so a rename that cannot be made
  // durable can be taken back.
  std::string old = temporary_beside(to);
  bool kept = replace && ::link(to.c_str(), old.c_str()) == 0;
  if ((replace ? io::rename(from.c_str(), to.c_str()) : io::rename_no_replace(from.c_str(), to.c_str())) != 0) {
    const int err = errno;
    if (kept) ::unlink(old.c_str());
    errno = err;
    return false;
  }
  const std::string to_folder = folder_of(to);
  const std::string from_folder = folder_of(from);
  // Where folder flushes reach no disk (FUSE, network), only the moved
  // file's own flush carries its new name there.
  bool synced = io::sync_folder(to_folder) && (from_folder == to_folder || io::sync_folder(from_folder)) &&
                (FlushReach::ofFolder(to_folder).wholeFlushes || io::sync_file_whole(to));
  const int err = errno;
  if (synced) {
    if (kept) ::unlink(old.c_str());
    return true;
  }
  ::rename(to.c_str(), from.c_str());
  if (kept) ::rename(old.c_str(), to.c_str());
  errno = err;
  return false;
}

bool remove_durably(const std::string& path) {
  if (io::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return io::sync_folder(folder_of(path));
}

namespace {

// Writes `content` to the new file open as `fd`, flushes and closes it;
// false with errno set.
bool fill_and_close(int fd, const std::string& content) {
  bool ok = io::write_all(fd, content.data(), content.size()) && io::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

}  // namespace

bool replace_file(const std::string& target, const std::string& content, mode_t mode) {
  const std::string temp = temporary_beside(target);
  int fd = io::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  if (fill_and_close(fd, content) && rename_durably(temp, target)) return true;
  const int err = errno;
  ::unlink(temp.c_str());
  errno = err;
  return false;
}

bool replace_file_at(int folder, const std::string& name, const std::string& content, mode_t mode, uid_t owner,
                     gid_t group) {
  const std::string temp = temporary_beside(name);
  const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = io::write_all(fd, content.data(), content.size()) &&
            (owner == static_cast<uid_t>(-1) || ::fchown(fd, owner, group) == 0) && ::fchmod(fd, mode) == 0 &&
            io::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0) {
    // The name is taken, but not durably where a flush fails: the caller
    // fails, as for any flush.
    if (io::fsync(folder) != 0) return false;
    if (FlushReach::of(folder).wholeFlushes) return true;
    const int named = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool kept = named >= 0 && io::fsync(named) == 0;
    err = errno;
    if (named >= 0) ::close(named);
    errno = err;
    return kept;
  }
  if (ok) err = errno;
  ::unlinkat(folder, temp.c_str(), 0);
  errno = err;
  return false;
}

namespace {

// rename_durably within the folder open at `folder`.
bool rename_durably_in(int folder, const std::string& from, const std::string& to) {
  const std::string old = temporary_beside(to);
  const bool kept = ::linkat(folder, to.c_str(), folder, old.c_str(), 0) == 0;
  if (io::rename_at(folder, from.c_str(), folder, to.c_str()) != 0) {
    const int err = errno;
    if (kept) ::unlinkat(folder, old.c_str(), 0);
    errno = err;
    return false;
  }
  bool synced = io::fsync(folder) == 0;
  if (synced && !FlushReach::of(folder).wholeFlushes) {
    const int named = ::openat(folder, to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    synced = named >= 0 && io::fsync(named) == 0;
    const int err = errno;
    if (named >= 0) ::close(named);
    errno = err;
  }
  const int err = errno;
  if (synced) {
    if (kept) ::unlinkat(folder, old.c_str(), 0);
    return true;
  }
  ::renameat(folder, to.c_str(), folder, from.c_str());
  if (kept) ::renameat(folder, old.c_str(), folder, to.c_str());
  errno = err;
  return false;
}

}  // namespace

bool replace_file_in(int folder, const std::string& name, const std::string& content, mode_t mode) {
  const std::string temp = temporary_beside(name);
  const int fd = io::open_at(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The vault's group shares what it has rights to, whatever the umask.
  const int group_error = hand_group_on(fd, folder, mode);
  if (group_error != 0) {
    ::close(fd);
    ::unlinkat(folder, temp.c_str(), 0);
    errno = group_error;
    return false;
  }
  if (fill_and_close(fd, content) && rename_durably_in(folder, temp, name)) return true;
  const int err = errno;
  ::unlinkat(folder, temp.c_str(), 0);
  errno = err;
  return false;
}

}  // namespace platform
