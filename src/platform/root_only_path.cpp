/*
 * Walks an absolute path from "/" one name at a time, following symbolic links itself as the
 * caller's policy allows, and opens what it ends at. On the way it notes the first place where an
 * account besides root could change what the path leads to. Names still to be walked wait in a
 * queue and the folders passed stay open on a stack, so each step is taken relative to a
 * descriptor. A writer found does not stop the walk: it is reported in `walk.untrusted` and the
 * descriptor is still returned.
 */
#include "platform/root_only_path.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "platform/shared_access.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own walk

std::string accountText(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // An account that does not exist gives 0 with `found` null, so both are checked before the
  // number is used instead.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    return "account " + std::string(found->pw_name);
  return "account " + std::to_string(uid);
}

std::string groupText(gid_t gid) {
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    return "group " + std::string(found->gr_name);
  return "group " + std::to_string(gid);
}

// Whether the file open at `fd` has an access ACL beyond its mode bits; an
// O_PATH descriptor is asked through its name in /proc.
bool hasAcl(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::getxattr(self.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno == ERANGE;
}

void appendNames(const std::string& path, std::deque<std::string>& names, bool front) {
  const std::vector<std::string> parts = path_names(path);
  if (front) {
    names.insert(names.begin(), parts.begin(), parts.end());
  } else {
    names.insert(names.end(), parts.begin(), parts.end());
  }
}

// A folder on the way, held open.
struct Level {
  UniqueFd fd;
  struct stat st {};
  std::string path;     // "" for "/"
  std::string writers;  // who besides root may change it
};

std::string shown(const std::string& path) { return "'" + (path.empty() ? std::string("/") : path) + "'"; }

bool readLink(int folder, const std::string& name, const struct stat& st, std::string& target) {
  // One byte more than the size stat gave, since readlinkat cuts without an error: a 10-byte
  // target in 11 bytes returns 10 and is whole, while 11 may be cut and doubles the buffer to 22.
  std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < text.size()) {
      target.assign(text.data(), static_cast<std::size_t>(length));
      return true;
    }
    text.resize(text.size() * 2);  // it grew meanwhile
  }
}

}  // namespace

std::string writers_besides_root(int fd, const struct stat& st) {
  if (st.st_uid != 0) return "is " + accountText(st.st_uid) + "'s";
  if (st.st_mode & S_IWOTH) return "may be written by every account";
  // Under an ACL the mode's group bits are its mask, so without group write no entry it names can
  // write either.
  if (!(st.st_mode & S_IWGRP)) return std::string();
  const bool acl = hasAcl(fd);
  if (st.st_gid != 0) {
    return "may be written by " + groupText(st.st_gid) + (acl ? " and the accounts and groups its ACL names" : "");
  }
  return acl ? "may be written by the accounts and groups its ACL names" : std::string();
}

int open_from_root(const std::string& path, bool follow_links, RootWalk& walk, int flags) {
  return open_from_root(path, follow_links ? Links::Any : Links::None, walk, flags);
}

int open_from_root(const std::string& path, Links follow, RootWalk& walk, int flags) {
  walk = RootWalk();
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::deque<std::string> names;
  appendNames(path, names, false);
  std::deque<Level> levels;
  // Holds a folder of the way and judges it; false with errno.
  const auto enter = [&levels](int fd, const std::string& at) {
    if (fd < 0) return false;
    // The level takes the descriptor before fstat can fail, so that a failed walk still closes it.
    Level& level = levels.emplace_back();
    level.fd.reset(fd);
    level.path = at;
    if (::fstat(fd, &level.st) != 0) return false;
    level.writers = writers_besides_root(fd, level.st);
    return true;
  };
  const auto untrusted = [&walk](const std::string& at, const std::string& writers) {
    if (walk.untrusted.empty() && !writers.empty()) walk.untrusted = shown(at) + " " + writers;
  };
  if (!enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "")) return -1;
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    // Goes back to the folder the walk came through, without looking up ".." on disk; at "/" it
    // stays there.
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const Level& here = levels.back();
    struct stat entry;
    if (::fstatat(here.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // Who may rename the entry: anyone who may change its folder, but in
    // a sticky folder of root's only the entry's owner.
    const bool pinned = (here.st.st_mode & S_ISVTX) && here.st.st_uid == 0 && entry.st_uid == 0;
    // For root's /tmp with mode 1777, an entry of root's is pinned and adds nothing, while another
    // account's entry reports '/tmp' as writable by every account.
    if (!pinned) untrusted(here.path, here.writers);
    if (S_ISLNK(entry.st_mode)) {
      if (follow == Links::Trusted) walk.refused_link = link_refusal(here.fd.get(), here.st, entry);
      if (!walk.refused_link.empty()) walk.refused_link = shown(here.path + "/" + name) + walk.refused_link;
      // Only links about to be followed are counted: the 40th passes and the 41st gives ELOOP,
      // which also ends a loop of links.
      if (follow == Links::None || !walk.refused_link.empty() || ++links > kMostLinks) {
        errno = ELOOP;
        return -1;
      }
      std::string target;
      if (!readLink(here.fd.get(), name, entry, target)) return -1;
      while (!target.empty() && target[0] == '/' && levels.size() > 1) levels.pop_back();
      // The target goes before the names left: in /a/l/c with l leading to x/y, the queue [c]
      // becomes [x, y, c], walked on from /a.
      appendNames(target, names, true);
      continue;
    }
    const std::string at = here.path + "/" + name;
    const bool last = names.empty();
    // Folders on the way need only O_PATH; the caller's flags apply to the last name alone, where
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd =
        ::openat(here.fd.get(), name.c_str(),
                 last ? flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened;
    const bool looked = ::fstat(fd, &opened) == 0;
    // The owner and type judged above were those of `entry`, so another file put there before the
    // open ends the walk with EAGAIN.
    if (!looked || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
      const int error = looked ? EAGAIN : errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    if (last) {
      walk.real = at;
      untrusted(at, writers_besides_root(fd, opened));
      return fd;
    }
    if (!enter(fd, at)) return -1;
  }
  // The path ends at a folder of the way ("/", "..", a link to a folder).
  const Level& end = levels.back();
  // The level was opened with O_PATH, which cannot read; "." opens the same folder again with the
  // caller's flags.
  const int fd = ::openat(end.fd.get(), ".", flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  walk.real = end.path.empty() ? "/" : end.path;
  untrusted(end.path, end.writers);
  return fd;
}

}  // namespace platform
