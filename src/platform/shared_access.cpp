#include "platform/shared_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "platform/folder_listing.h"
#include "platform/root_only_path.h"
#include "platform/share_lock.h"

namespace platform {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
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
// A folder opened only to be passed through (O_PATH) is read through /proc.
struct ProcName {
  explicit ProcName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[40];
};

ssize_t get_xattr(int fd, const char* name, void* value, std::size_t size) {
  const ssize_t got = ::fgetxattr(fd, name, value, size);
  return got >= 0 || errno != EBADF ? got : ::getxattr(ProcName(fd).text, name, value, size);
}

bool read_acl(int fd, const char* name, std::vector<AclEntry>& entries) {
  entries.clear();
  unsigned char small[4 + 8 * 16];
  std::vector<unsigned char> large;
  const unsigned char* bytes = small;
  ssize_t size = get_xattr(fd, name, small, sizeof small);
  if (size < 0 && errno == ERANGE) {
    size = get_xattr(fd, name, nullptr, 0);
    if (size > 0) {
      large.resize(static_cast<std::size_t>(size));
      size = get_xattr(fd, name, large.data(), large.size());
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

// "account 65534 (nobody)", as a refusal names an account. errno is left as it was.
std::string account_text(uid_t uid) {
  std::string text = "account " + std::to_string(uid);
  const int kept = errno;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    text += std::string(" (") + found->pw_name + ")";
  errno = kept;
  return text;
}

std::string unreadable_acl(const char* which) {
  return std::string("has ") + which + " that could not be read: " + errno_text(errno);
}

// Which ACLs the folder open as `fd` has, in one look (most have none).
// False with errno set where that cannot be told.
bool listed_acls(int fd, bool& access, bool& inherited) {
  char names[512];
  ssize_t size = ::flistxattr(fd, names, sizeof names);
  if (size < 0 && errno == EBADF) size = ::listxattr(ProcName(fd).text, names, sizeof names);
  access = inherited = size < 0 && errno == ERANGE;  // too many names to list here: each looked at
  if (size < 0) return errno == ENOTSUP || errno == ERANGE;
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    access = access || std::strcmp(names + at, kAccessAcl) == 0;
    inherited = inherited || std::strcmp(names + at, kDefaultAcl) == 0;
  }
  return true;
}

// Whether the folder open as `fd` is the one this process has just made
// (at or after `before`, CLOCK_REALTIME_COARSE): this account's, empty,
// and born no earlier where the file system keeps a birth time. Another
// account that may rename in its folder could have put one of its
// neighbours at the temporary's name.
bool just_made(int fd, const struct timespec& before) {
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0 || st.stx_uid != ::geteuid() ||
      !S_ISDIR(st.stx_mode))
    return false;
  if ((st.stx_mask & STATX_BTIME) != 0 &&
      (st.stx_btime.tv_sec < before.tv_sec ||
       (st.stx_btime.tv_sec == before.tv_sec && st.stx_btime.tv_nsec < static_cast<std::uint32_t>(before.tv_nsec))))
    return false;
  FolderListing listing(fd);
  while (const dirent* entry = listing.next()) {
    if (!is_dot_entry(entry->d_name)) return false;
  }
  return listing.error() == 0;
}

}  // namespace

std::string errno_text(int error) {
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof buffer);
}

bool ipc_group_id(gid_t& gid) {
  const char* group = std::getenv("VAULT_IPC_GROUP");
  if (!group || !*group) return false;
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

int hand_group_on(int fd, int folder, mode_t mode) {
  gid_t vault = 0;
  if (!ipc_group_id(vault)) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_gid != vault) {
    struct stat above;
    if (::fstat(folder, &above) != 0) return errno;
    if (above.st_gid != vault || (above.st_mode & S_IXGRP) == 0) return 0;
    // EPERM: a process not of the vault's group; what it made keeps its own.
    if (::fchown(fd, static_cast<uid_t>(-1), vault) != 0) return errno == EPERM ? 0 : errno;
  }
  const mode_t group = mode & S_IRWXG;
  const mode_t wanted =
      (st.st_mode & 07777 & ~(S_IRWXG | S_ISGID)) | group | (S_ISDIR(st.st_mode) && group != 0 ? S_ISGID : 0);
  if (st.st_gid == vault && wanted == (st.st_mode & 07777)) return 0;
  return ::fchmod(fd, wanted) == 0 ? 0 : errno;
}

int make_folder_in(int folder, const char* name, mode_t mode) {
  struct timespec before = {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  if (::mkdirat(folder, name, mode) != 0) return -1;
  const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  // Only the folder made here: another account may have put one at the name.
  if (error == 0 && just_made(fd, before)) error = hand_group_on(fd, folder, mode);
  if (fd >= 0) ::close(fd);
  errno = error;
  return error == 0 ? 0 : -1;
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
  // Above, only the access ACL counts, and only where the group bits (its
  // mask) let anyone write: one look, as most folders have none.
  bool access = above && (st.st_mode & S_IWGRP) != 0;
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
// take the first too. Tests shorten it.
constexpr std::chrono::milliseconds kMakersWait{10000};
std::atomic<long long> g_makers_wait_ms{kMakersWait.count()};

std::chrono::steady_clock::time_point makers_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_makers_wait_ms.load());
}

bool past(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return true;
  ::usleep(1000);
  return false;
}

// Why this thread's last wait on a lock ended at its bound.
thread_local std::string t_held;

// Notes that a wait on a lock of the file open as `fd` (byte `at`, -1 for
// the whole file), `what`, ended at its bound; ETIMEDOUT.
int held_too_long(const char* what, int fd, long long at) {
  const long long waited = g_makers_wait_ms.load();
  t_held = std::string(what) + " is held by another process for longer than " +
           (waited % 1000 ? std::to_string(waited) + " ms" : std::to_string(waited / 1000) + " s") + ": " +
           lock_holders(fd, at);
  return ETIMEDOUT;
}

// The text of `error` from a step of opening or making a lock file.
std::string error_text(int error) { return error == ETIMEDOUT && !t_held.empty() ? t_held : errno_text(error); }

// The lock every maker of a lock file, or of one made again, holds: an
// flock of its own description of the folder, so that threads exclude
// each other too.
class MakersLock {
 public:
  // 0, or the errno of the step that failed (ETIMEDOUT past kMakersWait).
  int take(int dir) {
    fd_ = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    const int error = flock_within(fd_, LOCK_EX, std::chrono::milliseconds(g_makers_wait_ms.load()));
    return error == ETIMEDOUT ? held_too_long("the lock its makers take on the folder", fd_, -1) : error;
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
// build), or to the vault's group without its rights (narrowed by a
// process that did not know the group), so that the vault's other accounts
// could not reach it. Empty where it does not, or where this process could
// not change it.
std::string vaults_group_missing(const struct stat& st, bool folder) {
  gid_t vault = 0;
  if (!ipc_group_id(vault) || (st.st_uid != ::geteuid() && ::geteuid() != 0)) return std::string();
  const mode_t rights = folder ? S_IRWXG : S_IRGRP | S_IWGRP;
  char why[160];
  if (st.st_gid != vault) {
    std::snprintf(why, sizeof why, "belongs to group %u, not the vault's (%u), whose accounts could not reach it",
                  static_cast<unsigned>(st.st_gid), static_cast<unsigned>(vault));
  } else if ((st.st_mode & rights) != rights) {
    std::snprintf(why, sizeof why, "belongs to the vault's group (%u) without its rights (mode %04o)",
                  static_cast<unsigned>(vault), static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return std::string();
  }
  return why;
}

// Whether what `st` describes lets a group in only as this process's own
// account made it without a vault's group: its own primary group on what
// it owns (never root's: its primary group is root's). A process that
// knows no vault's group takes that group for no one's.
bool own_primary_group(const struct stat& st) {
  return ::geteuid() != 0 && st.st_uid == ::geteuid() && st.st_gid == ::getegid();
}

// Whether nothing in the folder `dir` lets group `gid` in (its group bits).
bool nothing_lets_in(int dir, gid_t gid) {
  FolderListing listing(dir);
  bool none = true;
  while (const dirent* entry = listing.next()) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (st.st_gid == gid && (st.st_mode & S_IRWXG) != 0)) {
      none = false;
      break;
    }
  }
  return none && listing.error() == 0;  // what a listing cut short left out may let it in
}

// Whether the lock files' folder `st` (open as `dir`, in `parent`) lets a
// group in only as the setgid bit of the folder above, which does not let
// that group write, handed it down (a vault of root or of one account
// below a folder of another group), with nothing in it letting that group
// in: no account of that group can have used what the vault keeps there.
bool handed_down_only(int dir, const struct stat& st, const struct stat& parent) {
  return st.st_uid == ::geteuid() && (parent.st_mode & S_ISGID) != 0 && (parent.st_mode & S_IWGRP) == 0 &&
         parent.st_gid == st.st_gid && nothing_lets_in(dir, st.st_gid);
}

// The way out where this process knows no vault's group, before the one for
// a vault without a group (which a process without the setting would
// otherwise follow, and shut the group out): ends inside its parenthesis.
constexpr char kGroupUnset[] =
    "VAULT_IPC_GROUP, which names the vault's group, is not set, so this process cannot tell the vault's accounts "
    "from others (run it with the vault's VAULT_IPC_GROUP, which sudo keeps with 'Defaults env_keep += "
    "\"VAULT_IPC_GROUP\"' in /etc/sudoers and a unit with Environment=VAULT_IPC_GROUP=<group>";

// The way out of a refusal where this process knows no vault's group.
constexpr char kNoGroup[] =
    ", and this process cannot tell the vault's accounts from others: VAULT_IPC_GROUP, which names the vault's "
    "group, is not set (run it with the vault's VAULT_IPC_GROUP, which sudo keeps with 'Defaults env_keep += "
    "VAULT_IPC_GROUP' and a unit with Environment=; where the vault has no group, leave the group no rights while no "
    "vault process runs)";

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

// Makes the lock files' folder `name` of `parent` (make_settled_folder).
int make_lock_folder(int parent, const char* name, std::string& why) {
  return make_settled_folder(parent, name, 0770, why);
}

constexpr char kSameGroup[] =
    " (give every vault process the same VAULT_IPC_GROUP, or stop them all, and it is given today's rights)";

// The first lock file in the folder `dir` that a process uses (holds its
// use byte), or empty; `error` gets the errno of a listing that failed,
// which tells neither.
std::string file_in_use(int dir, int& error) {
  FolderListing listing(dir);
  std::string used;
  while (const dirent* entry = listing.next()) {
    // Only a plain file is opened: no link is followed, no FIFO or device
    // opened, whoever put it there.
    struct stat seen;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (entry->d_type == DT_UNKNOWN &&
        (::fstatat(dir, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)))
      continue;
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
  error = listing.error();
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
    struct stat parent;
  };
  static std::mutex* guard = new std::mutex();  // both outlive static destructors
  static Walked* last = new Walked();
  std::lock_guard<std::mutex> lock(*guard);
  struct stat named;
  if (last->fd >= 0 && last->path == folder && ::lstat(folder.c_str(), &named) == 0 &&
      named.st_dev == last->device && named.st_ino == last->inode) {
    const int fd = ::fcntl(last->fd, F_DUPFD_CLOEXEC, 0);
    walk.parent = last->parent;
    if (fd >= 0) return fd;
  }
  const int fd = walk_to_folder(folder, "VAULT_ROOT", std::string(), true, true, make_lock_folder, walk);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return fd;
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return fd;
  if (last->fd >= 0) ::close(last->fd);  // only ever used under the guard
  *last = Walked{folder, kept, st.st_dev, st.st_ino, walk.parent};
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
  gid_t vault = 0;
  const bool known = ipc_group_id(vault);
  struct stat st;
  std::string why;
  bool exposed = false;
  for (int look = 0; look < 2; ++look) {
    if (::fstat(dir, &st) != 0) {
      const int error = errno;
      ::close(dir);
      return refuse_shared(error, folder_text(folder), "could not be looked at: " + errno_text(error));
    }
    why = unsafe_folder(dir, st, FolderRole::Entries, true);
    // Whoever may open it may hold the makers' lock on it, and keeps it
    // across any change of its mode: no vault process made it so (made by
    // hand), and only a new folder at its name ends such a hold.
    exposed = why.empty() && (st.st_mode & S_IROTH) != 0;
    if (exposed) {
      char mode[96];
      std::snprintf(mode, sizeof mode, "lets every account open it (mode %04o)",
                    static_cast<unsigned>(st.st_mode & 07777));
      why = std::string(mode) + ", and so hold the lock the vault's processes take to make a lock file in it";
      break;
    }
    const std::string regroup = why.empty() && look == 0 ? vaults_group_missing(st, true) : std::string();
    if (!regroup.empty()) why = regroup;
    // Without the vault's group, only what this account's own making let in
    // is narrowed: a guess would shut the vault's other accounts out.
    if (why.empty() || look > 0 || !S_ISDIR(st.st_mode) || !vaults_making(st) || (st.st_mode & S_IWOTH) != 0 ||
        !(known || own_primary_group(st) || handed_down_only(dir, st, walk.parent)))
      break;
    // Made by the vault under older rules (its maker's primary group, an
    // inherited ACL or setgid bit, a umask's mode): its rights are today's
    // from here on, in place, so no process is left on another folder;
    // not while a process that takes it as it is uses a lock file in it,
    // unless it only gives the vault's group back its rights.
    MakersLock makers;
    int error = makers.take(dir);
    const bool widens = !regroup.empty() && st.st_gid == vault;
    const std::string used = error == 0 && !widens ? file_in_use(dir, error) : std::string();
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
                           why + ", and could not be given today's group and mode: " + error_text(error));
    }
  }
  if (why.empty()) return dir;
  ::close(dir);
  std::string way_out = "remove it while no vault process runs, and the next one makes it again";
  if (exposed) {
    why += ": only the vault's accounts may open it";
    way_out += " (a new mode would not end a hold taken already)";
  } else {
    why += ": only the vault's accounts may write it";
    way_out =
        std::string("give it to root or to the vault's account") + (known ? " and group" : "") + ", or " + way_out;
  }
  // Without the setting, the setting comes first: the same command, run
  // again, would make the folder again for no group, shutting the vault's out.
  if (!known) way_out = std::string(kGroupUnset) + "; where the vault has no group, " + way_out;
  return refuse_shared(EACCES, folder_text(folder), why + (known ? " (" : ", and ") + way_out + ")");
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
  const auto deadline = makers_deadline();
  while (::fcntl(fd, F_OFD_SETLK, &use) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    if (past(deadline)) return held_too_long("its byte of users, which a maker takes,", fd, kUseByte);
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
      return refuse_shared(error, what, "could not be made: " + error_text(error));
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
    // A lock file has one name and no bytes. One with a second name (a hard
    // link, where fs.protected_hardlinks is 0) or with bytes (renamed there
    // from a folder another account writes) may be any file of its owner's:
    // it is not given the vault's group in place, only its name a new file.
    if (why.empty() && (st.st_nlink != 1 || st.st_size != 0) && !vaults_group_missing(st, false).empty())
      why = st.st_nlink != 1 ? "has " + std::to_string(st.st_nlink) + " names (a hard link of a file elsewhere)"
                             : "holds " + std::to_string(st.st_size) + " bytes, which no lock file does";
  }
  const bool usable = why.empty();
  // No other account could open it: given the vault's group and its rights
  // in place, so that processes that have it open stay on it; where this
  // process may not, used as it is.
  if (usable && !vaults_group_missing(st, false).empty()) settle_shared(fd, 0660, true);
  if (usable) {
    if (const int error = mark_in_use(fd); error != 0) {
      ::close(fd);
      return refuse_shared(error, what, "could not be marked in use: " + error_text(error));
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
  // Without the vault's group, a file that another account could use (it
  // may write it) may be the vault's other accounts': not made again on a
  // guess, unless only this account's own making let its group in.
  gid_t vault = 0;
  if (!ipc_group_id(vault) && !own_primary_group(st) && !foreign_access(fd, st, 0, Reach::Write).empty()) {
    ::close(fd);
    return refuse_shared(EACCES, what, why + kNoGroup);
  }
  // Made by the vault or root under older rules: made again with today's rights.
  const int error = remake_file(dir, name, fd);
  ::close(fd);
  if (error == EBUSY)
    return refuse_shared(EACCES, what,
                         why + ", and a running vault process uses it as it is" + kSameGroup);
  if (error != 0)
    return refuse_shared(error, what,
                         why + ", and it could not be made again with today's rights: " + error_text(error));
  again = true;
  return -1;
}

}  // namespace

namespace {

// Whether the name `name` of `parent` names the folder open as `fd`.
bool names_it(int parent, const char* name, int fd) { return same_file(fd, parent, name); }

// Renames the folder `temporary` of `parent` to `name` without replacing:
// 0, or the errno (EEXIST where the name is taken).
int place_folder(int parent, const char* temporary, const char* name) {
  if (::renameat2(parent, temporary, parent, name, RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // Without RENAME_NOREPLACE a folder replaces only an empty one, just
  // made by another maker, whose open then finds the path naming another
  // folder and starts again.
  return ::renameat(parent, temporary, parent, name) == 0 ? 0 : errno;
}

constexpr char kSwapped[] = "was replaced by another folder while it was made (another account renames in its folder)";

}  // namespace

int make_settled_folder(int parent, const char* name, mode_t mode, std::string& why) {
  static std::atomic<unsigned> made{0};
  char temporary[96];
  struct timespec before = {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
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
  // Only the folder made here is settled: the name is checked to still
  // name it at each step, and nothing at a name is changed by it.
  const int fd = ::openat(parent, temporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    why = "could not be opened once made: " + errno_text(error);
    return error;
  }
  if (!just_made(fd, before) || !names_it(parent, temporary, fd)) {
    ::close(fd);
    why = kSwapped;
    return EACCES;
  }
  int error = settle_shared(fd, mode, true);
  // What `mode` lets every account read or search (the certificates' 0755),
  // the group may too, whichever group it is: nothing is handed to it alone.
  // Where the vault's group may use it, the setgid bit hands that group on
  // to what is made in it, as the folder of an older build did.
  const mode_t everyone = mode & (S_IROTH | S_IXOTH);
  gid_t vault = 0;
  struct stat st;
  if (error == 0 && ::fstat(fd, &st) != 0) error = errno;
  const mode_t handed =
      error == 0 && ipc_group_id(vault) && st.st_gid == vault && (st.st_mode & S_IRWXG) != 0 ? S_ISGID : 0;
  if (error == 0 && (everyone | handed) != 0 &&
      ::fchmod(fd, (st.st_mode & 07777) | everyone | (everyone << 3) | handed) != 0)
    error = errno;
  bool swapped = false;
  if (error != 0) {
    why = "could not be given its group and mode: " + errno_text(error);
  } else {
    step("folder settled");
    swapped = !names_it(parent, temporary, fd);
    if (!swapped) error = place_folder(parent, temporary, name);
    if (error == 0 && !swapped && names_it(parent, name, fd)) {
      ::close(fd);
      return 0;
    }
    if (error == 0 && !swapped) {
      // Another folder was put at the temporary's name before the rename:
      // it goes back there.
      ::renameat2(parent, name, parent, temporary, RENAME_NOREPLACE);
      swapped = true;
    }
    if (swapped) {
      error = EACCES;
      why = kSwapped;
    } else if (error == EEXIST || error == ENOTEMPTY) {
      error = 0;  // another's came first
    } else {
      why = "could not be placed: " + errno_text(error);
    }
  }
  // Whatever became of the one made here, it grants nothing.
  ::fchmod(fd, 0700);
  if (names_it(parent, temporary, fd)) ::unlinkat(parent, temporary, AT_REMOVEDIR);
  ::close(fd);
  return error;
}

std::vector<std::string> path_names(const std::string& path) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    std::string name = path.substr(at, next - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = next + 1;
  }
  return names;
}

std::string link_refusal(int folder, const struct stat& folder_st, const struct stat& link) {
  const uid_t self = ::geteuid();
  if (self != 0) {
    if (link.st_uid == 0 || link.st_uid == self) return std::string();
    return " is a symbolic link of " + account_text(link.st_uid) +
           ": a process follows only its own account's links and root's";
  }
  // Root's own link counts only where nobody else could have put another in
  // its place: in a folder only root may change.
  const std::string writers = link.st_uid == 0 ? writers_besides_root(folder, folder_st) : std::string();
  if (link.st_uid == 0 && writers.empty()) return std::string();
  const std::string whose = link.st_uid == 0 ? "root, in a folder that " + writers : account_text(link.st_uid);
  return " is a symbolic link of " + whose +
         ": a root process follows only a link that root made in a folder only root may change";
}

int walk_to_folder(const std::string& path, const char* setting, const std::string& hint, bool members_own,
                   bool follow_links, const FolderMaker& make, FolderWalk& walk) {
  walk = FolderWalk();
  // The folders walked so far, "/" first: a link's ".." goes back one.
  std::vector<int> walked_fds;
  std::vector<std::string> walked_names;
  const auto stop = [&](FolderWalk::Stop how, int error, const std::string& why) {
    for (const int fd : walked_fds) ::close(fd);
    walk.stop = how;
    walk.error = error;
    walk.why = why;
    return -1;
  };
  const auto walked = [&walked_names] {
    std::string text;
    for (const std::string& name : walked_names) text += "/" + name;
    return text.empty() ? std::string("/") : text;
  };
  if (path.empty() || path[0] != '/') {
    return stop(FolderWalk::Stop::BadPath, EINVAL,
                std::string("is a relative path (") + setting +
                    "): processes in other working folders would use other folders");
  }
  std::vector<std::string> todo;  // the names still to walk, the next last
  const auto push_parts = [&todo](const std::string& text) {
    const std::vector<std::string> parts = path_names(text);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_parts(path);
  if (std::find(todo.begin(), todo.end(), "..") != todo.end())
    return stop(FolderWalk::Stop::BadPath, EINVAL, std::string("holds \"..\" (") + setting + ")");
  // Folders above are only passed through: searching them is enough (O_PATH).
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    const int error = errno;
    return stop(FolderWalk::Stop::Failed, error, "could not be opened: " + errno_text(error));
  }
  walked_fds.push_back(root);
  // Links followed, as the kernel allows on one path.
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    const int fd = walked_fds.back();
    if (part == "..") {
      if (walked_fds.size() > 1) {
        ::close(fd);
        walked_fds.pop_back();
        walked_names.pop_back();
      }
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) st = {};
    if (const std::string why = unsafe_folder(fd, st, FolderRole::Above, members_own); !why.empty()) {
      // Without the setting a member's folder, or one the vault's group
      // writes, is refused as any other account's: giving it to root would
      // shut the vault's accounts out, so the setting is the way out.
      gid_t group = 0;
      const bool unset = members_own && why.find("(VAULT_IPC_GROUP)") != std::string::npos && !ipc_group_id(group);
      return stop(FolderWalk::Stop::Refused, EACCES,
                  "lies in " + walked() + ", which " + why +
                      (unset ? std::string(": ") + kGroupUnset +
                                   "; where the vault has no group, every folder above it must be root's or this "
                                   "process's account's)"
                             : std::string(": every folder above it must be root's or the vault's")));
    }
    const char* name = part.c_str();
    const bool last = todo.empty();
    const int how = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int below = ::openat(fd, name, how);
    // Kept at once: what runs next (the group's lookup by name) may set errno.
    int error = below < 0 ? errno : 0;
    struct stat link;
    if (below < 0 && follow_links && (error == ELOOP || error == ENOTDIR) &&
        ::fstatat(fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      // Followed from the folder that holds it, checked above; the link
      // itself must be one that no other account could have put there.
      const std::string where = walked() + (walked_names.empty() ? "" : "/") + part;
      if (const std::string why = link_refusal(fd, st, link); !why.empty()) {
        // Named as the folder itself where the path names it as it is.
        const std::string at =
            last && where == path ? std::string() : (last ? "is " : "lies below ") + where + ", which";
        return stop(FolderWalk::Stop::Refused, EACCES,
                    (at.empty() ? why.substr(1) : at + why) + " (put the folder itself in its place)");
      }
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t size = ::readlinkat(fd, name, target.data(), target.size());
      if (++links > 40 || size <= 0 || static_cast<std::size_t>(size) >= target.size()) {
        error = links > 40 ? ELOOP : size < 0 ? errno : EAGAIN;
        return stop(FolderWalk::Stop::Failed, error,
                    "lies below " + where + ", a symbolic link that could not be followed: " + errno_text(error));
      }
      const std::string text(target.data(), static_cast<std::size_t>(size));
      if (text[0] == '/') {
        while (walked_fds.size() > 1) {
          ::close(walked_fds.back());
          walked_fds.pop_back();
          walked_names.pop_back();
        }
      }
      push_parts(text);
      continue;
    }
    if (below < 0 && error == ENOENT && last && make) {
      std::string why;
      error = make(fd, name, why);
      if (error != 0) return stop(FolderWalk::Stop::Failed, error, why + (error == EACCES ? hint : std::string()));
      below = ::openat(fd, name, how);
      error = below < 0 ? errno : 0;
    }
    walked_names.push_back(part);
    if (below < 0) {
      const std::string why = unopened_folder(fd, name, error, hint);
      return stop(error == ELOOP || error == ENOTDIR ? FolderWalk::Stop::Refused : FolderWalk::Stop::Failed, error,
                  last ? why : "lies below " + walked() + ", which " + why);
    }
    if (last) walk.parent = st;
    walked_fds.push_back(below);
  }
  const int fd = walked_fds.back();
  walked_fds.pop_back();
  for (const int above : walked_fds) ::close(above);
  return fd;
}

int open_lock_folder(const std::string& folder) {
  t_shared_reason.clear();
  t_held.clear();
  return judged_lock_folder(folder);
}

int open_shared_file(const std::string& folder, const char* name) {
  t_shared_reason.clear();
  t_held.clear();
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

void set_shared_file_hook(bool without_unnamed, const std::function<void(const char*)>& hook,
                          std::chrono::milliseconds wait) {
  g_without_unnamed = without_unnamed;
  g_makers_wait_ms = wait.count();
  file_hook() = hook;
}

}  // namespace platform
