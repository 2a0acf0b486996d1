#pragma once
// Local accounts and groups in the Windows shape, over the shadow tools:
// useradd, userdel, gpasswd, groupadd and chpasswd, run from argument
// vectors (never a shell) with "--" before names; a password only ever
// travels on chpasswd's standard input, never in an argument or a log.
//
// Names: a Windows account name is the Unix name in lower case; "HOST\user",
// ".\user" and "user@HOST" name the local user when HOST is this computer,
// another domain is not mapped (ERROR_NONE_MAPPED). A name that is no Unix
// name fails with NERR_BadUsername before any tool runs.
//
// Security identifiers: a user is S-1-22-1-<uid>, a group S-1-22-2-<gid>,
// but the group standing for the built-in Administrators (S-1-5-32-544).
// That group is named in the registry (kBuiltinGroupsKey, value
// "S-1-5-32-544", default "sudo") and looked up, never created.
//
// Account rights ("SeServiceLogonRight" ...) are held through groups, as the
// rights table (account_rights.h) records them: granting one adds the
// account to the right's group; a right the table does not name yet gets a
// system group of its own name in lower case, recorded in the table.
//
// Every call needs root, as the installer does; without it the tools fail
// with ERROR_ACCESS_DENIED.

#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

extern const char* const kBuiltinGroupsKey;  // HKLM\SECURITY\Policy\BuiltinGroups
extern const char* const kAdministratorsSid;  // "S-1-5-32-544"

// The local Unix name of a Windows account name, or an error
// (NERR_BadUsername, ERROR_NONE_MAPPED for another domain).
DWORD local_account_name(const std::string& account, std::string& name);

struct LocalUser {
  std::string name;
  std::string password;
  std::string full_name;  // the account's comment field (no ":" or line breaks)
};

// A system account without a home or a login shell, then its password.
// NERR_UserExists, NERR_BadUsername, ERROR_INVALID_PARAMETER (a full name
// the comment field cannot hold), ERROR_ACCESS_DENIED. Every call here
// fails with ERROR_NONE_MAPPED for a name of another domain.
DWORD add_local_user(const LocalUser& user);
// NERR_UserNotFound for a missing account.
DWORD delete_local_user(const std::string& account);
DWORD set_local_user_password(const std::string& account, const std::string& password);
// 0 when the user exists, NERR_UserNotFound when not.
DWORD find_local_user(const std::string& account);

// NERR_GroupNotFound, NERR_UserNotFound, ERROR_MEMBER_IN_ALIAS.
DWORD add_local_group_member(const std::string& group, const std::string& account);
// The user's groups, its primary group first, by Unix name.
DWORD local_groups_of(const std::string& account, std::vector<std::string>& groups);

// The identifier of a user or group name (as above); ERROR_NONE_MAPPED.
DWORD account_sid(const std::string& account, std::string& sid);
// The identifier of a Unix group.
std::string group_sid(const std::string& group);
// The local group of a built-in identifier (only S-1-5-32-544);
// ERROR_NONE_MAPPED when it is not named or does not exist.
DWORD builtin_group_name(const std::string& sid, std::string& group);

// Grants the right to a local account through the rights table.
DWORD grant_account_right(const std::string& account, const std::string& right);

// Every argument vector the calls above run is passed here first (tests
// check that no secret reaches one); null to stop.
void set_account_tool_observer(std::function<void(const std::vector<std::string>&)> observer);

}  // namespace platform
