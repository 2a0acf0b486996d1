#pragma once
// The call table's rows for the objects of a vault's account tree:
// customers and their locations, accounts and their users, computers and
// their tasks, billing codes, vaults, and objects of any kind.

#include <cstdint>
#include <list>
#include <string>
#include <tuple>

#include "vault_protocol/account_records.h"
#include "vault_protocol/billing_records.h"
#include "vault_protocol/computer_records.h"
#include "vault_protocol/customer_records.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/vault_records.h"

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

// The billing lists' order: the count, the status, then the records.
template <class Record>
struct CountStatusPage {
  std::list<Record>* list = nullptr;
  std::int32_t status = -1;
};
template <class Record>
void decode(RPCXDR::XDRReader& reader, CountStatusPage<Record>& page) {
  page.list->clear();
  std::uint32_t count = 0;
  RPCXDR::decode(reader, count);
  RPCXDR::decode(reader, page.status);
  RPCXDR::checkCount(reader, count, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    Record record{};
    RPCXDR::decode(reader, record);
    page.list->push_back(std::move(record));
  }
}

// A record decoded into the caller's, then the status.
template <class Record>
struct IntoThenStatus {
  Record* record = nullptr;
  std::int32_t status = -1;
};
template <class Record>
void decode(RPCXDR::XDRReader& reader, IntoThenStatus<Record>& result) {
  RPCXDR::decode(reader, *result.record);
  RPCXDR::decode(reader, result.status);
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

// Type, id, the enable word, the flag, then what to change from protocol
// 5703 on.
struct EnableObjectArgument {
  CopyObjectType type{};
  std::uint32_t id = 0;
  std::uint32_t enable = 0;
  std::int32_t flag = 0;
  DIVAEnableObjectType kind{};
};
// The two states (the second from protocol 5703 on), then the status.
struct ObjectStateReply {
  ObjectDisabilityState state;
  std::int32_t status = -1;
};

}  // namespace DIVAClient

namespace RPCXDR {

template <>
struct XdrFields<DIVAClient::EnableObjectArgument> {
  static const auto& fields() {
    using R = DIVAClient::EnableObjectArgument;
    static const auto table = std::make_tuple(field(&R::type), field(&R::id), field(&R::enable), field(&R::flag),
                                              field(&R::kind, 5703));
    return table;
  }
};
template <>
struct XdrFields<DIVAClient::ObjectStateReply> {
  static const auto& fields() {
    using R = DIVAClient::ObjectStateReply;
    static const auto table = std::make_tuple(field(&R::state), field(&R::status));
    return table;
  }
};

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


// ---- Computers and tasks ----
// Records come before the status in these replies.
// The vault's own text naming the task, sent as it stands.
using CreateTaskCall = CallRow<DIVA_CREATETASK, OneString, StatusResult>;
using DeleteTaskCall = CallRow<DIVA_DELETETASK, OneString, StatusResult>;
// First-batch flag, location id.
using LocationComputerListCall = CallRow<DIVA_COMPUTERLIST, TwoWords, ListPage<DIVALocationComputer>>;
// The record, then the action.
using ChangeLocationComputerCall =
    CallRow<DIVA_CHANGECOMPUTER, std::tuple<DIVALocationComputer, std::uint32_t>, StatusResult>;
// First-batch flag, computer id.
using ComputerTaskListCall = CallRow<DIVA_TASKLIST, TwoWords, ListPage<DIVAComputerTask>>;
using ChangeComputerTaskCall = CallRow<DIVA_CHANGETASK, std::tuple<DIVAComputerTask, std::uint32_t>, StatusResult>;
// First-batch flag, account id.
using AccountComputerListCall = CallRow<DIVA_ACCOUNT_COMPUTERLIST, TwoWords, ListPage<DIVALocationComputer>>;
using ChangeAccountComputerCall =
    CallRow<DIVA_CHANGE_ACCOUNT_COMPUTER, std::tuple<DIVALocationComputer, std::uint32_t>, StatusResult>;
using GetTaskByIdCall = CallRow<DIVA_GETTASKBYID, OneWord, RecordThenStatus<DIVAComputerTask>>;
using GetComputerByIdCall = CallRow<DIVA_GETCOMPBYID, OneWord, RecordThenStatus<DIVALocationComputer>>;
// Into the caller's list.
using EnumComputerAgentTypesCall =
    CallRow<DIVA_ENUM_COMP_AGENT_TYPES, NoArgument, IntoThenStatus<DIVAAgentTypeList>>;
using WriteTaskActivityCall = CallRow<DIVA_WRITE_TASK_ACTIVITY, DIVAWriteTaskActivityParam, StatusResult>;
// Names the task the connection's later safeset calls refer to.
using SetTaskIdCall = CallRow<DIVA_SET_TASK_ID, OneWord, StatusResult>;
using GetTaskByGuidCall = CallRow<DIVA_GETTASKBYGUID, OneString, RecordThenStatus<DIVAComputerTask>>;
// Procedure 253 has no name of its own.
constexpr std::uint32_t kGetComputerByGuidProcedure = 253;
using GetComputerByGuidCall = CallRow<kGetComputerByGuidProcedure, OneString, RecordThenStatus<DIVALocationComputer>>;

// ---- Billing codes ----
using DeleteBillingCodeCall = CallRow<DIVA_DELETE_BILLING_CODE, OneWord, StatusResult>;
// The code, then the customer id; the billing id, then the status.
using CreateBillingCodeCall =
    CallRow<DIVA_CREATE_BILLING_CODE, std::tuple<std::string, std::uint32_t>, RecordThenStatus<std::uint32_t>>;
// First-batch flag, customer id.
using GetBillingByCustomerCall = CallRow<DIVA_GET_BILLING_BY_CUSTOMER, TwoWords, CountStatusPage<DIVABillingItem>>;
// First-batch flag, billing id.
using GetBillingLocationsCall = CallRow<DIVA_GET_BILLING_LOCATIONS, TwoWords, CountStatusPage<DIVACustomerLocation>>;
// The id, then the code.
using UpdateBillingCodeCall = CallRow<DIVA_UPDATE_BILLING_CODE, WordAndString, StatusResult>;
// Customer id, code, status.
using GetBillingCodeCall =
    CallRow<DIVA_GET_BILLING_CODE, OneWord, std::tuple<std::uint32_t, std::string, std::int32_t>>;
// First-batch flag.
using GetUnassociatedBillingCodesCall =
    CallRow<DIVA_GET_UNASSOCIATED_CODES, OneWord, CountStatusPage<DIVABillingItem>>;
using GetBillingByCodeCall = CallRow<DIVA_GET_BILLING_BY_CODE, OneString, RecordThenStatus<std::uint32_t>>;


// ---- Vaults and objects of any kind ----
// First-batch flag.
using VaultListCall = CallRow<DIVA_VAULTLIST, OneWord, ListPage<DIVAVault>>;
// The record, then the action.
using ChangeVaultCall = CallRow<DIVA_CHANGEVAULT, std::tuple<DIVAVault, std::uint32_t>, StatusResult>;
using EnableObjectCall = CallRow<DIVA_ENABLE_OBJECT, EnableObjectArgument, StatusResult>;
// Type, id, flag.
using GetObjectStateCall =
    CallRow<DIVA_GET_OBJECT_STATE, std::tuple<CopyObjectType, std::uint32_t, std::int32_t>, ObjectStateReply>;
using DeleteObjectCall = CallRow<DIVA_DELETE_OBJECT, std::tuple<CopyObjectType, std::uint32_t>, StatusResult>;
// The caller's map goes out and comes back in its place.
using GetObjectStatesCall = CallRow<DIVA_GET_OBJECT_STATES, ObjectStateMap, IntoThenStatus<ObjectStateMap>>;

}  // namespace DIVAClient
}  // namespace DIVA
