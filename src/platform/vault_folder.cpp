/*
 * Reaches folders through descriptors walked to from "/", and opens or removes what lies in them
 * relative to such a descriptor. A request for a folder is answered from a table of kept
 * descriptors while the path still names the same folder, and otherwise by a new walk that may
 * make what is missing. One mutex guards the table and is held through the walk as well. The entry
 * functions take the folder's descriptor and a name, and refused_entry turns the errno of a failed
 * open into words.
 */
#include "platform/vault_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/environment.h"
#include "platform/remove_tree.h"
#include "platform/shared_access.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// "account 65534 (nobody)", as a refusal names who made what it refused.
std::string account_text(uid_t uid) {
  std::string text = "account " + std::to_string(uid);
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  // An unknown uid gives 0 with `found` null, and an entry too long for the buffer gives an error;
  // the bare number then has to do.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

// The mode is printed whole, file type bits included: a FIFO of mode 0660 reads "10660".
std::string mode_text(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

// The walks kept: a folder used over and over is walked once while its
// path names it.
struct Walked {
  // The table's own descriptor. While it is open the folder's inode cannot be given to another
  // one, so an equal device and inode mean the same folder.
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex& walked_mutex() {
  static auto* instance = new std::mutex();  // outlives static destructors
  return *instance;
}

std::map<std::string, Walked>& walked() {
  static auto* instance = new std::map<std::string, Walked>();
  return *instance;
}

int walk(const std::string& path, mode_t mode, bool make, FolderWalk& walk) {
  const FolderMaker maker = [mode](int parent, const char* name, std::string& why) {
    return make_settled_folder(parent, name, mode, why);
  };
  int fd = walk_to_folder(path, "VAULT_ROOT", std::string(), true, true, make ? maker : FolderMaker(), walk);
  // Only a missing folder leads on to the loop below; a refusal or another error is final.
  if (fd >= 0 || !make || walk.stop != FolderWalk::Stop::Failed || walk.error != ENOENT) return fd;
  // A folder above is missing too: made from the first missing one down.
  const std::vector<std::string> names = path_names(path);
  std::string prefix;
  for (std::size_t at = 0; at < names.size(); ++at) {
    // For "/a/b/c" the prefixes are "/a", "/a/b" and "/a/b/c", each walked from "/" again. Only
    // the last descriptor is handed back.
    prefix += "/" + names[at];
    fd = walk_to_folder(prefix, "VAULT_ROOT", std::string(), true, true, maker, walk);
    if (fd < 0 || at + 1 == names.size()) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

int open_walked_folder(const std::string& path, mode_t mode, bool make, std::string& why) {
  std::lock_guard<std::mutex> lock(walked_mutex());
  auto kept = walked().find(path);
  struct stat named;
  // lstat looks at the last name itself, so a link put there does not match the kept folder and a
  // new walk judges it.
  if (kept != walked().end() && ::lstat(path.c_str(), &named) == 0 && named.st_dev == kept->second.device &&
      named.st_ino == kept->second.inode) {
    // The caller closes what it gets, so it is given a duplicate and the kept descriptor stays
    // open.
    const int fd = ::fcntl(kept->second.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) return fd;
  }
  FolderWalk walked_to;
  const int fd = walk(path, mode, make, walked_to);
  if (fd < 0) {
    why = path + " " + walked_to.why;
    // Something that is no folder is no folder there, as a plain open says.
    const bool plain = walked_to.stop == FolderWalk::Stop::Failed || walked_to.error == ENOTDIR;
    // Set last, since building `why` may change errno.
    errno = plain ? walked_to.error : EACCES;
    return -1;
  }
  struct stat st;
  // Where no copy can be had the folder is still returned; it is merely not kept, and the next
  // call walks again.
  const int copy = ::fstat(fd, &st) == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (copy >= 0) {
    if (kept != walked().end()) ::close(kept->second.fd);  // only ever used under the lock
    walked()[path] = Walked{copy, st.st_dev, st.st_ino};
  }
  return fd;
}

int open_vault_folder(const std::string& sub, mode_t mode, bool make, std::string& why) {
  return open_walked_folder(vault_root() + "/" + sub, mode, make, why);
}

int open_in_folder(int dir, const char* name, int flags, mode_t mode) {
  // Cut only once it is known to have no other name: O_TRUNC would cut
  // that other file before the look.
  const int fd = ::openat(dir, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  // Held in a local, because closing the descriptor may change errno before it is reported.
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) error = ELOOP;
  if (error == 0 && (flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0)
    error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  // Reads and writes block as a plain open's would.
  if ((flags & O_NONBLOCK) == 0 && S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Looks at the name afresh, so it describes what lies there now. Where that does not explain the
// error, the plain error text is given.
std::string refused_entry(int dir, const char* name, int error) {
  struct stat st;
  if ((error == ELOOP || error == ENXIO || error == EEXIST) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return " is a symbolic link of " + account_text(st.st_uid) + ", which is not followed";
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
      return " has " + std::to_string(st.st_nlink) + " names (a hard link of " + account_text(st.st_uid) +
             "): written, the file of another name would change too";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return " is no plain file (mode " + mode_text(st.st_mode) + ")";
  }
  return ": " + errno_text(error);
}

int remove_own_leftover(int dir, const char* name, bool folder) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // A link goes whoever owns it, since unlinkat removes the link and not its target. This has to
  // come before the owner check.
  if (S_ISLNK(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (st.st_uid != ::geteuid()) return EPERM;
  if (S_ISREG(st.st_mode) || (S_ISSOCK(st.st_mode) && !folder))
    return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode) || !folder) return EPERM;
  // The identity of the folder just judged goes along, since a name alone could come to stand for
  // another folder.
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return remove_tree(dir, name, &id);
}

}  // namespace platform
