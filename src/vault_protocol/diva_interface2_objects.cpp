// DIVAInterface2's operations on a vault's account tree.

#include "vault_protocol/diva_interface2.h"

#include "foundation/checked_cast.h"
#include "vault_protocol/diva_object_calls.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

// Turns operations on customers, locations, accounts, users, computers, tasks and vaults into
// remote calls over client_ and returns the vault's status as a long. The row type named in each
// call picks the procedure: listPage fetches one batch of a list, invoke makes a single call, and
// an Async start is matched by a Receive with the same row. Single-record getters fill the
// caller's object whatever the status is, so check the status before using the record. This
// version test lets 5.5, 5.10 and 6.0 pass but not 5.4, and decides the path form
// CreateAccountAndUser sends.
bool DIVAInterface2::sendsWholeLists() const {
  return version_.major > 5 || (version_.major == 5 && version_.minor >= 5);
}

namespace {

// Vaults before this protocol know only the old pool format.
constexpr std::uint32_t kPoolVersionFrom = 5200;

// Old vaults take the archive area as a logical name, which ends in a colon.
void endWithColon(std::string& path) {
  // The empty check must come first, because back() on an empty string is undefined; an empty path
  // stays empty. "AREA" becomes "AREA:", while "AREA:" is left alone, so a second pass adds
  // nothing.
  if (!path.empty() && path.back() != ':') path += ':';
}

// Procedures 69 and 70 answer two ids and the status: the ids are kept
// only on a positive status.
template <class Reply, class First, class Second>
long keepIdsOnSuccess(const Reply& reply, First& first, Second& second) {
  // The reply is read by position: element 0 goes to first, element 1 to second, and element 2 is
  // the status. Callers must therefore pass their records in the order in which the vault answers
  // the ids, or the ids end up crossed.
  const std::int32_t status = std::get<2>(reply);
  // Zero counts as no success here: with status 0 or -1 both records keep the ids they came in
  // with, and only a status such as 1 replaces them.
  if (status > 0) {
    first.id = std::get<0>(reply);
    second.id = std::get<1>(reply);
  }
  return status;
}

}  // namespace

// ---- Customers and locations ----

long DIVAInterface2::CustomerList(unsigned firstBatch, std::list<DIVACustomer>* customers) {
  return listPage<CustomerListCall>({firstBatch}, customers);
}

// The action goes before the record in this argument, whereas the other Change operations put the
// record first. Arguments are positional, so the order has to follow the row type.
long DIVAInterface2::ChangeCustomer(DIVACustomer* customer, unsigned action) {
  return invoke<ChangeCustomerCall>(*client_, {action, *customer}).status;
}

long DIVAInterface2::CustomerLocationList(unsigned firstBatch, unsigned customerId,
                                          std::list<DIVACustomerLocation>* locations) {
  return listPage<CustomerLocationListCall>({firstBatch, customerId}, locations);
}

// Starts the same request as CustomerLocationList without returning a status; window and message
// are handed on to invokeAsync. The result is picked up with CustomerLocationListReceive.
void DIVAInterface2::CustomerLocationListAsync(unsigned firstBatch, unsigned customerId, HWND window,
                                               unsigned message) {
  invokeAsync<CustomerLocationListCall>(*client_, {firstBatch, customerId}, window, message);
}

// Takes no batch or customer id, since those were fixed when CustomerLocationListAsync made the
// request. Both must name the same row type, because it determines how the reply is read.
long DIVAInterface2::CustomerLocationListReceive(std::list<DIVACustomerLocation>& locations) {
  return receivePage<CustomerLocationListCall>(locations);
}

long DIVAInterface2::ChangeCustomerLocation(DIVACustomerLocation* location, unsigned action) {
  const auto reply = invoke<ChangeCustomerLocationCall>(*client_, {*location, action});
  // The id is taken over without looking at the status, unlike in keepIdsOnSuccess. A caller that
  // needs its old id after a failed change has to save it before the call.
  location->id = reply.locationId;
  return reply.status;
}

long DIVAInterface2::LocationExists(std::string name) {
  return invoke<LocationExistsCall>(*client_, {std::move(name)}).status;
}

// Customer and location are both read for the argument and then receive their new ids, so neither
// pointer may be null. They are passed to keepIdsOnSuccess in the order customer, location, to
// match the reply.
long DIVAInterface2::CreateCustomerAndLocation(DIVACustomer* customer, DIVACustomerLocation* location,
                                               CustomerLocationCreationMode mode) {
  return keepIdsOnSuccess(
      invoke<CreateCustomerAndLocationCall>(*client_, {*customer, *location, static_cast<std::uint32_t>(mode)}),
      *customer, *location);
}

long DIVAInterface2::GetCustomerById(unsigned id, DataObjects::CustomerDataObject& customer) {
  const auto reply = invoke<GetCustomerByIdCall>(*client_, {id});
  // The reply holds the wire record, while callers of this form want the DataObjects type, so the
  // fields are carried over by toDataObject instead of by assignment.
  toDataObject(reply.record, customer);
  return reply.status;
}

long DIVAInterface2::GetCustomerByShortName(std::string shortName, DIVACustomer& customer) {
  // The reply is deliberately not const here: std::move on a const record would quietly fall back
  // to a copy.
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
  return listPage<AccountUserListCall>({firstBatch, accountId}, users);
}

void DIVAInterface2::AccountUserListAsync(unsigned firstBatch, unsigned accountId, HWND window, unsigned message) {
  invokeAsync<AccountUserListCall>(*client_, {firstBatch, accountId}, window, message);
}

long DIVAInterface2::AccountUserListReceive(std::list<DIVAAccountUser>& users) {
  return receivePage<AccountUserListCall>(users);
}

long DIVAInterface2::ChangeAccountUser(DIVAAccountUser* user, unsigned action) {
  return invoke<ChangeAccountUserCall>(*client_, {*user, action}).status;
}

long DIVAInterface2::VaultAccountList(unsigned firstBatch, unsigned vaultId, std::list<DIVAAccount>* accounts) {
  return listPage<VaultAccountListCall>({firstBatch, vaultId}, accounts);
}

long DIVAInterface2::ChangeVaultAccount(DIVAAccount* account, unsigned action) {
  return invoke<ChangeVaultAccountCall>(*client_, {*account, action}).status;
}

long DIVAInterface2::CustomerLocationAccountList(unsigned firstBatch, unsigned locationId,
                                                 std::list<DIVAAccount>* accounts) {
  return listPage<CustomerLocationAccountListCall>({firstBatch, locationId}, accounts);
}

long DIVAInterface2::ChangeCustomerAccount(DIVAAccount* account, unsigned action) {
  return invoke<ChangeCustomerAccountCall>(*client_, {*account, action}).status;
}

long DIVAInterface2::CreateAccountAndUser(unsigned vaultId, unsigned locationId, DIVAAccount* account,
                                          DIVAAccountUser* user) {
  // The argument is built first so that the paths inside it can be adjusted before sending. Its
  // positions matter below: element 2 is the account and element 3 the user.
  CreateAccountAndUserCall::Argument argument{vaultId, locationId, *account, *user};
  // Account and user each carry an archive path, so both need the old form. A 5.4 vault gets
  // "AREA:" for "AREA", while a 5.5 vault gets the path as the caller wrote it.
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

// Asks the same procedure as GetAccountById but hands the record over as a DIVAAccount, without
// the conversion to a data object.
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

// ---- Computers and tasks ----

long DIVAInterface2::CreateTask(std::string text) { return invoke<CreateTaskCall>(*client_, {std::move(text)}).status; }

long DIVAInterface2::DeleteTask(std::string text) { return invoke<DeleteTaskCall>(*client_, {std::move(text)}).status; }

long DIVAInterface2::LocationComputerList(unsigned firstBatch, unsigned locationId,
                                          std::list<DIVALocationComputer>* computers) {
  return listPage<LocationComputerListCall>({firstBatch, locationId}, computers);
}

void DIVAInterface2::LocationComputerListAsync(unsigned firstBatch, unsigned locationId, HWND window,
                                               unsigned message) {
  invokeAsync<LocationComputerListCall>(*client_, {firstBatch, locationId}, window, message);
}

long DIVAInterface2::LocationComputerListReceive(std::list<DIVALocationComputer>& computers) {
  return receivePage<LocationComputerListCall>(computers);
}

// The computer is only read to build the argument: nothing from the reply is written back to it,
// so the status is the sole result.
long DIVAInterface2::ChangeLocationComputer(DIVALocationComputer* computer, unsigned action) {
  return invoke<ChangeLocationComputerCall>(*client_, {*computer, action}).status;
}

long DIVAInterface2::ComputerTaskList(unsigned firstBatch, unsigned computerId, std::list<DIVAComputerTask>* tasks) {
  return listPage<ComputerTaskListCall>({firstBatch, computerId}, tasks);
}

void DIVAInterface2::ComputerTaskListAsync(unsigned firstBatch, unsigned computerId, HWND window, unsigned message) {
  invokeAsync<ComputerTaskListCall>(*client_, {firstBatch, computerId}, window, message);
}

long DIVAInterface2::ComputerTaskListReceive(std::list<DIVAComputerTask>& tasks) {
  return receivePage<ComputerTaskListCall>(tasks);
}

long DIVAInterface2::ChangeComputerTask(DIVAComputerTask* task, unsigned action) {
  // This tests the peer's protocol number, not the program version in version_ that
  // sendsWholeLists uses. The value is written into the caller's own task, so the task still holds
  // kOldPoolVersion after the call; at protocol 5199 it is replaced, at 5200 it is kept.
  if (client_->peerProtocolVersion() < kPoolVersionFrom) task->poolVersion = DIVAComputerTask::kOldPoolVersion;
  return invoke<ChangeComputerTaskCall>(*client_, {*task, action}).status;
}

long DIVAInterface2::AccountComputerList(unsigned firstBatch, unsigned accountId,
                                         std::list<DIVALocationComputer>* computers) {
  return listPage<AccountComputerListCall>({firstBatch, accountId}, computers);
}

long DIVAInterface2::ChangeAccountComputer(DIVALocationComputer* computer, unsigned action) {
  return invoke<ChangeAccountComputerCall>(*client_, {*computer, action}).status;
}

// Shared by the lookups by id and by GUID, which differ only in row type and argument. The task is
// input as well as output, because its secondStorageArea survives the fetch.
template <class Row>
long DIVAInterface2::fetchTask(const typename Row::Argument& argument, DIVAComputerTask& task) {
  auto reply = invoke<Row>(*client_, argument);
  // The caller's second storage area is moved into the reply before the whole record is assigned
  // over the task. In the opposite order the assignment would already have overwritten it.
  reply.record.secondStorageArea = std::move(task.secondStorageArea);
  task = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::GetTaskById(unsigned id, DataObjects::TaskDataObject& task) {
  const auto reply = invoke<GetTaskByIdCall>(*client_, {id});
  toDataObject(reply.record, task);
  return reply.status;
}

long DIVAInterface2::GetDivaTaskById(unsigned id, DIVAComputerTask& task) { return fetchTask<GetTaskByIdCall>({id}, task); }

long DIVAInterface2::GetComputerById(unsigned id, DataObjects::ComputerDataObject& computer) {
  const auto reply = invoke<GetComputerByIdCall>(*client_, {id});
  toDataObject(reply.record, computer);
  return reply.status;
}

long DIVAInterface2::EnumComputerAgentTypes(DIVAAgentTypeList* types) {
  // The result is built around the caller's pointer and passed to invoke, so there is no separate
  // record to copy out afterwards; only the status is read from it.
  EnumComputerAgentTypesCall::Result result{types};
  invoke<EnumComputerAgentTypesCall>(*client_, {}, result);
  return result.status;
}

long DIVAInterface2::WriteTaskActivity(unsigned taskId, const std::vector<VActivityEntry>& entries) {
  DIVAWriteTaskActivityParam param;
  param.taskId = taskId;
  // The count is always that of the caller's list, even when the entries themselves are left out.
  // A list of exactly kMaxEntries is still copied; with one more, param.entries stays as
  // constructed while entryCount says kMaxEntries + 1.
  param.entryCount = CHECKED_CAST(std::uint32_t, entries.size());
  // The vault's record has no room for more; nothing is copied then.
  if (entries.size() <= DIVAWriteTaskActivityParam::kMaxEntries) param.entries = entries;
  return invoke<WriteTaskActivityCall>(*client_, param).status;
}

long DIVAInterface2::SetTaskID(unsigned taskId) { return invoke<SetTaskIdCall>(*client_, {taskId}).status; }

long DIVAInterface2::GetTaskByGUID(std::string guid, DIVAComputerTask& task) {
  return fetchTask<GetTaskByGuidCall>({std::move(guid)}, task);
}

long DIVAInterface2::GetComputerByGUID(std::string guid, DIVALocationComputer& computer) {
  auto reply = invoke<GetComputerByGuidCall>(*client_, {std::move(guid)});
  computer = std::move(reply.record);
  return reply.status;
}

// ---- Vaults and objects of any kind ----

long DIVAInterface2::VaultList(unsigned firstBatch, std::list<DIVAVault>* vaults) {
  return listPage<VaultListCall>({firstBatch}, vaults);
}

long DIVAInterface2::ChangeVault(DIVAVault* vault, unsigned action) {
  return invoke<ChangeVaultCall>(*client_, {*vault, action}).status;
}

long DIVAInterface2::EnableObject(CopyObjectType type, unsigned id, unsigned enable, int flag,
                                  DIVAEnableObjectType kind) {
  return invoke<EnableObjectCall>(*client_, {type, id, enable, flag, kind}).status;
}

long DIVAInterface2::GetObjectState(CopyObjectType type, unsigned id, int flag, ObjectDisabilityState& state) {
  const auto reply = invoke<GetObjectStateCall>(*client_, {type, id, flag});
  // The state is assigned for failing statuses too, so it means something only together with the
  // returned status.
  state = reply.state;
  return reply.status;
}

long DIVAInterface2::DeleteObject(CopyObjectType type, unsigned id) {
  return invoke<DeleteObjectCall>(*client_, {type, id}).status;
}

// The map works in both directions: it is sent as the argument and is also the target the result
// points to. The caller fills it with what it wants to ask about, and should keep a copy if the
// original content is still needed.
long DIVAInterface2::GetObjectStates(ObjectStateMap& states) {
  GetObjectStatesCall::Result result{&states};
  invoke<GetObjectStatesCall>(*client_, states, result);
  return result.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
