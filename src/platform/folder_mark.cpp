#include "platform/folder_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/path_map.h"

namespace platform {

namespace {

// The folder's descriptor, or -1 with the last error set.
int openFolder(const std::string& folder) {
  std::string posix;
  if (!to_posix_path(folder, posix)) return -1;
  const int fd = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) SetLastError(win_error_from_errno(errno));
  return fd;
}

struct flock byteOf(std::uint32_t key, short type) {
  struct flock range;
  std::memset(&range, 0, sizeof range);
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(key);
  range.l_len = 1;
  return range;
}

}  // namespace

FolderMark::~FolderMark() { release(); }

FolderMark::FolderMark(FolderMark&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderMark& FolderMark::operator=(FolderMark&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FolderMark::release() {
  // Closing the description drops its lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FolderMark::hold(const std::string& folder, std::uint32_t key) {
  release();
  const int fd = openFolder(folder);
  if (fd < 0) return false;
  struct flock range = byteOf(key, F_RDLCK);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    SetLastError(win_error_from_errno(err));
    return false;
  }
  fd_ = fd;
  return true;
}

bool FolderMark::held(const std::string& folder, std::uint32_t key) {
  const int fd = openFolder(folder);
  if (fd < 0) return true;
  // A write lock conflicts with every holder's read lock.
  struct flock range = byteOf(key, F_WRLCK);
  const bool told = ::fcntl(fd, F_OFD_GETLK, &range) == 0;
  ::close(fd);
  return !told || range.l_type != F_UNLCK;
}

}  // namespace platform
