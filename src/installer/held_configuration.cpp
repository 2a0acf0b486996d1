#include "installer/held_configuration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "installer/database_engine.h"

namespace Corvell {
namespace engine {

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Makes the folder `name` in the one open at `at`, for reachConfiguration.
// What is found there instead (another hand was quicker, or swapped it) is
// left as it is, for the walk to judge.
void makeOnTheWay(int at, const std::string& name, const std::string& reached, const platform::AccountIds* owner) {
  if (::mkdirat(at, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;
    failFromErrno("Could not create the folder '" + reached + "'", errno, platform::ErrnoContext::Directory);
  }
  const platform::UniqueFd made(::openat(at, name.c_str(), kOpenFolder));
  struct stat seen;
  if (made.get() < 0 || ::fstat(made.get(), &seen) != 0 || seen.st_uid != ::geteuid() ||
      (seen.st_mode & 07777) != 0700) {
    return;
  }
  if ((owner && ::fchown(made.get(), owner->uid, owner->gid) != 0) || ::fchmod(made.get(), 0755) != 0) {
    failFromErrno("Could not set up the folder '" + reached + "'", errno);
  }
}

}  // namespace

void reachConfiguration(const std::string& path, HeldConfiguration& held, const platform::AccountIds* makeFor) {
  const passwd* owner = ::getpwnam(kClusterOwner);
  const uid_t account = owner ? owner->pw_uid : 0;
  platform::UniqueFd at(::open("/", kOpenFolder));
  if (at.get() < 0) failFromErrno("Could not open the folder '/'", errno);
  std::vector<std::string> names;
  for (std::size_t from = 0; from < path.size();) {
    const std::size_t end = std::min(path.find('/', from), path.size());
    if (end > from) names.push_back(path.substr(from, end - from));
    from = end + 1;
  }
  std::string reached;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string& name = names[n];
    reached += "/" + name;
    const bool last = n + 1 == names.size();
    platform::UniqueFd next(::openat(at.get(), name.c_str(), kOpenFolder));
    if (next.get() < 0 && errno == ENOENT && makeFor && !last) {
      makeOnTheWay(at.get(), name, reached, n + 2 == names.size() ? makeFor : nullptr);
      next.reset(::openat(at.get(), name.c_str(), kOpenFolder));
    }
    if (next.get() < 0) {
      if (errno == ENOENT) {
        if (last) {
          held.parent.reset(at.release());
          held.name = name;
        }
        return;
      }
      held.why = errno == ELOOP || errno == ENOTDIR ? "'" + reached + "' is a link or no folder"
                                                    : "'" + reached + "' cannot be opened: " + std::strerror(errno);
      return;
    }
    struct stat seen;
    if (::fstat(next.get(), &seen) != 0) failFromErrno("Could not check '" + reached + "'", errno);
    if (seen.st_uid != 0 && seen.st_uid != account) {
      held.why = "'" + reached + "' is another account's";
      return;
    }
    if (seen.st_uid == 0 && (seen.st_mode & 022) != 0 && (seen.st_mode & S_ISVTX) == 0) {
      held.why = "'" + reached + "' is open to others' writes";
      return;
    }
    if (last) {
      held.parent.reset(at.release());
      held.folder.reset(next.release());
      held.name = name;
      return;
    }
    at.reset(next.release());
  }
  held.why = "'" + path + "' names no folder";
}

bool sameFolder(int one, int other) {
  struct stat first, second;
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace engine
}  // namespace Corvell
