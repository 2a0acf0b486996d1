#pragma once
// The call table's rows for the objects of a vault's account tree:
// customers and their locations, accounts and their users.

#include <cstdint>
#include <list>
#include <string>
#include <tuple>

#include "vault_protocol/account_records.h"
#include "vault_protocol/customer_records.h"
#include "vault_protocol/diva_calls.h"

namespace DIVA {
namespace DIVAClient {

// A page of a list, then the status. Decoded into the caller's list, which
// is emptied first: after a short reply it holds the records decoded so far.
template <class Record>
struct ListPage {
  std::list<Record>* list = nullptr;
  std::int32_t status = -1;
};
template <class Record>
void decode(RPCXDR::XDRReader& reader, ListPage<Record>& page) {
  page.list->clear();
  RPCXDR::decode(reader, *page.list);
  RPCXDR::decode(reader, page.status);
}

// The location's id from protocol 5000 on (0 below), then the status.
struct LocationIdThenStatus {
  std::uint32_t locationId = 0;
  std::int32_t status = -1;
};
// The two records, then the mode from protocol 5500 on.
struct CustomerAndLocationArgument {
  DIVACustomer customer;
  DIVACustomerLocation location;
  std::uint32_t mode = 0;
};

}  // namespace DIVAClient

namespace RPCXDR {

template <>
struct XdrFields<DIVAClient::LocationIdThenStatus> {
  static const auto& fields() {
    using R = DIVAClient::LocationIdThenStatus;
    static const auto table = std::make_tuple(field(&R::locationId, 5000), field(&R::status));
    return table;
  }
};
template <>
struct XdrFields<DIVAClient::CustomerAndLocationArgument> {
  static const auto& fields() {
    using R = DIVAClient::CustomerAndLocationArgument;
    static const auto table = std::make_tuple(field(&R::customer), field(&R::location), field(&R::mode, 5500));
    return table;
  }
};

}  // namespace RPCXDR

namespace DIVAClient {

// ---- Customers and locations ----
// First-batch flag.
using CustomerListCall = CallRow<DIVA_CUSTOMERLIST, OneWord, ListPage<DIVACustomer>>;
// The action before the record, for this procedure only.
using ChangeCustomerCall = CallRow<DIVA_CHANGECUSTOMER, std::tuple<std::uint32_t, DIVACustomer>, StatusResult>;
// First-batch flag, customer id.
using CustomerLocationListCall = CallRow<DIVA_LOCATIONLIST, TwoWords, ListPage<DIVACustomerLocation>>;
// The record, then the action.
using ChangeCustomerLocationCall =
    CallRow<DIVA_CHANGELOCATION, std::tuple<DIVACustomerLocation, std::uint32_t>, LocationIdThenStatus>;
using LocationExistsCall = CallRow<DIVA_LOCATIONEXISTS, OneString, StatusResult>;
// Customer id, location id, status.
using CreateCustomerAndLocationCall = CallRow<DIVA_CREATE_CUSTOMER_AND_LOCATION, CustomerAndLocationArgument,
                                              std::tuple<std::uint32_t, std::uint32_t, std::int32_t>>;
using GetCustomerByIdCall = CallRow<DIVA_GET_CUSTOMER_BY_ID, OneWord, StatusThenRecord<DIVACustomer>>;
using GetCustomerByShortNameCall = CallRow<DIVA_GET_CUSTOMER_BY_SHORT_NAME, OneString, StatusThenRecord<DIVACustomer>>;
using GetCustomerLocationByIdCall =
    CallRow<DIVA_GET_CUSTOMERLOCATION_BY_ID, OneWord, StatusThenRecord<DIVACustomerLocation>>;


// ---- Accounts and users ----
// First-batch flag, parent id.
using AccountUserListCall = CallRow<DIVA_USERLIST, TwoWords, ListPage<DIVAAccountUser>>;
// The record, then the action; no id comes back.
using ChangeAccountUserCall = CallRow<DIVA_CHANGEUSER, std::tuple<DIVAAccountUser, std::uint32_t>, StatusResult>;
using VaultAccountListCall = CallRow<DIVA_VAULT_ACCOUNTLIST, TwoWords, ListPage<DIVAAccount>>;
using ChangeVaultAccountCall = CallRow<DIVA_CHANGE_VAULT_ACCOUNT, std::tuple<DIVAAccount, std::uint32_t>, StatusResult>;
using CustomerLocationAccountListCall = CallRow<DIVA_CUSTOMERLOCATION_ACCOUNTLIST, TwoWords, ListPage<DIVAAccount>>;
using ChangeCustomerAccountCall =
    CallRow<DIVA_CHANGE_CUSTOMER_ACCOUNT, std::tuple<DIVAAccount, std::uint32_t>, StatusResult>;
// Vault id, location id, the two records; account id, user id, status.
using CreateAccountAndUserCall =
    CallRow<DIVA_CREATE_ACCOUNT_AND_USER, std::tuple<std::uint32_t, std::uint32_t, DIVAAccount, DIVAAccountUser>,
            std::tuple<std::uint32_t, std::uint32_t, std::int32_t>>;
using GetAccountByIdCall = CallRow<DIVA_GET_ACCOUNT_BY_ID, OneWord, StatusThenRecord<DIVAAccount>>;
using GetUserByIdCall = CallRow<DIVA_GET_USER_BY_ID, OneWord, StatusThenRecord<DIVAAccountUser>>;
// The password text alone.
using ChangePasswordCall = CallRow<DIVA_CHANGE_PASSWORD, OneString, StatusResult>;
using GetAccountByNameCall = CallRow<DIVA_GET_ACCOUNT_BY_NAME, OneString, StatusThenRecord<DIVAAccount>>;
// Account name, user name.
using GetAccountUserByNameCall =
    CallRow<DIVA_GET_ACCOUNTUSER_BY_NAME, TwoStrings, StatusThenRecord<DIVAAccountUser>>;

}  // namespace DIVAClient
}  // namespace DIVA
