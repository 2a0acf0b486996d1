#pragma once
// What the manager finds on a vault before it creates something: customers
// by short name or name, accounts by name, an account's user. Newer vaults
// answer directly; older ones are walked list by list.

#include <cstdint>
#include <string>

#include "vault_protocol/account_records.h"
#include "vault_protocol/connect_records.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

// 6.2.2 or newer, but not 6.3.0, which is read like an older vault.
bool directLookupVault(const DIVA::DIVAVersion& version);

// The id of the customer with that short name (or, on a walk, that name),
// both compared exactly; 0 for none.
std::uint32_t customerCheck(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& shortName,
                            const std::string& name);
// Whether the account (name ignoring case) has that user (likewise); the
// user's record into `user` when given.
bool accountAndUserCheck(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& accountName,
                         const std::string& userName, DIVA::DIVAAccountUser* user = nullptr);
// The account of that name (ignoring case) into `account`.
bool accountLookup(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& accountName,
                   DIVA::DIVAAccount& account);

}  // namespace Tolvern
