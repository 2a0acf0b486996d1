/*
 * Walks a path one folder at a time with openat, checking each opened folder's owner and mode
 * through its descriptor before going deeper. walkSafely records in a HeldWay how far it came and,
 * if it was refused, why; reachConfiguration turns that into the parent and folder descriptors the
 * caller keeps. Refusals come back as text in `why`, while failed system calls such as fstat go to
 * failFromErrno.
 */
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

// Makes the folder `name` in the one open at `at`, for walkSafely.
// What is found there instead (another hand was quicker, or swapped it) is
// left as it is, for the walk to judge.
void makeOnTheWay(int at, const std::string& name, const std::string& reached, const platform::AccountIds* owner) {
  // Closed to others until the owner is set; the later fchmod gives 0755 whatever the umask.
  if (::mkdirat(at, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;
    failFromErrno("Could not create the folder '" + reached + "'", errno, platform::ErrnoContext::Directory);
  }
  const platform::UniqueFd made(::openat(at, name.c_str(), kOpenFolder));
  struct stat seen;
  if (made.get() < 0 || ::fstat(made.get(), &seen) != 0 || !asMade(seen)) return;
  if ((owner && ::fchown(made.get(), owner->uid, owner->gid) != 0) || ::fchmod(made.get(), 0755) != 0) {
    failFromErrno("Could not set up the folder '" + reached + "'", errno);
  }
}

}  // namespace

void walkSafely(const std::string& path, HeldWay& way, const platform::AccountIds* makeFor) {
  const passwd* owner = ::getpwnam(kClusterOwner);
  // Without such an account this is 0, so only root's folders pass.
  const uid_t account = owner ? owner->pw_uid : 0;
  way.at.reset(::open("/", kOpenFolder));
  if (way.at.get() < 0) failFromErrno("Could not open the folder '/'", errno);
  // Empty names are skipped: "/etc//x/" gives "etc" and "x".
  for (std::size_t from = 0; from < path.size();) {
    const std::size_t end = std::min(path.find('/', from), path.size());
    if (end > from) way.names.push_back(path.substr(from, end - from));
    from = end + 1;
  }
  std::string reached;
  for (; way.reached < way.names.size(); ++way.reached) {
    const std::string& name = way.names[way.reached];
    reached += "/" + name;
    // Counts this name too. In /etc/postgresql/15/main, "15" has 2 left and goes to the account,
    // while "main" has 1 and is not made.
    const std::size_t left = way.names.size() - way.reached;
    platform::UniqueFd next(::openat(way.at.get(), name.c_str(), kOpenFolder));
    if (next.get() < 0 && errno == ENOENT && makeFor && left > 1) {
      makeOnTheWay(way.at.get(), name, reached, left == 2 ? makeFor : nullptr);
      next.reset(::openat(way.at.get(), name.c_str(), kOpenFolder));
    }
    if (next.get() < 0) {
      // Not a refusal: `why` stays empty and `reached` tells how far the way goes.
      if (errno == ENOENT) return;
      way.why = errno == ELOOP || errno == ENOTDIR ? "'" + reached + "' is a link or no folder"
                                                   : "'" + reached + "' cannot be opened: " + std::strerror(errno);
      return;
    }
    struct stat seen;
    if (::fstat(next.get(), &seen) != 0) failFromErrno("Could not check '" + reached + "'", errno);
    if (seen.st_uid != 0 && seen.st_uid != account) {
      way.why = "'" + reached + "' is another account's";
      return;
    }
    // Mode 01777 passes, 0777 does not.
    if (seen.st_uid == 0 && (seen.st_mode & 022) != 0 && (seen.st_mode & S_ISVTX) == 0) {
      way.why = "'" + reached + "' is open to writes of its group or of others and has no sticky bit";
      return;
    }
    // `above` must take the old folder before `at` is replaced, which would close it.
    way.above.reset(way.at.release());
    way.at.reset(next.release());
  }
}

void reachConfiguration(const std::string& path, HeldConfiguration& held, const platform::AccountIds* makeFor) {
  HeldWay way;
  walkSafely(path, way, makeFor);
  held.why = way.why;
  if (!held.why.empty()) return;
  if (way.names.empty()) {
    held.why = "'" + path + "' names no folder";
    return;
  }
  // With four names and two reached, even the parent is absent, so `held` stays empty; three
  // reached gives the parent alone.
  if (way.reached + 1 < way.names.size()) return;
  held.name = way.names.back();
  if (way.reached == way.names.size()) {
    held.parent.reset(way.above.release());
    held.folder.reset(way.at.release());
  } else {
    held.parent.reset(way.at.release());
  }
}

// Inode numbers are unique only within one device, so both must match. A failed fstat answers
// false.
bool sameFolder(int one, int other) {
  struct stat first, second;
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace engine
}  // namespace Corvell
