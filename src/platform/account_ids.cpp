/*
 * Looks an account up in the system's user database and copies its entry and complete group list
 * into the caller's record.
 */
#include "platform/account_ids.h"

#include <grp.h>
#include <pwd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/last_error.h"

namespace platform {

bool account_ids(const std::string& name, AccountIds& ids) {
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry) {
    SetLastError(NERR_UserNotFound);
    return false;
  }
  const char* shell = entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "/bin/sh";
  ids = AccountIds{entry->pw_name, entry->pw_uid, entry->pw_gid, {}, entry->pw_dir ? entry->pw_dir : "/", shell};
  int count = 64;
  ids.groups.resize(static_cast<std::size_t>(count));
  // When the list is too short, getgrouplist fails and sets `count` to the size needed; on success
  // it is the real number.
  while (::getgrouplist(ids.name.c_str(), ids.gid, ids.groups.data(), &count) < 0) {
    ids.groups.resize(static_cast<std::size_t>(count));
  }
  ids.groups.resize(static_cast<std::size_t>(count));
  return true;
}

}  // namespace platform
