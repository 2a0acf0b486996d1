#pragma once
// What root must not follow: a link that a member of the vault's group
// (nobody of nogroup, tests/support/group_account.h) put where root makes,
// writes or removes, naming a stand-in for a system folder: a temporary
// root:root 0755 folder holding "passwd" (root:root 0644), never a real one.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/group_account.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

// What a file or folder is, to tell that nothing changed it: owner, group,
// mode, names, extended attributes (ACLs among them) and what it holds (a
// file's bytes, a folder's entries).
struct Seen {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  std::string attributes;
  std::vector<std::string> held;
  bool operator==(const Seen& other) const {
    return uid == other.uid && gid == other.gid && mode == other.mode && links == other.links &&
           attributes == other.attributes && held == other.held;
  }
};

inline Seen seen(const std::string& path) {
  Seen facts;
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return facts;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  facts.mode = st.st_mode;
  facts.links = st.st_nlink;
  char names[1024];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  if (size > 0) facts.attributes.assign(names, static_cast<std::size_t>(size));
  if (S_ISREG(st.st_mode)) facts.held.push_back(file_contents(path));
  if (DIR* dir = S_ISDIR(st.st_mode) ? ::opendir(path.c_str()) : nullptr) {
    while (const dirent* entry = ::readdir(dir)) facts.held.push_back(entry->d_name);
    ::closedir(dir);
    std::sort(facts.held.begin(), facts.held.end());
  }
  return facts;
}

// Whether anything is at `path`, a link counting as itself.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A symbolic link at `at` naming `target`, made by the account `uid`.
inline bool link_as(const std::string& target, const std::string& at, uid_t uid) {
  return ::symlink(target.c_str(), at.c_str()) == 0 && ::lchown(at.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

// Makes the stand-in at `path`: root:root 0755, holding passwd (root:root
// 0644, one line). False where it could not.
inline bool make_stand_in(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0) return false;
  const int fd = ::open((path + "/passwd").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && ::write(fd, "root:x:0:0\n", 11) == 11 && ::fchmod(fd, 0644) == 0;
  if (fd >= 0) ::close(fd);
  return written;
}

// The member and a stand-in of its own at `name` below the test program's
// $VAULT_ROOT.
struct StandIn {
  // False where the test cannot run (not root, no nobody of nogroup) or
  // the stand-in could not be made.
  bool make(const std::string& name) {
    system = vault_test::root() + "/" + name;
    return group_account(member, group) && make_stand_in(system);
  }
  std::string system;  // the stand-in
  passwd member = {};
  gid_t group = 0;
};

// A fresh $VAULT_ROOT below the test program's own, root:nogroup 2770 as
// the mixed setup shares it, with VAULT_IPC_GROUP=nogroup, and the
// stand-in beside it; both settings are given back when it ends.
class SharedVaultRoot : public StandIn {
 public:
  // False where the test cannot run (not root, no nobody of nogroup).
  bool make(const std::string& name) {
    const std::string base = vault_test::root() + "/" + name;
    if (::mkdir(base.c_str(), 0755) != 0 || !StandIn::make(name + "/system")) return false;
    saved_ = vault_test::root();
    root = base + "/vault";
    if (::mkdir(root.c_str(), 0770) != 0 || ::chown(root.c_str(), 0, group) != 0 || ::chmod(root.c_str(), 02770) != 0)
      return false;
    ::setenv("VAULT_ROOT", root.c_str(), 1);
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
    return true;
  }
  ~SharedVaultRoot() {
    if (saved_.empty()) return;
    ::setenv("VAULT_ROOT", saved_.c_str(), 1);
    ::unsetenv("VAULT_IPC_GROUP");
  }

  std::string root;  // the vault's root

 private:
  std::string saved_;
};

}  // namespace vault_test
