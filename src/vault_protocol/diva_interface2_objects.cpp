// DIVAInterface2's operations on a vault's account tree.

#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_object_calls.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

bool DIVAInterface2::sendsWholeLists() const {
  return version_.major > 5 || (version_.major == 5 && version_.minor >= 5);
}

template <class Row, class Record>
long DIVAInterface2::listPage(unsigned firstBatch, unsigned parentId, std::list<Record>* list) {
  if (firstBatch == 0 && sendsWholeLists()) {
    list->clear();
    return 0;
  }
  typename Row::Result page{list};
  invoke<Row>(*client_, {firstBatch, parentId}, page);
  return page.status;
}

namespace {

// Old vaults take the archive area as a logical name, which ends in a colon.
void endWithColon(std::string& path) {
  if (!path.empty() && path.back() != ':') path += ':';
}

// Procedures 69 and 70 answer two ids and the status: the ids are kept
// only on a positive status.
template <class Reply, class First, class Second>
long keepIdsOnSuccess(const Reply& reply, First& first, Second& second) {
  const std::int32_t status = std::get<2>(reply);
  if (status > 0) {
    first.id = std::get<0>(reply);
    second.id = std::get<1>(reply);
  }
  return status;
}

}  // namespace

// ---- Customers and locations ----

long DIVAInterface2::CustomerList(unsigned firstBatch, std::list<DIVACustomer>* customers) {
  if (firstBatch == 0 && sendsWholeLists()) {
    customers->clear();
    return 0;
  }
  CustomerListCall::Result page{customers};
  invoke<CustomerListCall>(*client_, {firstBatch}, page);
  return page.status;
}

long DIVAInterface2::ChangeCustomer(DIVACustomer* customer, unsigned action) {
  return invoke<ChangeCustomerCall>(*client_, {action, *customer}).status;
}

long DIVAInterface2::CustomerLocationList(unsigned firstBatch, unsigned customerId,
                                          std::list<DIVACustomerLocation>* locations) {
  return listPage<CustomerLocationListCall>(firstBatch, customerId, locations);
}

void DIVAInterface2::CustomerLocationListAsync(unsigned firstBatch, unsigned customerId, HWND window,
                                               unsigned message) {
  invokeAsync<CustomerLocationListCall>(*client_, {firstBatch, customerId}, window, message);
}

long DIVAInterface2::CustomerLocationListReceive(std::list<DIVACustomerLocation>& locations) {
  CustomerLocationListCall::Result page{&locations};
  client_->receiveAsync(page);
  return page.status;
}

long DIVAInterface2::ChangeCustomerLocation(DIVACustomerLocation* location, unsigned action) {
  const auto reply = invoke<ChangeCustomerLocationCall>(*client_, {*location, action});
  location->id = reply.locationId;
  return reply.status;
}

long DIVAInterface2::LocationExists(std::string name) {
  return invoke<LocationExistsCall>(*client_, {std::move(name)}).status;
}

long DIVAInterface2::CreateCustomerAndLocation(DIVACustomer* customer, DIVACustomerLocation* location,
                                               CustomerLocationCreationMode mode) {
  return keepIdsOnSuccess(
      invoke<CreateCustomerAndLocationCall>(*client_, {*customer, *location, static_cast<std::uint32_t>(mode)}),
      *customer, *location);
}

long DIVAInterface2::GetCustomerById(unsigned id, DataObjects::CustomerDataObject& customer) {
  const auto reply = invoke<GetCustomerByIdCall>(*client_, {id});
  toDataObject(reply.record, customer);
  return reply.status;
}

long DIVAInterface2::GetCustomerByShortName(std::string shortName, DIVACustomer& customer) {
  auto reply = invoke<GetCustomerByShortNameCall>(*client_, {std::move(shortName)});
  customer = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::GetCustomerLocationById(unsigned id, DataObjects::LocationDataObject& location) {
  const auto reply = invoke<GetCustomerLocationByIdCall>(*client_, {id});
  toDataObject(reply.record, location);
  return reply.status;
}

// ---- Accounts and users ----

long DIVAInterface2::AccountUserList(unsigned firstBatch, unsigned accountId, std::list<DIVAAccountUser>* users) {
  return listPage<AccountUserListCall>(firstBatch, accountId, users);
}

void DIVAInterface2::AccountUserListAsync(unsigned firstBatch, unsigned accountId, HWND window, unsigned message) {
  invokeAsync<AccountUserListCall>(*client_, {firstBatch, accountId}, window, message);
}

long DIVAInterface2::AccountUserListReceive(std::list<DIVAAccountUser>& users) {
  AccountUserListCall::Result page{&users};
  client_->receiveAsync(page);
  return page.status;
}

long DIVAInterface2::ChangeAccountUser(DIVAAccountUser* user, unsigned action) {
  return invoke<ChangeAccountUserCall>(*client_, {*user, action}).status;
}

long DIVAInterface2::VaultAccountList(unsigned firstBatch, unsigned vaultId, std::list<DIVAAccount>* accounts) {
  return listPage<VaultAccountListCall>(firstBatch, vaultId, accounts);
}

long DIVAInterface2::ChangeVaultAccount(DIVAAccount* account, unsigned action) {
  return invoke<ChangeVaultAccountCall>(*client_, {*account, action}).status;
}

long DIVAInterface2::CustomerLocationAccountList(unsigned firstBatch, unsigned locationId,
                                                 std::list<DIVAAccount>* accounts) {
  return listPage<CustomerLocationAccountListCall>(firstBatch, locationId, accounts);
}

long DIVAInterface2::ChangeCustomerAccount(DIVAAccount* account, unsigned action) {
  return invoke<ChangeCustomerAccountCall>(*client_, {*account, action}).status;
}

long DIVAInterface2::CreateAccountAndUser(unsigned vaultId, unsigned locationId, DIVAAccount* account,
                                          DIVAAccountUser* user) {
  CreateAccountAndUserCall::Argument argument{vaultId, locationId, *account, *user};
  if (!sendsWholeLists()) {  // below 5.5.0
    endWithColon(std::get<2>(argument).archivePath);
    endWithColon(std::get<3>(argument).archivePath);
  }
  return keepIdsOnSuccess(invoke<CreateAccountAndUserCall>(*client_, argument), *account, *user);
}

long DIVAInterface2::GetAccountById(unsigned id, DataObjects::VaultAccountDataObject& account) {
  const auto reply = invoke<GetAccountByIdCall>(*client_, {id});
  toDataObject(reply.record, account);
  return reply.status;
}

long DIVAInterface2::GetDivaAccountById(unsigned id, DIVAAccount& account) {
  auto reply = invoke<GetAccountByIdCall>(*client_, {id});
  account = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::GetUserById(unsigned id, DataObjects::UserDataObject& user) {
  const auto reply = invoke<GetUserByIdCall>(*client_, {id});
  toDataObject(reply.record, user);
  return reply.status;
}

long DIVAInterface2::ChangePassword(DIVAPassword& password) {
  return invoke<ChangePasswordCall>(*client_, {password.password}).status;
}

long DIVAInterface2::getAccountByName(std::string accountName, DIVAAccount& account) {
  auto reply = invoke<GetAccountByNameCall>(*client_, {std::move(accountName)});
  account = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::getAccountUserByName(std::string accountName, std::string userName, DIVAAccountUser& user) {
  auto reply = invoke<GetAccountUserByNameCall>(*client_, {std::move(accountName), std::move(userName)});
  user = std::move(reply.record);
  return reply.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
