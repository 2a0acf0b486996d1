#include "installer/folder_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/unique_fd.h"

namespace Corvell {

namespace {

[[noreturn]] void failed(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// Extended attributes of every namespace this process may write; those of
// the user namespace (where the Windows attributes live) must all come over.
void copyAttributes(const std::string& from, const std::string& to) {
  const ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return;
    failed("Cannot list the attributes of", from);
  }
  std::vector<char> names(static_cast<std::size_t>(size) + 1);
  const ssize_t listed = ::llistxattr(from.c_str(), names.data(), names.size());
  if (listed < 0) failed("Cannot list the attributes of", from);
  std::vector<char> value;
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    const char* name = &names[at];
    const ssize_t length = ::lgetxattr(from.c_str(), name, nullptr, 0);
    if (length < 0) failed("Cannot read an attribute of", from);
    value.resize(static_cast<std::size_t>(length) + 1);
    const ssize_t read = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (read < 0) failed("Cannot read an attribute of", from);
    if (::lsetxattr(to.c_str(), name, value.data(), static_cast<std::size_t>(read), 0) != 0 &&
        std::strncmp(name, "user.", 5) == 0) {
      failed("Cannot set an attribute of", to);
    }
  }
}

// Owner, mode and times, after the content (writing would change the times).
void copyFacts(const struct stat& facts, const std::string& from, const std::string& to) {
  if (::lchown(to.c_str(), facts.st_uid, facts.st_gid) != 0 && errno != EPERM) failed("Cannot set the owner of", to);
  if (!S_ISLNK(facts.st_mode) && ::chmod(to.c_str(), facts.st_mode & 07777) != 0) failed("Cannot set the mode of", to);
  copyAttributes(from, to);
  const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) failed("Cannot set the times of", to);
}

void copyFile(const std::string& from, const std::string& to, std::vector<char>& buffer) {
  const platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) failed("Cannot open", from);
  platform::UniqueFd out(platform::io::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) failed("Cannot create", to);
  for (;;) {
    const ssize_t got = platform::io::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) failed("Cannot read", from);
    if (got == 0) break;
    if (!platform::io::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) failed("Cannot write", to);
  }
  if (::close(out.release()) != 0) failed("Cannot write", to);
}

void copyTree(const std::string& from, const std::string& to, std::vector<char>& buffer) {
  platform::FolderListing folder(from);
  while (const struct dirent* entry = folder.next()) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string source = from + "/" + name, target = to + "/" + name;
    struct stat facts;
    if (::lstat(source.c_str(), &facts) != 0) failed("Cannot look at", source);
    if (S_ISDIR(facts.st_mode)) {
      if (::mkdir(target.c_str(), 0700) != 0) failed("Cannot create the folder", target);
      copyTree(source, target, buffer);
    } else if (S_ISREG(facts.st_mode)) {
      copyFile(source, target, buffer);
    } else if (S_ISLNK(facts.st_mode)) {
      std::vector<char> link(static_cast<std::size_t>(facts.st_size > 0 ? facts.st_size : 4096) + 1);
      const ssize_t length = ::readlink(source.c_str(), link.data(), link.size());
      if (length < 0) failed("Cannot read the link", source);
      if (::symlink(std::string(link.data(), static_cast<std::size_t>(length)).c_str(), target.c_str()) != 0) {
        failed("Cannot create the link", target);
      }
    } else if (::mknod(target.c_str(), facts.st_mode, facts.st_rdev) != 0) {
      failed("Cannot create", target);
    }
    copyFacts(facts, source, target);
  }
  // A copy of what a listing cut short reached would restore a folder
  // short of what it held.
  if (folder.error() != 0) {
    errno = folder.error();
    failed("Cannot read the folder", from);
  }
}

}  // namespace

void copyFolderContent(const std::string& from, const std::string& to) {
  std::vector<char> buffer(1 << 20);
  copyTree(from, to, buffer);
  // One flush of the file system for the whole tree: files, folders and names.
  const platform::UniqueFd folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || platform::io::sync_file_system(folder.get()) != 0) failed("Cannot flush the copy in", to);
}

}  // namespace Corvell
