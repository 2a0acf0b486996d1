#include "platform/folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"

namespace platform {

FolderListing::FolderListing(const std::string& path) : dir_(::opendir(path.c_str())) {
  if (!dir_) error_ = errno;
}

FolderListing::FolderListing(int dir) {
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dir_ = own >= 0 ? ::fdopendir(own) : nullptr;
  if (!dir_) {
    error_ = errno;
    if (own >= 0) ::close(own);
  }
}

FolderListing::~FolderListing() {
  if (dir_) ::closedir(dir_);
}

const dirent* FolderListing::next() {
  if (!dir_ || error_ != 0) return nullptr;
  const dirent* entry = io::read_dir(dir_);
  if (!entry) error_ = errno;
  return entry;
}

int FolderListing::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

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
