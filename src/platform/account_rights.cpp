/*
 * Works out which rights an account holds from the registry values under one key, where a value's
 * name is the right and its text the group that holds it. The account's groups are fetched first,
 * then each value's group is resolved to an id and looked up among them. An empty account name
 * skips the groups and gets just the rights marked "*".
 */
#include "platform/account_rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

#include "platform/last_error.h"
#include "platform/registry.h"

namespace platform {

const char* const kAccountRightsKey = "SECURITY\\Policy\\AccountRights";

namespace {

// The account's groups, its primary group first; false for an unknown account.
bool groups_of(const std::string& account, std::vector<gid_t>& groups) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  // Starts with room for 64 groups; if that is too few, the call reports the number needed and is
  // made again.
  int count = 64;
  groups.assign(static_cast<std::size_t>(count), 0);
  if (::getgrouplist(account.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    groups.assign(static_cast<std::size_t>(count), 0);
    ::getgrouplist(account.c_str(), entry.pw_gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(count));
  return true;
}

bool group_id(const std::string& name, gid_t& gid) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(65536);
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  gid = found->gr_gid;
  return true;
}

}  // namespace

bool account_rights(const std::string& account, std::vector<std::string>& rights) {
  rights.clear();
  std::vector<gid_t> groups;
  if (!account.empty() && !groups_of(account, groups)) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  HKEY key = nullptr;
  // If the key cannot be opened, the call still succeeds, with no rights.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAccountRightsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    BYTE data[256];
    // One byte is held back for the NUL set below, as registry text may come without one.
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    const LONG status = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &size);
    if (status == ERROR_MORE_DATA) continue;  // no right or group name is that long
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    data[size] = 0;
    const std::string holder(reinterpret_cast<const char*>(data));
    bool held = false;
    // "*" counts for the empty account name alone; a named account does not get the right through
    // it.
    if (holder == "*") {
      held = account.empty();
    } else {
      gid_t gid = 0;
      held = !account.empty() && group_id(holder, gid) && std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    if (held) rights.emplace_back(name, nameLength);
  }
  RegCloseKey(key);
  return true;
}

}  // namespace platform
