#pragma once
// What the kernel knows an account by: its user and group ids, every group
// it is a member of, and its home. A process that takes an account's
// identity (a tool run as a service's account) takes all of these, so that
// groups and ACLs count as they do for the account's own processes, and
// its home and shell as its own sessions have them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct AccountIds {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the primary group among them
  std::string home;
  std::string shell;  // "/bin/sh" where the entry names none, as login takes it
};

// False with the last error NERR_UserNotFound where there is no such account.
bool account_ids(const std::string& name, AccountIds& ids);

}  // namespace platform
