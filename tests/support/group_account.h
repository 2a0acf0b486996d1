#pragma once
// The account nobody of the group nogroup, as the tests between accounts use
// it: a vault account of the vault's group, or the outsider.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace vault_test {

// Where this process (root) may become it: nobody, and its primary group
// nogroup, which these tests name as VAULT_IPC_GROUP.
inline bool group_account(passwd& account, gid_t& group) {
  const passwd* nobody = ::getpwnam("nobody");
  const struct group* nogroup = ::getgrnam("nogroup");
  if (::geteuid() != 0 || !nobody || !nogroup || nobody->pw_gid != nogroup->gr_gid) return false;
  account = *nobody;
  group = nogroup->gr_gid;
  return true;
}

// Makes this process `account`, with its primary group alone.
inline bool become(const passwd& account) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(account.pw_gid) == 0 && ::setuid(account.pw_uid) == 0;
}

}  // namespace vault_test
