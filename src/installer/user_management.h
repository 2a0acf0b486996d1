#pragma once
// UserManagement: the vault's service account and the accounts the
// administrator names, over the local account layer (platform/accounts.h).
// Results are Windows network-management or system error codes.

#include <string>

namespace Corvell {

extern const char* const kVaultServiceAccount;  // "VaultService"
extern const char* const kHiddenAccountsKey;    // ...\Winlogon\SpecialAccounts\UserList

class UserManagement {
 public:
  // Adds the local account and puts it in the Administrators group. A
  // group that cannot be resolved is logged and the account left outside
  // it (0); `description` has no place in a Unix account and is not kept.
  static int AddUserAccount(const std::string& name, const std::string& description, const std::string& fullName,
                            const std::string& password);
  // Grants the service and batch logon rights to `qualifiedName`; the error
  // of the first failing step, after logging it.
  static int GrantServiceRights(const std::string& qualifiedName);
  // Sets the account's value in the hidden-accounts key to 0.
  static int HideAccountAtLogon(const std::string& account);
  // The security identifier of an account name, or empty after logging why.
  static std::string LookupSid(const std::string& account);
};

}  // namespace Corvell
