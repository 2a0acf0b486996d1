/*
 * Creates, removes and checks local accounts over the platform account layer and gives C callers
 * plain int results. The exported functions run their bodies inside guardedExport and turn null
 * strings into empty ones, while the class methods hold the steps a service account needs.
 * CreateTarnexServiceAccount chains those steps: add the account, grant its logon rights, write
 * its hidden value, stopping at the first nonzero result. g_DLLErrors is shared by the exports,
 * and each of them except AddUserAccount clears it first. Results differ in sense: adding,
 * removing and password calls give 0 for success, but VaultServiceUserExists and IsValidUser give
 * 1 for yes.
 */
#include "installer/user_management.h"

#include <string>
#include <vector>

#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/export_frame.h"
#include "installer/loggable.h"
#include "jobs/process_services.h"
#include "platform/accounts.h"
#include "platform/case_blind.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace Corvell {

const char* const kVaultServiceAccount = "VaultService";
const char* const kHiddenAccountsKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

namespace {

// Names the system maps without a look-up.
struct WellKnownName {
  const char* name;
  const char* sid;
};
// Rows are compared without regard to case, so "NT AUTHORITY\SYSTEM" finds the first one.
const WellKnownName kWellKnownNames[] = {
    {"NT Authority\\SYSTEM", "S-1-5-18"},
    {"NT Authority\\LOCAL SERVICE", "S-1-5-19"},
    {"NT Authority\\NETWORK SERVICE", "S-1-5-20"},
    {"NT Authority\\Authenticated Users", "S-1-5-11"},
    {"Everyone", "S-1-1-0"},
};
// An array, not a pointer, so that sizeof gives its length: 14 bytes with the terminator, hence
// the "- 1" for the 13 characters of the prefix.
const char kNtAuthority[] = "NT Authority\\";

// A code of 0 means there is none to report and picks the shorter message. The caller passes its
// own __LINE__, because one written here would always name this helper.
void logFailure(const char* context, const char* function, int line, int code = 0) {
  if (code != 0) {
    logger().printMessage("context: %s, function: %s, file: %s, line: %d, return: %d", context, function, __FILE__, line,
                          code);
  } else {
    logger().printMessage("context: %s, function: %s, file: %s, line: %d", context, function, __FILE__, line);
  }
}

// Building a std::string from a null pointer is undefined, so the exports pass their string
// arguments through here first.
std::string text(const char* value) { return value ? value : ""; }

// `size` goes in as the buffer's capacity and comes back as the name's length without the
// terminator. A failed call gives an empty string.
std::string computerName() {
  char computer[MAX_PATH + 1];
  DWORD size = sizeof computer;
  return GetComputerNameA(computer, &size) ? std::string(computer, size) : std::string();
}

}  // namespace

int UserManagement::AddUserAccount(const std::string& name, const std::string& /*description*/,
                                   const std::string& fullName, const std::string& password) {
  platform::LocalUser user{name, password, fullName};
  // Stopping here keeps an account that already existed from being put in the administrators
  // group.
  if (DWORD error = platform::add_local_user(user)) {
    logger().printLog("Failed to add user account");
    return static_cast<int>(error);
  }
  // The group's name varies between systems, so it is looked up from its fixed SID.
  std::string administrators;
  if (platform::builtin_group_name(platform::kAdministratorsSid, administrators) != 0) {
    logger().printLog("Failed to resolve localized 'Administrators' group name");
    return 0;
  }
  if (DWORD error = platform::add_local_group_member(administrators, name)) {
    logger().printLog("Failed to join a user account to administrators group");
    return static_cast<int>(error);
  }
  return 0;
}

// Names under "NT Authority\" are settled from the table alone, "Everyone" is answered directly,
// and the rest go to the account layer.
std::string UserManagement::LookupSid(const std::string& account) {
  if (account.size() >= sizeof kNtAuthority - 1 &&
      platform::equal_nocase(account.substr(0, sizeof kNtAuthority - 1), kNtAuthority)) {
    for (const WellKnownName& known : kWellKnownNames) {
      if (platform::equal_nocase(account, known.name)) return known.sid;
    }
    // An unlisted name under the prefix, such as "NT Authority\Nobody", ends here and never
    // reaches the account look-up.
    logFailure("Failed to get principal SID", "LookupAccountName", __LINE__, ERROR_NONE_MAPPED);
    return std::string();
  }
  if (platform::equal_nocase(account, "Everyone")) return "S-1-1-0";
  std::string sid;
  if (DWORD error = platform::account_sid(account, sid)) {
    logFailure("Failed to get principal SID", "LookupAccountName", __LINE__, static_cast<int>(error));
    return std::string();
  }
  return sid;
}

int UserManagement::GrantServiceRights(const std::string& qualifiedName) {
  // The SID serves only to prove that the name resolves; the rights are granted by name.
  if (LookupSid(qualifiedName).empty()) {
    logger().printLog("Failed to get principal SID");
    return static_cast<int>(ERROR_NONE_MAPPED);
  }
  // The first failure ends the loop, and a right granted before it stays granted.
  for (const char* right : {"SeServiceLogonRight", "SeBatchLogonRight"}) {
    if (DWORD error = platform::grant_account_right(qualifiedName, right)) {
      logger().printMessage("Failed to set privilege on account [%s]", right);
      return static_cast<int>(error);
    }
  }
  return 0;
}

// The value is named after the account itself, and Winlogon leaves an account whose value is 0 off
// the logon screen. Failures go to g_DLLErrors, not to the log.
int UserManagement::HideAccountAtLogon(const std::string& account) {
  HKEY key = nullptr;
  // The registry calls give their error in their result, not as the last error.
  const LONG opened =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHiddenAccountsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) {
    g_DLLErrors.append("Failed to open the registry key in HideAccountAtLogon");
    return static_cast<int>(opened);
  }
  const DWORD hidden = 0;
  const LONG status = RegSetValueExA(key, account.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&hidden),
                                     sizeof hidden);
  // Closed before the status is tested, so both outcomes release the key.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    g_DLLErrors.append("Failed to set the registry value in HideAccountAtLogon");
    return static_cast<int>(status);
  }
  return 0;
}

}  // namespace Corvell

using Corvell::UserManagement;

extern "C" {

int AddUserAccount(const char* name, const char* description, const char* fullName, const char* password) {
  return Corvell::guardedExport("AddUserAccount", [&] {
    return UserManagement::AddUserAccount(Corvell::text(name), Corvell::text(description), Corvell::text(fullName),
                                          Corvell::text(password));
  });
}

int RemoveUserAccount(const char* name) {
  Corvell::g_DLLErrors.clear();
  return Corvell::guardedExport("RemoveUserAccount",
                          [&] { return static_cast<int>(platform::delete_local_user(Corvell::text(name))); });
}

int CreateTarnexServiceAccount(const char* user, const char* description, const char* fullName,
                               const char* password) {
  Corvell::g_DLLErrors.clear();
  return Corvell::guardedExport("CreateTarnexServiceAccount", [&] {
    const std::string name = Corvell::text(user);
    std::string qualified = name;
    // A bare "svc" on machine HOST becomes "HOST\svc" for the rights step; "HOST\svc" and
    // "svc@HOST" already name their domain and stay as given.
    if (name.find('\\') == std::string::npos && name.find('@') == std::string::npos) {
      const std::string computer = Corvell::computerName();
      // This comes before the account is added, so a failure here changes nothing.
      if (computer.empty()) return -1;
      qualified = computer + "\\" + name;
    }
    if (int error = UserManagement::AddUserAccount(name, Corvell::text(description), Corvell::text(fullName),
                                                   Corvell::text(password))) {
      return error;
    }
    // Must follow the add: GrantServiceRights refuses a name that has no SID yet.
    if (int error = UserManagement::GrantServiceRights(qualified)) return error;
    std::string local;
    // The hidden value needs the bare local name, so "HOST\svc" is reduced to "svc"; if that
    // fails, the name is used as given.
    if (platform::local_account_name(name, local) != 0) local = name;
    return UserManagement::HideAccountAtLogon(local);
  });
}

int VaultServiceUserExists() {
  Corvell::g_DLLErrors.clear();
  return Corvell::guardedExport("VaultServiceUserExists", [] {
    const DWORD error = platform::find_local_user(Corvell::kVaultServiceAccount);
    // Three answers: 1 when found, 0 only when the layer says there is no such user, and -1 for
    // other errors, so a failed look-up is not taken for absence.
    return error == 0 ? 1 : error == NERR_UserNotFound ? 0 : -1;
  });
}

int ChangeVaultServicePassword(const char* password) {
  Corvell::g_DLLErrors.clear();
  return Corvell::guardedExport("ChangeVaultServicePassword", [&] {
    return static_cast<int>(platform::set_local_user_password(Corvell::kVaultServiceAccount, Corvell::text(password)));
  });
}

int VerifyAccountPassword(const char* account, const char* password) {
  Corvell::g_DLLErrors.clear();
  return Corvell::guardedExport("VerifyAccountPassword", [&] {
    std::string local;
    // An account that does not resolve to a local name gives -1, the same answer as a wrong
    // password.
    if (platform::local_account_name(Corvell::text(account), local) != 0) return -1;
    const std::string computer = Corvell::computerName();
    return sys_authorize_sspi(computer.c_str(), local.c_str(), password ? password : "") ? 0 : -1;
  });
}

// Answers 1 only for a member of the Administrators group who also holds SeServiceLogonRight. An
// empty name or a failed group look-up counts as 0.
int IsValidUser(const char* user) {
  Corvell::g_DLLErrors.clear();
  return Corvell::guardedExport("IsValidUser", [&] {
    const std::string name = Corvell::text(user);
    if (name.empty()) return 0;
    std::vector<std::string> groups;
    if (platform::local_groups_of(name, groups) != 0) return 0;
    for (const std::string& group : groups) {
      // Groups are matched by SID, so the Administrators group may have any name. The first match
      // decides the result.
      if (platform::group_sid(group) != platform::kAdministratorsSid) continue;
      std::string local;
      platform::local_account_name(name, local);
      return sys_check_single_user_priv(local.c_str(), "SeServiceLogonRight", nullptr) ? 1 : 0;
    }
    return 0;
  });
}

}  // extern "C"
