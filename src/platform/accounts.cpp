/*
 * Carries out Windows-style account, group and rights calls with passwd and group lookups,
 * external tools and two registry keys. Account names first pass through local_account_name, which
 * gives the lower-case Unix name that the later steps use; group arguments are taken as they
 * stand. Changes are made through run_tool, which shows the arguments to the observer before
 * starting the program, and tool_error turns exit codes into Windows errors. Granting a right
 * combines these parts: it reads or fills the rights table, creates a group if needed, then adds
 * the account as a member.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/account_rights.h"
#include "platform/case_blind.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace platform {

const char* const kBuiltinGroupsKey = "SECURITY\\Policy\\BuiltinGroups";
const char* const kAdministratorsSid = "S-1-5-32-544";

namespace {

const char kDefaultAdministratorsGroup[] = "sudo";

// Guards g_observer and stays held while the observer runs, so an observer that calls
// set_account_tool_observer or anything reaching run_tool would deadlock.
std::mutex g_observer_mutex;
std::function<void(const std::vector<std::string>&)> g_observer;

// Runs a tool; its output is not kept (it may echo what it was given).
int run_tool(const std::vector<std::string>& args, const std::string& input = std::string()) {
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    // Only args are shown; input, which carries the chpasswd line, is not passed on.
    if (g_observer) g_observer(args);
  }
  return run_program(args, input);
}

// Accepts 1 to 32 characters, with "$" allowed only at the end: "svc$" passes, "a$b" and "$" do
// not. A leading "-" or digit is refused too.
bool valid_unix_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool last_dollar = c == '$' && i + 1 == name.size();
    if (!(std::islower(c) || std::isdigit(c) || c == '_' || c == '-' || last_dollar)) return false;
  }
  return true;
}

bool user_exists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }
bool group_exists(const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; }

// The tools' exit codes that mean more than "failed".
DWORD tool_error(int code, DWORD exists_error) {
  // Code 9 is how useradd and groupadd report a name already taken. Each caller says what that
  // means to it; those whose tool has no such case pass ERROR_GEN_FAILURE.
  switch (code) {
    case 0: return 0;
    case 1: return ERROR_ACCESS_DENIED;  // cannot lock or write the account files
    case 9: return exists_error;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

DWORD local_account_name(const std::string& account, std::string& name) {
  std::string user = account, domain;
  // A backslash takes precedence over "@", so "HOST\a@b" splits into HOST and "a@b", which the
  // name check then refuses. ".\Svc" becomes "svc".
  const std::size_t slash = account.find('\\');
  const std::size_t at = account.rfind('@');
  if (slash != std::string::npos) {
    domain = account.substr(0, slash);
    user = account.substr(slash + 1);
  } else if (at != std::string::npos) {
    domain = account.substr(at + 1);
    user = account.substr(0, at);
  }
  if (!domain.empty() && domain != ".") {
    char computer[MAX_PATH + 1];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size) || !equal_nocase(domain, computer)) return ERROR_NONE_MAPPED;
  }
  std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::tolower(c); });
  // The output is assigned only after this check, so on any error the caller's string keeps its
  // old value.
  if (!valid_unix_name(user)) return NERR_BadUsername;
  name = user;
  return 0;
}

DWORD add_local_user(const LocalUser& user) {
  std::string name;
  if (DWORD error = local_account_name(user.name, name)) return error;
  // The full name becomes one field of a passwd line, where ":" separates fields and a line break
  // would end the entry.
  for (char c : user.full_name) {
    if (c == ':' || static_cast<unsigned char>(c) < 0x20) return ERROR_INVALID_PARAMETER;
  }
  if (user_exists(name)) return NERR_UserExists;
  const int code = run_tool({"/usr/sbin/useradd", "--system", "-M", "-U", "-s", "/usr/sbin/nologin", "-c", user.full_name,
                             "--", name});
  if (code != 0) return tool_error(code, NERR_UserExists);
  // The password needs an existing account, so it comes second. If it fails, the new account is
  // removed and the password's error is returned, whatever userdel answers.
  if (DWORD error = set_local_user_password(name, user.password)) {
    run_tool({"/usr/sbin/userdel", "--", name});  // no account without its password
    return error;
  }
  return 0;
}

DWORD delete_local_user(const std::string& account) {
  std::string name;
  if (DWORD error = local_account_name(account, name)) return error;
  if (!user_exists(name)) return NERR_UserNotFound;
  const int code = run_tool({"/usr/sbin/userdel", "--", name});
  // userdel exits with 6 when the user does not exist, which can still happen if the account
  // vanishes after the check above.
  return code == 6 ? NERR_UserNotFound : tool_error(code, ERROR_GEN_FAILURE);
}

DWORD set_local_user_password(const std::string& account, const std::string& password) {
  std::string name;
  if (DWORD error = local_account_name(account, name)) return error;
  if (!user_exists(name)) return NERR_UserNotFound;
  if (password.find_first_of("\n\r:") != std::string::npos || password.find('\0') != std::string::npos) {
    return ERROR_INVALID_PARAMETER;  // chpasswd reads "name:password" lines
  }
  std::string line = name + ":" + password + "\n";
  const int code = run_tool({"/usr/sbin/chpasswd"}, line);
  std::fill(line.begin(), line.end(), '\0');
  return tool_error(code, ERROR_GEN_FAILURE);
}

DWORD find_local_user(const std::string& account) {
  std::string name;
  if (DWORD error = local_account_name(account, name)) return error;
  return user_exists(name) ? 0 : NERR_UserNotFound;
}

DWORD add_local_group_member(const std::string& group, const std::string& account) {
  std::string name;
  if (DWORD error = local_account_name(account, name)) return error;
  if (!group_exists(group)) return NERR_GroupNotFound;
  if (!user_exists(name)) return NERR_UserNotFound;
  std::vector<std::string> groups;
  local_groups_of(name, groups);
  // The list includes the primary group, so an account whose primary group this is counts as a
  // member already and gpasswd is not run.
  if (std::find(groups.begin(), groups.end(), group) != groups.end()) return ERROR_MEMBER_IN_ALIAS;
  return tool_error(run_tool({"/usr/bin/gpasswd", "-a", name, "--", group}), ERROR_GEN_FAILURE);
}

DWORD local_groups_of(const std::string& account, std::vector<std::string>& groups) {
  groups.clear();
  std::string name;
  if (DWORD error = local_account_name(account, name)) return error;
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry) return NERR_UserNotFound;
  const gid_t primary = entry->pw_gid;
  int count = 64;
  std::vector<gid_t> ids(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and sets count to the number needed: with
  // 70 groups, count goes from 64 to 70 and the second call fills them all. With 3 groups the
  // first call suffices and the later resize trims the array to 3.
  if (::getgrouplist(name.c_str(), primary, ids.data(), &count) < 0) {
    ids.resize(static_cast<std::size_t>(count));
    ::getgrouplist(name.c_str(), primary, ids.data(), &count);
  }
  ids.resize(static_cast<std::size_t>(count));
  for (gid_t id : ids) {
    // An id without a group entry is skipped, so the result can be shorter than ids.
    if (const group* found = ::getgrgid(id)) groups.emplace_back(found->gr_name);
  }
  return 0;
}

DWORD builtin_group_name(const std::string& sid, std::string& group) {
  if (sid != kAdministratorsSid) return ERROR_NONE_MAPPED;
  std::string name = kDefaultAdministratorsGroup;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBuiltinGroupsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char data[256];
    // One byte is held back for the terminator written below, since registry string data need not
    // end in a null.
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, sid.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      data[size] = 0;
      name = data;
    }
    RegCloseKey(key);
  }
  // The default applies only when no usable value was read. A configured group that does not exist
  // gives ERROR_NONE_MAPPED rather than falling back to the default.
  if (!group_exists(name)) return ERROR_NONE_MAPPED;
  group = name;
  return 0;
}

std::string group_sid(const std::string& name) {
  std::string administrators;
  // Checked before the gid form, so the administrators group gets its built-in identifier; another
  // group with gid 1001 gives "S-1-22-2-1001", and an unknown one an empty string.
  if (builtin_group_name(kAdministratorsSid, administrators) == 0 && administrators == name) return kAdministratorsSid;
  const group* found = ::getgrnam(name.c_str());
  return found ? "S-1-22-2-" + std::to_string(found->gr_gid) : std::string();
}

DWORD account_sid(const std::string& account, std::string& sid) {
  std::string name;
  if (local_account_name(account, name) != 0) return ERROR_NONE_MAPPED;
  // Users are tried before groups, so a name shared by both, as useradd -U produces, yields the
  // user's identifier.
  if (const passwd* user = ::getpwnam(name.c_str())) {
    sid = "S-1-22-1-" + std::to_string(user->pw_uid);
    return 0;
  }
  if (group_exists(name)) {
    sid = group_sid(name);
    return 0;
  }
  return ERROR_NONE_MAPPED;
}

DWORD grant_account_right(const std::string& account, const std::string& right) {
  std::string name;
  if (local_account_name(account, name) != 0 || !user_exists(name)) return ERROR_NONE_MAPPED;
  // The right's folded name may become a Unix group name, so it must be valid as one:
  // "SeServiceLogonRight" folds to "seservicelogonright", 19 characters.
  if (right.empty() || right.size() > 32 || !valid_unix_name(fold_case(right))) return ERROR_NO_SUCH_PRIVILEGE;
  HKEY key = nullptr;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAccountRightsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  char data[256];
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  std::string holder;
  if (RegQueryValueExA(key, right.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    data[size] = 0;
    holder = data;
  }
  DWORD error = 0;
  // The group is made before the value is written, so a failed groupadd leaves no table entry
  // naming a missing group.
  if (holder.empty()) {
    holder = fold_case(right);
    // Passing 0 for "exists" makes a group created by someone else since the check count as
    // success.
    if (!group_exists(holder)) error = tool_error(run_tool({"/usr/sbin/groupadd", "--system", "--", holder}), 0);
    if (error == 0) {
      status = RegSetValueExA(key, right.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(holder.c_str()),
                              static_cast<DWORD>(holder.size() + 1));
      error = static_cast<DWORD>(status);
    }
  }
  RegCloseKey(key);
  // With "*" every account already holds the right, so no membership is added.
  if (error != 0 || holder == "*") return error;
  error = add_local_group_member(holder, name);
  // An existing membership counts as success, so granting the same right twice is harmless.
  return error == ERROR_MEMBER_IN_ALIAS ? 0 : error;
}

void set_account_tool_observer(std::function<void(const std::vector<std::string>&)> observer) {
  // Waits for an observer call in progress, so once this returns the previous observer is no
  // longer running.
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace platform
