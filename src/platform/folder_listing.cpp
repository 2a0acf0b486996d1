#include "platform/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/file_io.h"

namespace platform {

namespace {

constexpr std::size_t kEntriesSize = 32 * 1024;

// The records getdents64 gives are handed out as readdir's; on every ABI
// the platform builds for they are laid out alike.
static_assert(offsetof(dirent, d_ino) == offsetof(dirent64, d_ino) &&
                  sizeof(dirent::d_ino) == sizeof(dirent64::d_ino) &&
                  offsetof(dirent, d_reclen) == offsetof(dirent64, d_reclen) &&
                  offsetof(dirent, d_type) == offsetof(dirent64, d_type) &&
                  offsetof(dirent, d_name) == offsetof(dirent64, d_name),
              "dirent and dirent64 differ");

// Whether the folder open as `fd` is still linked: one removed while it
// was listed answers ENOENT, as POSIX would have its end read.
bool removed(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

}  // namespace

FolderListing::FolderListing(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

FolderListing::FolderListing(int dir) : fd_(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

FolderListing::~FolderListing() {
  if (fd_ >= 0) ::close(fd_);
}

const dirent* FolderListing::next() {
  if (fd_ < 0 || error_ != 0 || ended_) return nullptr;
  if (at_ >= got_) {
    if (!entries_) entries_.reset(new char[kEntriesSize]);
    at_ = 0;
    got_ = io::read_entries(fd_, entries_.get(), kEntriesSize);
    if (got_ <= 0) {
      const int err = got_ < 0 ? errno : 0;
      ended_ = true;
      got_ = 0;
      // An ENOENT on a folder still there is the file system failing the
      // listing; callers read ENOENT as "no such folder", so it is told as
      // the I/O error it is.
      if (err != ENOENT) {
        error_ = err;
      } else if (!removed(fd_)) {
        error_ = EIO;
      }
      return nullptr;
    }
  }
  const auto* entry = reinterpret_cast<const dirent*>(entries_.get() + at_);
  at_ += entry->d_reclen;
  return entry;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

namespace {

bool names_of(FolderListing& listing, std::vector<std::string>& names) {
  while (const dirent* entry = listing.next()) {
    if (!is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
  errno = listing.error();
  return errno == 0;
}

}  // namespace

bool list_folder(const std::string& path, std::vector<std::string>& names) {
  FolderListing listing(path);
  return names_of(listing, names);
}

bool list_folder(int dir, std::vector<std::string>& names) {
  FolderListing listing(dir);
  return names_of(listing, names);
}

}  // namespace platform
