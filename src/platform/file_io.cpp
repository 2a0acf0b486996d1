/*
 * File calls go straight to the kernel while the power-loss layer is off; while it is on, its
 * hooks surround them. A changing call is first offered for refusal, then announced to a before
 * hook, made, and on success reported to an after hook where there is one. The errno of the real
 * call is saved across the after hooks that follow a rename, removal or open, so callers see the
 * kernel's answer. Calls on folder descriptors build a path for the hooks alone and still act
 * through the descriptor.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/power_loss.h"

namespace platform {
namespace io {

namespace hooks = power_loss::detail;
using Call = hooks::Call;

// Fails the call when the layer says so; errno set.
bool refused(Call call, int fd = -1) {
  // Zero lets the call go ahead; any other value is the error number the caller will see.
  if (int err = hooks::refusal(call, fd)) {
    errno = err;
    return true;
  }
  return false;
}

// O_RDONLY has no bit of its own, so a plain read-only open passes as no change and cannot be
// refused by open or open_at.
bool changes(int flags) { return flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR); }

int open(const char* path, int flags, mode_t mode) {
  if (!hooks::on()) return ::open(path, flags, mode);
  if (changes(flags) && refused(Call::Change)) return -1;
  bool existed = false;
  // The hook runs while the name is still in its old state; after O_CREAT a new file could not be
  // told from an old one. The flag is carried on to after_open, which is called even when the open
  // failed, with fd -1.
  hooks::before_open(path, flags, &existed);
  int fd = ::open(path, flags, mode);
  const int err = errno;
  hooks::after_open(path, flags, fd, existed);
  errno = err;
  return fd;
}

ssize_t read(int fd, void* buffer, std::size_t size) {
  if (hooks::on() && refused(Call::Read, fd)) return -1;
  return ::read(fd, buffer, size);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (hooks::on()) {
    if (refused(Call::Write, fd)) return -1;
    // Told before the write, while the old contents can still be read.
    hooks::before_data_change(fd);
  }
  return ::write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  if (hooks::on()) {
    if (refused(Call::Write, fd)) return -1;
    hooks::before_data_change(fd);
  }
  return ::pwrite(fd, data, size, offset);
}

int ftruncate(int fd, off_t length) {
  if (hooks::on()) {
    if (refused(Call::Change, fd)) return -1;
    hooks::before_data_change(fd);
  }
  return ::ftruncate(fd, length);
}

namespace {

// A file's flush, whole or of its data: the power-loss layer counts either.
int sync_file(int fd, int (*flush)(int), bool whole) {
  if (!hooks::on()) return flush(fd);
  if (refused(Call::Sync, fd)) return -1;
  if (flush(fd) != 0) return -1;
  // Reached only after a successful flush, so a refused or failed one is never reported as done.
  // The flag tells fsync (true) from fdatasync (false).
  hooks::after_sync(fd, whole);
  return 0;
}

// Opens the file at `path` (no link followed, no wait) and flushes it.
bool sync_file_at(const std::string& path, int (*flush)(int)) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and a symbolic link as the
  // last component fails with ELOOP. This open bypasses the hooks, but the flush passed in is a
  // wrapped one, so it can still be refused and counted.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = flush(fd) == 0;
  // close may overwrite errno, and the caller needs the flush's error.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace

int fsync(int fd) { return sync_file(fd, ::fsync, true); }

int sync_data(int fd) { return sync_file(fd, ::fdatasync, false); }

int stat_at(int dirfd, const char* name, struct stat* st, int flags) {
  const int rc = ::fstatat(dirfd, name, st, flags);
  if (rc == 0 && hooks::on()) {
    // The hook gets the filled structure and may alter it, or turn a successful stat into a
    // failure.
    if (const int err = hooks::after_stat(st)) {
      errno = err;
      return -1;
    }
  }
  return rc;
}

long read_entries(int dir, void* buffer, std::size_t size) {
  if (!hooks::on()) return ::syscall(SYS_getdents64, dir, buffer, size);
  if (refused(Call::List, dir)) return -1;
  const long got = ::syscall(SYS_getdents64, dir, buffer, size);
  if (got <= 0) return got;
  // One entry a call, so that a refusal can fall between any two: the
  // folder's position is moved back to just past the one handed out.
  const auto* first = static_cast<const dirent64*>(buffer);
  // With records of 24 and 32 bytes, got is 56: the folder is moved back to the first record's
  // d_off and 24 is returned, so the next call starts at the second. A lone record fills got and
  // needs no seek. If the seek fails, the whole batch is returned, so no entry is lost.
  if (first->d_reclen < got && ::lseek(dir, first->d_off, SEEK_SET) != -1) return first->d_reclen;
  return got;
}

long file_system_type(int fd) {
  struct statfs seen;
  if (::fstatfs(fd, &seen) != 0) return -1;
  const long type = static_cast<long>(seen.f_type);
  return hooks::on() ? hooks::file_system_type(type) : type;
}

int sync_file_system(int fd) {
  if (!hooks::on()) return ::syncfs(fd);
  if (refused(Call::Sync, fd)) return -1;
  if (::syncfs(fd) != 0) return -1;
  // As in sync_file, the layer hears of the flush only once it has succeeded.
  hooks::after_sync_all(fd);
  return 0;
}

int rename(const char* from, const char* to) {
  if (!hooks::on()) return ::rename(from, to);
  if (refused(Call::Change)) return -1;
  hooks::before_rename(from, to);
  int rc = ::rename(from, to);
  const int err = errno;
  // A failed rename left both names as they were, so the layer is told only of a success.
  if (rc == 0) hooks::after_rename(from, to);
  errno = err;
  return rc;
}

namespace {

// As the kernel answers, or as a file system without such calls does
// where the power-loss layer acts as one (EINVAL, EPERM).
int rename_exclusively(const char* from, const char* to, bool hooked) {
  if (hooked && hooks::exclusive_names_refused()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int link_name(const char* from, const char* to, bool hooked) {
  if (hooked && hooks::exclusive_names_refused()) {
    errno = EPERM;
    return -1;
  }
  return ::link(from, to);
}

}  // namespace

// Tries up to three ways in turn: an exclusive rename, a hard link with removal of the old name,
// and a checked plain rename. Each later way is tried only when the error says the earlier one is
// unsupported. A taken name gives EEXIST at the first step and ends there.
int rename_no_replace(const char* from, const char* to) {
  const bool hooked = hooks::on();
  if (hooked) {
    if (refused(Call::Change)) return -1;
    hooks::before_rename(from, to);
  }
  int rc = rename_exclusively(from, to, hooked);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without RENAME_NOREPLACE: a hard link fails when the name is taken.
    rc = link_name(from, to, hooked);
    if (rc == 0) {
      ::unlink(from);
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
      // Nor hard links (exFAT through FUSE): a plain rename once the name
      // is seen free; the caller's lock keeps others from making it between.
      struct stat seen;
      // lstat, not stat, so that a dangling symbolic link still counts as a taken name. Only
      // ENOENT means free; any other error leaves rc at -1 and is passed on.
      if (::lstat(to, &seen) == 0) {
        errno = EEXIST;
      } else if (errno == ENOENT) {
        rc = ::rename(from, to);
      }
    }
  }
  const int err = errno;
  if (rc == 0 && hooks::on()) hooks::after_rename(from, to);
  errno = err;
  return rc;
}

int unlink(const char* path) {
  if (!hooks::on()) return ::unlink(path);
  if (refused(Call::Change)) return -1;
  hooks::before_unlink(path);
  int rc = ::unlink(path);
  const int err = errno;
  if (rc == 0) hooks::after_unlink(path);
  errno = err;
  return rc;
}

namespace {

// The path of the entry `name` of the folder open at `dir`, as the
// power-loss layer keys what it records.
std::string path_at(int dir, const char* name) {
  char place[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(dir);
  // readlink adds no terminating zero, so the string is built from the returned length. With
  // descriptor 7 open on /data/a, the name b gives /data/a/b; if the link cannot be read, the
  // result is /proc/self/fd/7/b.
  const ssize_t length = ::readlink(self.c_str(), place, sizeof place - 1);
  return (length > 0 ? std::string(place, static_cast<std::size_t>(length)) : self) + "/" + name;
}

}  // namespace

int unlink_at(int dir, const char* name, int flags) {
  // A folder's removal goes straight to the kernel even with the layer on, with neither a refusal
  // nor a hook.
  if (!hooks::on() || (flags & AT_REMOVEDIR)) return ::unlinkat(dir, name, flags);
  if (refused(Call::Change)) return -1;
  const std::string path = path_at(dir, name);
  hooks::before_unlink(path.c_str());
  const int rc = ::unlinkat(dir, name, flags);
  const int err = errno;
  if (rc == 0) hooks::after_unlink(path.c_str());
  errno = err;
  return rc;
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (!hooks::on()) return ::renameat2(from_dir, from, to_dir, to, flags);
  if (refused(Call::Change)) return -1;
  // Both paths are resolved before the rename, since moving a folder could change what they
  // resolve to. The flags reach the kernel unchanged, and unlike rename_no_replace there is no
  // fallback when they are unsupported.
  const std::string source = path_at(from_dir, from), target = path_at(to_dir, to);
  hooks::before_rename(source.c_str(), target.c_str());
  const int rc = ::renameat2(from_dir, from, to_dir, to, flags);
  const int err = errno;
  if (rc == 0) hooks::after_rename(source.c_str(), target.c_str());
  errno = err;
  return rc;
}

int open_at(int dir, const char* name, int flags, mode_t mode) {
  if (!hooks::on()) return ::openat(dir, name, flags, mode);
  if (changes(flags) && refused(Call::Change)) return -1;
  const std::string path = path_at(dir, name);
  bool existed = false;
  hooks::before_open(path.c_str(), flags, &existed);
  const int fd = ::openat(dir, name, flags, mode);
  const int err = errno;
  hooks::after_open(path.c_str(), flags, fd, existed);
  errno = err;
  return fd;
}

// Goes through io::write, so each piece can be refused on its own. If 10 bytes are asked for and 4
// are taken, the next call offers the remaining 6. On failure the part already written stays in
// the file; a size of 0 succeeds without a call.
bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = io::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Follows symbolic links, unlike sync_file_at. Opening read-only is enough for fsync and is the
// only way to open a directory, so this serves both.
bool sync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = io::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool sync_file_data(const std::string& path) { return sync_file_at(path, io::sync_data); }

bool sync_file_whole(const std::string& path) { return sync_file_at(path, io::fsync); }

bool sync_folder(const std::string& dir) { return sync_path(dir); }

}  // namespace io
}  // namespace platform
