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

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One side of an entry's copy: its descriptor where it was opened (a file
// or a folder), else the folder holding it and its name (a link, FIFO,
// socket or device, never opened), reached for the calls that take no
// descriptor by a path through the folder's descriptor that does not
// follow a link at the name.
struct Side {
  int fd;
  int folder;
  const std::string& name;
  const std::string& shown;

  std::string path() const { return procPath(folder) + "/" + name; }
  ssize_t list(char* names, std::size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, names, size) : ::llistxattr(path().c_str(), names, size);
  }
  ssize_t get(const char* name, char* value, std::size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, name, value, size) : ::lgetxattr(path().c_str(), name, value, size);
  }
  int set(const char* name, const char* value, std::size_t size) const {
    return fd >= 0 ? ::fsetxattr(fd, name, value, size, 0) : ::lsetxattr(path().c_str(), name, value, size, 0);
  }
};

// Extended attributes of every namespace this process may write; those of
// the user namespace (where the Windows attributes live) must all come over.
void copyAttributes(const Side& from, const Side& to) {
  const ssize_t size = from.list(nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return;
    failed("Cannot list the attributes of", from.shown);
  }
  std::vector<char> names(static_cast<std::size_t>(size) + 1);
  const ssize_t listed = from.list(names.data(), names.size());
  if (listed < 0) failed("Cannot list the attributes of", from.shown);
  std::vector<char> value;
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    const char* name = &names[at];
    const ssize_t length = from.get(name, nullptr, 0);
    if (length < 0) failed("Cannot read an attribute of", from.shown);
    value.resize(static_cast<std::size_t>(length) + 1);
    const ssize_t read = from.get(name, value.data(), value.size());
    if (read < 0) failed("Cannot read an attribute of", from.shown);
    if (to.set(name, value.data(), static_cast<std::size_t>(read)) != 0 && std::strncmp(name, "user.", 5) == 0) {
      failed("Cannot set an attribute of", to.shown);
    }
  }
}

// Owner, mode and times, after the content (writing would change the times).
void copyFacts(const struct stat& facts, const Side& from, const Side& to) {
  const int owned = to.fd >= 0
                        ? ::fchown(to.fd, facts.st_uid, facts.st_gid)
                        : ::fchownat(to.folder, to.name.c_str(), facts.st_uid, facts.st_gid, AT_SYMLINK_NOFOLLOW);
  if (owned != 0 && errno != EPERM) failed("Cannot set the owner of", to.shown);
  if (!S_ISLNK(facts.st_mode)) {
    // A FIFO or device of the copy's own: its name leads nowhere else.
    const int moded = to.fd >= 0 ? ::fchmod(to.fd, facts.st_mode & 07777)
                                 : ::fchmodat(to.folder, to.name.c_str(), facts.st_mode & 07777, 0);
    if (moded != 0) failed("Cannot set the mode of", to.shown);
  }
  copyAttributes(from, to);
  const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
  const int timed =
      to.fd >= 0 ? ::futimens(to.fd, times) : ::utimensat(to.folder, to.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (timed != 0) failed("Cannot set the times of", to.shown);
}

void copyTree(int from, const std::string& fromShown, int to, const std::string& toShown, std::vector<char>& buffer) {
  // A copy of what a listing cut short reached would restore a folder
  // short of what it held.
  std::vector<std::string> names;
  if (!platform::list_folder(from, names)) failed("Cannot read the folder", fromShown);
  for (const std::string& name : names) {
    const std::string source = fromShown + "/" + name, target = toShown + "/" + name;
    // Whatever is at the name now, opened once and copied as that: a
    // folder or a link swapped in afterwards is not what is read.
    platform::UniqueFd look(::openat(from, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts;
    if (look.get() < 0 || ::fstat(look.get(), &facts) != 0) failed("Cannot look at", source);
    if (S_ISDIR(facts.st_mode)) {
      const platform::UniqueFd in(::openat(look.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
      if (in.get() < 0) failed("Cannot open", source);
      look.reset();
      if (::mkdirat(to, name.c_str(), 0700) != 0) failed("Cannot create the folder", target);
      const platform::UniqueFd out(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (out.get() < 0) failed("Cannot open", target);
      copyTree(in.get(), source, out.get(), target, buffer);
      copyFacts(facts, Side{in.get(), from, name, source}, Side{out.get(), to, name, target});
    } else if (S_ISREG(facts.st_mode)) {
      // The file looked at, whatever its name leads to by now; without
      // waiting on a lease its owner holds.
      const platform::UniqueFd in(::open(procPath(look.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (in.get() < 0) failed("Cannot open", source);
      platform::UniqueFd out(
          platform::io::open_at(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) failed("Cannot create", target);
      for (;;) {
        const ssize_t got = platform::io::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) failed("Cannot read", source);
        if (got == 0) break;
        if (!platform::io::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
          failed("Cannot write", target);
        }
      }
      copyFacts(facts, Side{in.get(), from, name, source}, Side{out.get(), to, name, target});
      if (::close(out.release()) != 0) failed("Cannot write", target);
    } else {
      if (S_ISLNK(facts.st_mode)) {
        // Copied as a link: what it names is never reached.
        std::vector<char> link(static_cast<std::size_t>(facts.st_size > 0 ? facts.st_size : 4096) + 1);
        const ssize_t length = ::readlinkat(look.get(), "", link.data(), link.size());
        if (length < 0) failed("Cannot read the link", source);
        if (::symlinkat(std::string(link.data(), static_cast<std::size_t>(length)).c_str(), to, name.c_str()) != 0) {
          failed("Cannot create the link", target);
        }
      } else if (::mknodat(to, name.c_str(), facts.st_mode, facts.st_rdev) != 0) {
        failed("Cannot create", target);
      }
      copyFacts(facts, Side{-1, from, name, source}, Side{-1, to, name, target});
    }
  }
}

}  // namespace

void copyFolderContent(int from, const std::string& fromShown, int to, const std::string& toShown) {
  std::vector<char> buffer(1 << 20);
  copyTree(from, fromShown, to, toShown, buffer);
  // One flush of the file system for the whole tree: files, folders and names.
  if (platform::io::sync_file_system(to) != 0) failed("Cannot flush the copy in", toShown);
}

}  // namespace Corvell
