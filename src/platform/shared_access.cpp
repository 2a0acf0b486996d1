#include "platform/shared_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace platform {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
// The group a root process without VAULT_IPC_GROUP takes from the lock
// files' folder while it opens them; -1 for none.
thread_local long long t_adopted = -1;
thread_local std::string t_shared_reason;
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// One entry of an ACL as its extended attribute holds it: after a 4-byte
// version (2), 8 bytes an entry, little-endian: tag, permissions, id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};

// The ACL `name` of the file open as `fd`: true with its entries (none
// where it has no such ACL, or its file system keeps none); false with
// errno set where it cannot be read.
bool read_acl(int fd, const char* name, std::vector<AclEntry>& entries) {
  entries.clear();
  unsigned char small[4 + 8 * 16];
  std::vector<unsigned char> large;
  const unsigned char* bytes = small;
  ssize_t size = ::fgetxattr(fd, name, small, sizeof small);
  if (size < 0 && errno == ERANGE) {
    size = ::fgetxattr(fd, name, nullptr, 0);
    if (size > 0) {
      large.resize(static_cast<std::size_t>(size));
      size = ::fgetxattr(fd, name, large.data(), large.size());
      bytes = large.data();
    }
  }
  if (size < 0) return errno == ENODATA || errno == ENOTSUP;
  if (size < 4 || (size - 4) % 8 != 0 || coding::get_le32(bytes) != 2) {
    errno = EBADMSG;
    return false;
  }
  for (ssize_t at = 4; at < size; at += 8) {
    entries.push_back(
        AclEntry{coding::get_le16(bytes + at), coding::get_le16(bytes + at + 2), coding::get_le32(bytes + at + 4)});
  }
  return true;
}

// Why the ACL `entries` of what `st` describes grants an account other
// than root, its owner and this process's, or a group other than the
// vault's, any of `permissions` (ACL_WRITE, ACL_READ): `what` it may do
// ("write in it", "open it"), `which` ACL. Empty when it does not.
// `shared` tells whether it grants them to anyone but its owner and root.
// Where it has a mask, the named entries and the owning group's grant only
// what the mask grants too.
std::string acl_grant(const std::vector<AclEntry>& entries, const struct stat& st, unsigned permissions,
                      const char* what, const char* which, bool& shared) {
  unsigned mask = permissions;
  for (const AclEntry& e : entries) {
    if (e.tag == ACL_MASK) mask = e.permissions & permissions;
  }
  char why[240];
  why[0] = '\0';
  for (const AclEntry& e : entries) {
    const bool grants = (e.permissions & (e.tag == ACL_OTHER ? permissions : mask)) != 0;
    if (!grants) continue;
    if (e.tag == ACL_OTHER) {
      std::snprintf(why, sizeof why, "lets every account %s (%s)", what, which);
    } else if (e.tag == ACL_USER && e.id != 0 && e.id != st.st_uid) {
      shared = true;
      if (e.id != ::geteuid()) {
        std::snprintf(why, sizeof why, "lets account %u %s (%s), neither root, its owner nor this process's (%u)",
                      static_cast<unsigned>(e.id), what, which, static_cast<unsigned>(::geteuid()));
      }
    } else if (e.tag == ACL_GROUP || e.tag == ACL_GROUP_OBJ) {
      shared = true;
      const gid_t group = e.tag == ACL_GROUP ? static_cast<gid_t>(e.id) : st.st_gid;
      if (!vaults_group(group)) {
        std::snprintf(why, sizeof why, "lets group %u %s (%s), which is not the vault's (VAULT_IPC_GROUP)",
                      static_cast<unsigned>(group), what, which);
      }
    }
    if (why[0]) return why;
  }
  return std::string();
}

std::string unreadable_acl(const char* which) {
  return std::string("has ") + which + " that could not be read: " + errno_text(errno);
}

// Which ACLs the folder open as `fd` has, in one look (most have none).
// False with errno set where that cannot be told.
bool listed_acls(int fd, bool& access, bool& inherited) {
  char names[512];
  const ssize_t size = ::flistxattr(fd, names, sizeof names);
  access = inherited = size < 0 && errno == ERANGE;  // too many names to list here: each looked at
  if (size < 0) return errno == ENOTSUP || errno == ERANGE;
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    access = access || std::strcmp(names + at, kAccessAcl) == 0;
    inherited = inherited || std::strcmp(names + at, kDefaultAcl) == 0;
  }
  return true;
}

}  // namespace

std::string errno_text(int error) {
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof buffer);
}

bool ipc_group_id(gid_t& gid) {
  const char* group = std::getenv("VAULT_IPC_GROUP");
  if (!group || !*group) {
    if (t_adopted < 0) return false;
    gid = static_cast<gid_t>(t_adopted);
    return true;
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(group, &end, 10);
  if (*end == '\0') {
    gid = static_cast<gid_t>(number);
    return true;
  }
  // The last name looked up, kept: every open that checks the folder asks.
  static std::mutex* guard = new std::mutex();
  static std::string* looked_up = new std::string();
  static gid_t found = 0;
  std::lock_guard<std::mutex> lock(*guard);
  if (*looked_up != group) {
    // The lookup sets errno as it pleases; callers read theirs after this.
    const int kept = errno;
    struct group entry;
    struct group* result = nullptr;
    char buffer[4096];
    const bool known = ::getgrnam_r(group, &entry, buffer, sizeof buffer, &result) == 0 && result;
    errno = kept;
    if (!known) return false;
    found = result->gr_gid;
    *looked_up = group;
  }
  gid = found;
  return true;
}

bool vaults_group(gid_t gid) {
  gid_t group = 0;
  return gid == 0 || (ipc_group_id(group) && group == gid);
}

bool vault_member(uid_t uid) {
  gid_t vault = 0;
  if (!ipc_group_id(vault)) return false;
  const int kept = errno;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  bool member = false;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    member = found->pw_gid == vault;
    std::vector<gid_t> groups(32);
    for (int tries = 0; !member && tries < 4; ++tries) {
      int count = static_cast<int>(groups.size());
      if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
        member = std::find(groups.begin(), groups.begin() + count, vault) != groups.begin() + count;
        break;
      }
      groups.resize(static_cast<std::size_t>(std::max(count, 2 * static_cast<int>(groups.size()))));
    }
  }
  errno = kept;
  return member;
}

int settle_shared(int fd, mode_t mode, bool root_group) {
  gid_t vault = 0;
  const bool grouped = ipc_group_id(vault);
  // EPERM: not a member of that group; it keeps the one it was given, without its bits.
  if (grouped && ::fchown(fd, static_cast<uid_t>(-1), vault) != 0 && errno != EPERM) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // What the folder's default ACL handed down (a folder keeps it to hand on).
  for (const char* acl : {kAccessAcl, kDefaultAcl}) {
    if (acl == kDefaultAcl && !S_ISDIR(st.st_mode)) break;
    if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  }
  const bool group_may = (grouped && st.st_gid == vault) || (root_group && st.st_gid == 0);
  return ::fchmod(fd, group_may ? mode : mode & S_IRWXU) == 0 ? 0 : errno;
}

std::string foreign_access(int fd, const struct stat& st, uid_t folder_owner, Reach reach) {
  const bool write = reach == Reach::Write;
  const char* verb = write ? "write it" : "open it";
  char why[300];
  const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  if ((st.st_mode & (write ? S_IWOTH : S_IROTH | S_IWOTH)) != 0) {
    std::snprintf(why, sizeof why, "lets every account %s (mode %04o)", verb, mode);
    return why;
  }
  // Only the vault's accounts write the folder; one that gave its file none
  // of the vault's groups is one of them only as root or the folder's owner.
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != folder_owner && !vaults_group(st.st_gid)) {
    char owner[48] = "";
    if (folder_owner != 0 && folder_owner != ::geteuid())
      std::snprintf(owner, sizeof owner, " nor its folder's owner (%u)", static_cast<unsigned>(folder_owner));
    std::snprintf(why, sizeof why,
                  "belongs to account %u, which may %s and is neither root, this process's account (%u)%s, and its "
                  "group (%u) is not the vault's (VAULT_IPC_GROUP)",
                  static_cast<unsigned>(st.st_uid), verb, static_cast<unsigned>(::geteuid()), owner,
                  static_cast<unsigned>(st.st_gid));
    return why;
  }
  // The group bits are the ACL's mask where it has one: without them, no entry of it grants anything.
  if ((st.st_mode & (write ? S_IWGRP : S_IRGRP | S_IWGRP)) == 0) return std::string();
  std::vector<AclEntry> acl;
  if (!read_acl(fd, kAccessAcl, acl)) return unreadable_acl("an ACL");
  if (acl.empty()) {
    if (vaults_group(st.st_gid)) return std::string();
    std::snprintf(why, sizeof why, "lets group %u %s (mode %04o), which is not the vault's (VAULT_IPC_GROUP)",
                  static_cast<unsigned>(st.st_gid), verb, mode);
    return why;
  }
  bool shared = false;
  return acl_grant(acl, st, write ? ACL_WRITE : ACL_READ | ACL_WRITE, verb, "its ACL", shared);
}

std::string unsafe_folder(int fd, const struct stat& st, FolderRole role, bool members_own) {
  char why[240];
  const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool above = role == FolderRole::Above;
  if (!S_ISDIR(st.st_mode)) {
    std::snprintf(why, sizeof why, "is not a folder (mode %o)", static_cast<unsigned>(st.st_mode));
    return why;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && !(members_own && vault_member(st.st_uid))) {
    std::snprintf(why, sizeof why, "belongs to account %u, neither root nor this process's account (%u)%s",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()),
                  members_own ? " nor a member of the vault's group (VAULT_IPC_GROUP)" : "");
    return why;
  }
  if ((st.st_mode & S_IWOTH) != 0 && !(sticky && above)) {
    std::snprintf(why, sizeof why, "may be written by every account (mode %04o)", mode);
    return why;
  }
  if (sticky && above) return std::string();
  // Above, only the access ACL counts: one look, as most folders have none.
  bool access = above;
  bool inherited = false;
  if (!above && !listed_acls(fd, access, inherited)) return unreadable_acl("ACLs");
  std::vector<AclEntry> acl;
  if (access && !read_acl(fd, kAccessAcl, acl)) return unreadable_acl("an ACL");
  bool shared = false;
  if (!acl.empty()) {
    if (std::string writer = acl_grant(acl, st, ACL_WRITE, "write in it", "its ACL", shared); !writer.empty())
      return writer;
  } else if ((st.st_mode & S_IWGRP) != 0) {
    shared = true;
    if (!vaults_group(st.st_gid)) {
      std::snprintf(why, sizeof why, "may be written by group %u, which is not the vault's (VAULT_IPC_GROUP)",
                    static_cast<unsigned>(st.st_gid));
      return why;
    }
  }
  if (above) return std::string();
  if (inherited && !read_acl(fd, kDefaultAcl, acl)) return unreadable_acl("a default ACL");
  if (inherited) {
    bool handed = false;
    const std::string writer = acl_grant(acl, st, ACL_WRITE, "write what is made in it", "its default ACL", handed);
    if (!writer.empty()) return writer + " (remove it: setfacl -k)";
  }
  if ((st.st_mode & S_ISGID) != 0 && !vaults_group(st.st_gid)) {
    std::snprintf(why, sizeof why,
                  "has the setgid bit for group %u, which is not the vault's (VAULT_IPC_GROUP): what is made in it "
                  "would be that group's (clear it: chmod g-s)",
                  static_cast<unsigned>(st.st_gid));
    return why;
  }
  // Where only its owner (and root) writes it, the sticky bit keeps no one from removing an entry.
  if (sticky && shared) {
    std::snprintf(why, sizeof why,
                  "has the sticky bit (mode %04o): a vault process could not remove an entry another of the vault's "
                  "accounts made (clear it: chmod -t)",
                  mode);
    return why;
  }
  return std::string();
}

int link_at_name(int fd, int folder, const std::string& name) {
  // Through the descriptor where the process may (CAP_DAC_READ_SEARCH), else through /proc.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

namespace {

std::function<void(const char*)>& file_hook() {
  static auto* hook = new std::function<void(const char*)>();  // outlives static destructors
  return *hook;
}

std::atomic<bool> g_without_unnamed{false};

void step(const char* name) {
  if (file_hook()) file_hook()(name);
}

// -1 with errno `error`, the reason naming `what` and why.
int refuse_shared(int error, const std::string& what, const std::string& why) {
  t_shared_reason = what + " " + why;
  errno = error;
  return -1;
}

std::string folder_text(const std::string& path) { return "the vault's folder of lock files " + path; }

// Longest a maker's lock or a remaker's hold on a file is waited for: each
// is held for a few calls, but an account that may read the folder could
// take the first too.
constexpr std::chrono::seconds kMakersWait{10};

bool past(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return true;
  ::usleep(1000);
  return false;
}

// The lock every maker of a lock file, or of one made again, holds: an
// flock of its own description of the folder, so that threads exclude
// each other too.
class MakersLock {
 public:
  // 0, or the errno of the step that failed (ETIMEDOUT past kMakersWait).
  int take(int dir) {
    fd_ = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    const auto deadline = std::chrono::steady_clock::now() + kMakersWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return errno;
      if (past(deadline)) return ETIMEDOUT;
    }
    return 0;
  }
  ~MakersLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  int fd_ = -1;
};

// Whether `fd` and what `path_or_name` of `dir` names are one file.
bool same_file(int fd, int dir, const char* name) {
  struct stat named;
  struct stat open_one;
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open_one) == 0 &&
         named.st_dev == open_one.st_dev && named.st_ino == open_one.st_ino;
}

// Whether this process may take what is at `st` for the vault's making:
// its own, root's, or a member's of the vault's group.
bool vaults_making(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid() || vault_member(st.st_uid);
}

// Why what `st` describes, which passes the checks, still lacks today's
// rights: it belongs to a group other than the vault's that VAULT_IPC_GROUP
// names (made by root alone, or by the handover listener of an older
// build), so that the vault's other accounts could not reach it. Empty
// where it does not, or where this process could not change it.
std::string vaults_group_missing(const struct stat& st, bool folder) {
  gid_t vault = 0;
  if (!ipc_group_id(vault) || st.st_gid == vault || (folder && st.st_uid != ::geteuid() && ::geteuid() != 0))
    return std::string();
  char why[160];
  std::snprintf(why, sizeof why, "belongs to group %u, not the vault's (%u), whose accounts could not reach it",
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(vault));
  return why;
}

// A root process without VAULT_IPC_GROUP takes the vault's group from the
// lock files' folder while it opens them: one that grants its group write
// and belongs to root or a member of it, unless the folder above merely
// hands that group down (a setgid folder gives it to whatever is made).
class AdoptedGroup {
 public:
  explicit AdoptedGroup(const std::string& folder) {
    gid_t named = 0;
    if (::geteuid() != 0 || t_adopted >= 0 || ipc_group_id(named)) return;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_gid == 0 || (st.st_mode & S_IWGRP) == 0)
      return;
    const std::string::size_type slash = folder.find_last_of('/');
    const std::string above = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    struct stat parent;
    // Handed down by a setgid folder that does not let the group write: a
    // root-only vault under a folder of another group. Where it lets it
    // write, the vault shares $VAULT_ROOT with that group.
    const bool handed = ::stat(above.c_str(), &parent) == 0 && (parent.st_mode & S_ISGID) != 0 &&
                        parent.st_gid == st.st_gid && (parent.st_mode & S_IWGRP) == 0;
    t_adopted = st.st_gid;
    adopted_ = st.st_uid == 0 ? !handed : vault_member(st.st_uid);
    if (!adopted_) t_adopted = -1;
  }
  ~AdoptedGroup() {
    if (adopted_) t_adopted = -1;
  }
  AdoptedGroup(const AdoptedGroup&) = delete;
  AdoptedGroup& operator=(const AdoptedGroup&) = delete;

 private:
  bool adopted_ = false;
};

// What is at `name` of `parent` that could not be opened as a folder (`error`).
std::string unopened_folder(int parent, const char* name, int error, const std::string& hint) {
  struct stat st;
  if ((error == ELOOP || error == ENOTDIR) && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link (give the folder's own path)";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
  }
  std::string why = "could not be opened: " + errno_text(error);
  if (error == EACCES) why += hint;
  return why;
}

// Makes the lock files' folder `name` of `parent`: settled under a
// temporary name, then renamed into place without replacing, so that a
// maker killed on the way leaves nothing at the name. 0 (also where
// another's was placed first), or the errno of the step that failed.
int make_lock_folder(int parent, const char* name, std::string& why) {
  static std::atomic<unsigned> made{0};
  char temporary[96];
  for (int tries = 0;; ++tries) {
    std::snprintf(temporary, sizeof temporary, ".%.32s.%d.%u", name, static_cast<int>(::getpid()), made++);
    // Owner-only until settled: nothing inherited grants anything meanwhile.
    if (::mkdirat(parent, temporary, 0700) == 0) break;
    if (errno != EEXIST || tries >= 8) {
      const int error = errno;
      why = "could not be made: " + errno_text(error);
      return error;
    }
  }
  step("folder made");
  int error = 0;
  const int fd = ::openat(parent, temporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    error = settle_shared(fd, 0770, true);
    ::close(fd);
  }
  if (error != 0) {
    why = "could not be given its group and mode: " + errno_text(error);
  } else {
    step("folder settled");
    if (::renameat2(parent, temporary, parent, name, RENAME_NOREPLACE) == 0) return 0;
    error = errno;
    // Without RENAME_NOREPLACE a folder replaces only an empty one, just
    // made by another maker, whose open then finds the path naming
    // another folder and starts again.
    if ((error == EINVAL || error == ENOSYS) && ::renameat(parent, temporary, parent, name) == 0) return 0;
    if (error == EINVAL || error == ENOSYS) error = errno;
    if (error == EEXIST || error == ENOTEMPTY) error = 0;  // another's came first
    if (error != 0) why = "could not be placed: " + errno_text(error);
  }
  ::unlinkat(parent, temporary, AT_REMOVEDIR);
  return error;
}

constexpr char kSameGroup[] =
    " (give every vault process the same VAULT_IPC_GROUP, or stop them all, and it is given today's rights)";

// The first lock file in the folder `dir` that a process uses (holds its
// use byte), or empty.
std::string file_in_use(int dir) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!listing) {
    if (listed >= 0) ::close(listed);
    return std::string();
  }
  std::string used;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock use = {};
    use.l_type = F_WRLCK;
    use.l_whence = SEEK_SET;
    use.l_start = static_cast<off_t>(kUseByte);
    use.l_len = 1;
    struct stat st;
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_OFD_GETLK, &use) == 0 &&
                      use.l_type != F_UNLCK;
    ::close(fd);
    if (held) {
      used = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  return used;
}

// The lock files' folder as walked to from "/", checked on the way, made
// where missing: walked again only where the path names another folder
// than the one this process walked to last (the folders above are checked
// once, as those above the named objects' folder are). A descriptor of its
// own, or -1 with `walk` telling why.
int walked_folder(const std::string& folder, FolderWalk& walk) {
  struct Walked {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
  };
  static std::mutex* guard = new std::mutex();  // both outlive static destructors
  static Walked* last = new Walked();
  std::lock_guard<std::mutex> lock(*guard);
  struct stat named;
  if (last->fd >= 0 && last->path == folder && ::lstat(folder.c_str(), &named) == 0 &&
      named.st_dev == last->device && named.st_ino == last->inode) {
    const int fd = ::fcntl(last->fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) return fd;
  }
  const int fd = walk_to_folder(folder, "VAULT_ROOT", std::string(), true, make_lock_folder, walk);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return fd;
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return fd;
  if (last->fd >= 0) ::close(last->fd);  // only ever used under the guard
  *last = Walked{folder, kept, st.st_dev, st.st_ino};
  return fd;
}

// The lock files' folder, walked to and judged; what the vault made under
// older rules is given today's rights in place first. -1 with errno and
// the reason set.
int judged_lock_folder(const std::string& folder) {
  FolderWalk walk;
  const int dir = walked_folder(folder, walk);
  if (dir < 0) return refuse_shared(walk.stop == FolderWalk::Stop::Failed ? walk.error : EACCES, folder_text(folder),
                                    walk.why);
  struct stat st;
  std::string why;
  for (int look = 0; look < 2; ++look) {
    if (::fstat(dir, &st) != 0) {
      const int error = errno;
      ::close(dir);
      return refuse_shared(error, folder_text(folder), "could not be looked at: " + errno_text(error));
    }
    why = unsafe_folder(dir, st, FolderRole::Entries, true);
    const std::string regroup = why.empty() && look == 0 ? vaults_group_missing(st, true) : std::string();
    if (!regroup.empty()) why = regroup;
    if (why.empty() || look > 0 || !S_ISDIR(st.st_mode) || !vaults_making(st) || (st.st_mode & S_IWOTH) != 0) break;
    // Made by the vault under older rules (its maker's primary group, an
    // inherited ACL or setgid bit, a umask's mode): its rights are today's
    // from here on, in place, so no process is left on another folder;
    // not while a process that takes it as it is uses a lock file in it.
    MakersLock makers;
    int error = makers.take(dir);
    const std::string used = error == 0 ? file_in_use(dir) : std::string();
    if (error == 0 && used.empty()) error = settle_shared(dir, 0770, true);
    if (!regroup.empty() && (error != 0 || !used.empty())) {
      why.clear();  // usable as it is meanwhile
      break;
    }
    if (error != 0 || !used.empty()) {
      ::close(dir);
      if (!used.empty())
        return refuse_shared(EACCES, folder_text(folder), why + ", and a running vault process uses its lock file " +
                                                              used + " as it is" + kSameGroup);
      return refuse_shared(error, folder_text(folder),
                           why + ", and could not be given today's group and mode: " + errno_text(error));
    }
  }
  if (why.empty()) return dir;
  ::close(dir);
  return refuse_shared(EACCES, folder_text(folder),
                       why + ": only the vault's accounts may write it (give it to root or to the vault's account and "
                             "group, or remove it while no vault process runs, and the next one makes it again)");
}

// Makes a lock file at `name` of `dir`, settled before it has that name:
// unnamed and linked there, or (where the file system makes no unnamed
// file, or `replace`) under a temporary name that every maker uses under
// the makers' lock, then renamed into place, without replacing unless
// `replace`. 0, or the errno of the step that failed (EEXIST where the name
// was taken first).
int place_new_file(int dir, const char* name, bool replace) {
  const std::string temporary = std::string(".") + name + ".new";
  bool unnamed = false;
  int fd = -1;
  if (!replace && !g_without_unnamed.load()) {
    fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    unnamed = fd >= 0;
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR) return errno;
  }
  if (!unnamed) {
    // A killed maker's temporary: nothing but makers, one at a time, uses the name.
    if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return errno;
    fd = ::openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
  }
  step("made");
  int error = settle_shared(fd, 0660, true);
  if (error == 0) {
    step("settled");
    if (unnamed) {
      error = link_at_name(fd, dir, name) == 0 ? 0 : errno;
    } else if (replace) {
      error = ::renameat(dir, temporary.c_str(), dir, name) == 0 ? 0 : errno;
    } else if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_NOREPLACE) != 0) {
      error = errno;
      // Without RENAME_NOREPLACE: a hard link fails where the name is taken.
      if ((error == EINVAL || error == ENOSYS) && ::linkat(dir, temporary.c_str(), dir, name, 0) == 0) error = 0;
      if (error == EINVAL || error == ENOSYS) error = errno;
    }
  }
  ::close(fd);
  if (!unnamed && (error != 0 || !replace)) ::unlinkat(dir, temporary.c_str(), 0);
  if (error == 0) step("placed");
  return error;
}

// Replaces the lock file open as `old` at `name` of `dir` by one made with
// today's rights, under the makers' lock and only while no process uses it
// (its use byte free). 0 (also where another made it again first), EBUSY
// where a process uses it, or the errno of the step that failed.
int remake_file(int dir, const char* name, int old) {
  MakersLock makers;
  if (const int error = makers.take(dir); error != 0) return error;
  if (!same_file(old, dir, name)) return 0;
  struct flock use = {};
  use.l_type = F_WRLCK;
  use.l_whence = SEEK_SET;
  use.l_start = static_cast<off_t>(kUseByte);
  use.l_len = 1;
  // Held until `old` is closed: whoever opens it meanwhile waits, then finds the new file at the name.
  if (::fcntl(old, F_OFD_SETLK, &use) != 0) return errno == EAGAIN || errno == EACCES ? EBUSY : errno;
  step("remaking");
  return place_new_file(dir, name, true);
}

// Holds a read lock on the use byte of `fd`, waiting out a remaker's short
// hold. 0, or the errno of the step that failed.
int mark_in_use(int fd) {
  struct flock use = {};
  use.l_type = F_RDLCK;
  use.l_whence = SEEK_SET;
  use.l_start = static_cast<off_t>(kUseByte);
  use.l_len = 1;
  const auto deadline = std::chrono::steady_clock::now() + kMakersWait;
  while (::fcntl(fd, F_OFD_SETLK, &use) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    if (past(deadline)) return ETIMEDOUT;
  }
  return 0;
}

// One try at opening the lock file `name` of `dir`; -1 with `again` where
// what was found changed meanwhile (made, made again, or its folder
// replaced) and the open starts over.
int try_open_file(int dir, const std::string& folder, const char* name, bool& again) {
  again = false;
  const std::string what = "the vault's lock file " + folder + "/" + name;
  // Non-blocking: a FIFO put at the name does not hold the open.
  int fd = ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    MakersLock makers;
    int error = makers.take(dir);
    if (error == 0) error = place_new_file(dir, name, false);
    // ENOENT: the folder was removed meanwhile.
    if (error != 0 && error != EEXIST && error != ENOENT)
      return refuse_shared(error, what, "could not be made: " + errno_text(error));
    again = true;
    return -1;
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return refuse_shared(EACCES, what, "is a symbolic link: remove it while no vault process runs");
    struct stat st;
    if ((error == EACCES || error == EPERM) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      char why[320];
      std::snprintf(why, sizeof why,
                    "may not be opened by account %u (it belongs to account %u and group %u, mode %04o): run every "
                    "vault process with the vault's group (VAULT_IPC_GROUP), and the file's maker or root gives it "
                    "that group at its next use",
                    static_cast<unsigned>(::geteuid()), static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
      return refuse_shared(error, what, why);
    }
    return refuse_shared(error, what, "could not be opened: " + errno_text(error));
  }
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = "could not be looked at: " + errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file: remove it while no vault process runs";
  } else {
    why = foreign_access(fd, st, 0, Reach::Open);
  }
  bool usable = why.empty();
  if (usable) why = vaults_group_missing(st, false);
  if (usable && !why.empty() && (st.st_mode & S_IRWXO) == 0) {
    // Given the vault's group where no process uses it as it is; else used as it is.
    const int error = remake_file(dir, name, fd);
    if (error == 0) {
      ::close(fd);
      again = true;
      return -1;
    }
  }
  if (usable) {
    if (const int error = mark_in_use(fd); error != 0) {
      ::close(fd);
      return refuse_shared(error, what, "could not be marked in use: " + errno_text(error));
    }
    struct stat now;
    struct stat open_dir;
    if (same_file(fd, dir, name) && ::stat(folder.c_str(), &now) == 0 && ::fstat(dir, &open_dir) == 0 &&
        now.st_dev == open_dir.st_dev && now.st_ino == open_dir.st_ino)
      return fd;
    ::close(fd);
    again = true;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || !vaults_making(st) || (st.st_mode & S_IRWXO) != 0) {
    ::close(fd);
    return refuse_shared(EACCES, what,
                         why + ": remove it while no vault process runs, and the next one makes it again");
  }
  // Made by the vault or root under older rules: made again with today's rights.
  const int error = remake_file(dir, name, fd);
  ::close(fd);
  if (error == EBUSY)
    return refuse_shared(EACCES, what,
                         why + ", and a running vault process uses it as it is" + kSameGroup);
  if (error != 0)
    return refuse_shared(error, what, why + ", and it could not be made again with today's rights: " + errno_text(error));
  again = true;
  return -1;
}

}  // namespace

int walk_to_folder(const std::string& path, const char* setting, const std::string& hint, bool members_own,
                   const FolderMaker& make, FolderWalk& walk) {
  walk = FolderWalk();
  const auto stop = [&walk](FolderWalk::Stop how, int error, const std::string& why) {
    walk.stop = how;
    walk.error = error;
    walk.why = why;
    return -1;
  };
  if (path.empty() || path[0] != '/') {
    return stop(FolderWalk::Stop::BadPath, EINVAL,
                std::string("is a relative path (") + setting +
                    "): processes in other working folders would use other folders");
  }
  std::vector<std::string> parts;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(at, next - at);
    if (part == "..") return stop(FolderWalk::Stop::BadPath, EINVAL, std::string("holds \"..\" (") + setting + ")");
    if (!part.empty() && part != ".") parts.push_back(part);
    at = next + 1;
  }
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return stop(FolderWalk::Stop::Failed, error, "could not be opened: " + errno_text(error));
  }
  std::string walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    struct stat st;
    if (::fstat(fd, &st) != 0) st = {};
    if (const std::string why = unsafe_folder(fd, st, FolderRole::Above, members_own); !why.empty()) {
      ::close(fd);
      return stop(FolderWalk::Stop::Refused, EACCES,
                  "lies in " + (walked.empty() ? std::string("/") : walked) + ", which " + why +
                      ": every folder above it must be root's or the vault's");
    }
    const char* name = parts[i].c_str();
    const bool last = i + 1 == parts.size();
    int below = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept at once: what runs next (the group's lookup by name) may set errno.
    int error = below < 0 ? errno : 0;
    if (below < 0 && error == ENOENT && last && make) {
      std::string why;
      error = make(fd, name, why);
      if (error != 0) {
        ::close(fd);
        return stop(FolderWalk::Stop::Failed, error, why + (error == EACCES ? hint : std::string()));
      }
      below = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      error = below < 0 ? errno : 0;
    }
    walked += "/" + parts[i];
    if (below < 0) {
      const std::string why = unopened_folder(fd, name, error, hint);
      ::close(fd);
      return stop(error == ELOOP || error == ENOTDIR ? FolderWalk::Stop::Refused : FolderWalk::Stop::Failed, error,
                  last ? why : "lies below " + walked + ", which " + why);
    }
    ::close(fd);
    fd = below;
  }
  return fd;
}

int open_lock_folder(const std::string& folder) {
  t_shared_reason.clear();
  const AdoptedGroup adopted(folder);
  return judged_lock_folder(folder);
}

int open_shared_file(const std::string& folder, const char* name) {
  t_shared_reason.clear();
  const AdoptedGroup adopted(folder);
  // Each round follows a change another process made: a file made or made
  // again, a folder placed over an empty one.
  for (int round = 0; round < 16; ++round) {
    const int dir = judged_lock_folder(folder);
    if (dir < 0) return -1;
    bool again = false;
    const int fd = try_open_file(dir, folder, name, again);
    ::close(dir);
    if (!again) return fd;
  }
  return refuse_shared(EAGAIN, "the vault's lock file " + folder + "/" + name,
                       "kept changing while this process opened it");
}

std::string shared_file_reason() { return t_shared_reason; }

void set_shared_file_hook(bool without_unnamed, const std::function<void(const char*)>& hook) {
  g_without_unnamed = without_unnamed;
  file_hook() = hook;
}

}  // namespace platform
