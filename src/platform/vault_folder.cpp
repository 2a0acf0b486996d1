#include "platform/vault_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/environment.h"
#include "platform/remove_tree.h"
#include "platform/shared_access.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes the missing folder `name` of `parent`, settled under a temporary
// name and then placed without replacing: nobody ever finds it half made.
// 0 (also where another maker placed one first), or an errno with `why`.
int make_settled_folder(int parent, const char* name, mode_t mode, std::string& why) {
  static std::atomic<unsigned> made{0};
  char temporary[96];
  for (int tries = 0;; ++tries) {
    std::snprintf(temporary, sizeof temporary, ".%.32s.%d.%u.new", name, static_cast<int>(::getpid()), made++);
    // Owner-only until settled: nothing handed down grants anything meanwhile.
    if (::mkdirat(parent, temporary, 0700) == 0) break;
    if (errno != EEXIST || tries >= 8) {
      const int error = errno;
      why = "could not be made: " + errno_text(error);
      return error;
    }
  }
  int error = 0;
  const int fd = ::openat(parent, temporary, kFolderFlags);
  if (fd < 0) {
    error = errno;
  } else {
    error = settle_shared(fd, mode, true);
    ::close(fd);
  }
  if (error != 0) {
    why = "could not be given its group and mode: " + errno_text(error);
  } else if (::renameat2(parent, temporary, parent, name, RENAME_NOREPLACE) == 0) {
    return 0;
  } else {
    error = errno;
    if (error == EEXIST || error == ENOTEMPTY) error = 0;  // another's came first
    if (error != 0) why = "could not be placed: " + errno_text(error);
  }
  ::unlinkat(parent, temporary, AT_REMOVEDIR);
  return error;
}

// The walks kept: a folder used over and over is walked once while its
// path names it.
struct Walked {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex& walked_mutex() {
  static auto* instance = new std::mutex();  // outlives static destructors
  return *instance;
}

std::map<std::string, Walked>& walked() {
  static auto* instance = new std::map<std::string, Walked>();
  return *instance;
}

int walk(const std::string& path, mode_t mode, bool make, FolderWalk& walk) {
  const FolderMaker maker = [mode](int parent, const char* name, std::string& why) {
    return make_settled_folder(parent, name, mode, why);
  };
  int fd = walk_to_folder(path, "VAULT_ROOT", std::string(), true, true, make ? maker : FolderMaker(), walk);
  if (fd >= 0 || !make || walk.stop != FolderWalk::Stop::Failed || walk.error != ENOENT) return fd;
  // A folder above is missing too: made from the first missing one down.
  const std::vector<std::string> names = path_names(path);
  std::string prefix;
  for (std::size_t at = 0; at < names.size(); ++at) {
    prefix += "/" + names[at];
    fd = walk_to_folder(prefix, "VAULT_ROOT", std::string(), true, true, maker, walk);
    if (fd < 0 || at + 1 == names.size()) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

int open_walked_folder(const std::string& path, mode_t mode, bool make, std::string& why) {
  std::lock_guard<std::mutex> lock(walked_mutex());
  auto kept = walked().find(path);
  struct stat named;
  if (kept != walked().end() && ::lstat(path.c_str(), &named) == 0 && named.st_dev == kept->second.device &&
      named.st_ino == kept->second.inode) {
    const int fd = ::fcntl(kept->second.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) return fd;
  }
  FolderWalk walked_to;
  const int fd = walk(path, mode, make, walked_to);
  if (fd < 0) {
    why = path + " " + walked_to.why;
    errno = walked_to.stop == FolderWalk::Stop::Failed ? walked_to.error : EACCES;
    return -1;
  }
  struct stat st;
  const int copy = ::fstat(fd, &st) == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (copy >= 0) {
    if (kept != walked().end()) ::close(kept->second.fd);  // only ever used under the lock
    walked()[path] = Walked{copy, st.st_dev, st.st_ino};
  }
  return fd;
}

int open_vault_folder(const std::string& sub, mode_t mode, bool make, std::string& why) {
  return open_walked_folder(vault_root() + "/" + sub, mode, make, why);
}

int open_in_folder(int dir, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  // Reads and writes block as a plain open's would.
  if ((flags & O_NONBLOCK) == 0 && S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int remove_own_leftover(int dir, const char* name, bool folder) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (st.st_uid != ::geteuid()) return EPERM;
  if (S_ISREG(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode) || !folder) return EPERM;
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return remove_tree(dir, name, &id);
}

}  // namespace platform
