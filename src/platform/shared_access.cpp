#include "platform/shared_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace platform {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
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

// Makes the file `name` of `folder` and links it there once settled; 0, or
// -1 with errno set (EEXIST where another made it first). Its descriptor is
// not kept: one kept open would name the unnamed file, "(deleted)".
int make_shared_file(int folder, const char* name) {
  int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool unnamed = fd >= 0;
  // A file system without unnamed files: made at its name, owner-only until settled.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return -1;
  int error = settle_shared(fd, 0660, true);
  if (error == 0 && unnamed && link_at_name(fd, folder, name) != 0) error = errno;
  ::close(fd);
  if (error == 0) return 0;
  if (!unnamed) ::unlinkat(folder, name, 0);
  errno = error;
  return -1;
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
    std::snprintf(why, sizeof why,
                  "belongs to account %u, which may %s and is neither root, this process's account (%u) nor its "
                  "folder's owner (%u), and its group (%u) is not the vault's (VAULT_IPC_GROUP)",
                  static_cast<unsigned>(st.st_uid), verb, static_cast<unsigned>(::geteuid()),
                  static_cast<unsigned>(folder_owner), static_cast<unsigned>(st.st_gid));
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

std::string unsafe_folder(int fd, const struct stat& st, FolderRole role) {
  char why[240];
  const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool above = role == FolderRole::Above;
  if (!S_ISDIR(st.st_mode)) {
    std::snprintf(why, sizeof why, "is not a folder (mode %o)", static_cast<unsigned>(st.st_mode));
    return why;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    std::snprintf(why, sizeof why, "belongs to account %u, neither root nor this process's account (%u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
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

int open_shared_file(const std::string& folder, const char* name) {
  const int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int dir = ::open(folder.c_str(), folder_flags);
  if (dir < 0 && errno == ENOENT) {
    // Owner-only until settled: nothing inherited grants anything meanwhile.
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return -1;
    dir = ::open(folder.c_str(), folder_flags);
    if (made && dir >= 0) {
      if (const int error = settle_shared(dir, 0770, true); error != 0) {
        ::close(dir);
        errno = error;
        return -1;
      }
    }
  }
  if (dir < 0) return -1;
  struct stat seen;
  if (::fstat(dir, &seen) != 0 || !foreign_access(dir, seen, seen.st_uid, Reach::Write).empty()) {
    ::close(dir);
    errno = EACCES;
    return -1;
  }
  const uid_t folder_owner = seen.st_uid;
  // Non-blocking: a FIFO put at the name does not hold the open.
  const int file_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name, file_flags);
  if (fd < 0 && errno == ENOENT) {
    if (make_shared_file(dir, name) == 0 || errno == EEXIST) fd = ::openat(dir, name, file_flags);
  }
  const int error = errno;
  ::close(dir);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode) ||
      !foreign_access(fd, seen, folder_owner, Reach::Open).empty()) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

}  // namespace platform
