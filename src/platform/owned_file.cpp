/*
 * Opens a file once and makes every check on the open descriptor, so a path replaced meanwhile
 * cannot swap in another file. A missing file gives nullopt; other refusals throw a reason without
 * the path, for the caller to add.
 */
#include "platform/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// O_NONBLOCK keeps a FIFO without a writer from hanging the open before the type check; O_NOFOLLOW
// covers only the last path component.
constexpr int kOpenFile = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// `fd` is what the open of the file answered.
std::optional<std::string> read_checked(const UniqueFd& fd, std::size_t limit, bool owned, mode_t closed) {
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(errno == ELOOP ? "it is a link" : std::system_category().message(errno));
  }
  struct stat seen;
  if (::fstat(fd.get(), &seen) != 0) throw std::runtime_error(std::system_category().message(errno));
  if (!S_ISREG(seen.st_mode)) throw std::runtime_error("it is not a file");
  // One shared bit is enough to refuse: with `closed` 077, mode 0640 leaves 040.
  if (owned && (seen.st_uid != ::geteuid() || (seen.st_mode & closed) != 0))
    throw std::runtime_error("it is not this account's own");
  if (seen.st_size > static_cast<off_t>(limit)) throw std::runtime_error("it is too large");
  std::string text(static_cast<std::size_t>(seen.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = io::read(fd.get(), &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::system_category().message(errno));
    // The file shrank after fstat, so the text is cut to what came; bytes appended since then are
    // not read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::optional<std::string> read_owned_file(const std::string& path, std::size_t limit, mode_t closed) {
  return read_checked(UniqueFd(io::open(path.c_str(), kOpenFile)), limit, true, closed);
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  return read_checked(UniqueFd(io::open(path.c_str(), kOpenFile)), limit, false, 0);
}

// An absolute `name` would make openat ignore `folder`.
std::optional<std::string> read_regular_file_at(int folder, const std::string& name, std::size_t limit) {
  return read_checked(UniqueFd(::openat(folder, name.c_str(), kOpenFile)), limit, false, 0);
}

}  // namespace platform
