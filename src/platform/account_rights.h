#pragma once
// Account rights of the local security policy ("SeServiceLogonRight" ...),
// kept as a table in the registry store: each string value of
// HKEY_LOCAL_MACHINE\SECURITY\Policy\AccountRights names a right, and its
// data the Unix group whose members hold it, or "*" for every account.

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

extern const char* const kAccountRightsKey;

// The rights held by the local account `account` (a member of the right's
// group, its primary group included), or with `account` empty those held by
// every account ("*"). False with the last error ERROR_NONE_MAPPED for an
// unknown account; a missing table holds no rights.
bool account_rights(const std::string& account, std::vector<std::string>& rights);

}  // namespace platform
