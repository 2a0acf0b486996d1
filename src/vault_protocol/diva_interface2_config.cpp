// DIVAInterface2's operations on a vault's own configuration and state.

#include "vault_protocol/diva_config_calls.h"
#include "vault_protocol/diva_interface2.h"

namespace DIVA {
namespace DIVAInterface {

namespace {

using namespace DIVAClient;

// Vaults before 4.2 know no roles: every user has role 1.
bool knowsRoles(const DIVAVersion& version) { return version.major > 4 || (version.major == 4 && version.minor >= 2); }

// Used as a modulus in ChangeJobPriority, which keeps the priority sent within 0 to 9.
constexpr std::uint32_t kPriorities = 10;
// Leads each SetLogicals request, whatever the flag. It is the same 32-bit value that GetLogicals
// sends when its number is -1.
constexpr std::uint32_t kSetLogicalsWord = 0xFFFFFFFFu;

}  // namespace

long DIVAInterface2::getSystemTime(isotime& time) {
  const auto reply = invoke<GetSystemTimeCall>(*client_);
  // The time is overwritten whatever the status says, so callers should look at the status before
  // using it.
  time = reply.record;
  return reply.status;
}

long DIVAInterface2::GetCurrentUserRole(unsigned* role) {
  // An older vault is answered for locally: the role is set to 1 and 1 is returned, with no
  // request made.
  if (!knowsRoles(version_)) {
    *role = 1;
    return 1;
  }
  const auto reply = invoke<GetCurrentUserRoleCall>(*client_);
  *role = reply.record;
  return reply.status;
}

// Goes through the pointer form and so shares its version test: an older vault gives role 1 here
// too. The status is dropped.
void DIVAInterface2::getCurrentUserRole(unsigned& role) { GetCurrentUserRole(&role); }

unsigned DIVAInterface2::getCurrentUserRole() { return invoke<GetCurrentUserRoleCall>(*client_).record; }

long DIVAInterface2::GetServerConfig(unsigned number, DIVAGetServerConfigReply* reply) {
  invoke<GetServerConfigCall>(*client_, {number}, *reply);
  // The status is a field of the reply structure itself, so the caller finds the same value in
  // reply->resultWord.
  return reply->resultWord;
}

long DIVAInterface2::SetServerConfig(DIVAGetServerConfigReply* config) {
  // The call is given a copy, so the caller's structure cannot be changed by it.
  const DIVAGetServerConfigReply copy = *config;
  return invoke<SetServerConfigCall>(*client_, copy).status;
}

long DIVAInterface2::GetVaultDBConfig(DIVAVaultDBConfig* config) {
  GetVaultDBConfigCall::Result reply;
  // Seeding the record with the caller's values means that a field the call does not write comes
  // back unchanged. The caller must therefore pass an initialised structure.
  reply.record = *config;
  invoke<GetVaultDBConfigCall>(*client_, {0}, reply);
  *config = reply.record;
  return reply.status;
}

long DIVAInterface2::getServicesInfo(ServicesInfo& services) {
  const auto reply = invoke<GetServicesInfoCall>(*client_);
  services = reply.record;
  return reply.status;
}

long DIVAInterface2::getMaintenanceSettings(DIVAMaintenanceSettingsParam& param) {
  const auto reply = invoke<GetMaintenanceSettingsCall>(*client_);
  // Just this one field is taken over; anything else in param keeps the caller's value.
  param.maintenanceStatus = reply.record.maintenanceStatus;
  return reply.status;
}

long DIVAInterface2::setMaintenanceSettings(const DIVAMaintenanceSettingsParam& param) {
  return invoke<SetMaintenanceSettingsCall>(*client_, param).status;
}

// The answer is the call's status itself; there is no separate output for it.
long DIVAInterface2::IsZubVault(unsigned number) { return invoke<IsZubVaultCall>(*client_, {number}).status; }

long DIVAInterface2::GetServerQueues(unsigned number, std::string& queues) {
  auto reply = invoke<GetServerQueuesCall>(*client_, {number});
  // The reply is left non-const so that its text can be moved into the caller's string, replacing
  // what was there.
  queues = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::GetServerQueueEntries(unsigned number, std::string text, std::list<DIVAQueueEntry>* entries) {
  auto reply = invoke<GetServerQueueEntriesCall>(*client_, {number, std::move(text)});
  *entries = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::ChangeJobPriority(const std::string& first, const std::string& second, unsigned priority) {
  // The request order is priority, second, first, the reverse of the parameters. The priority
  // wraps instead of being rejected: 9 stays 9, 10 becomes 0 and 23 becomes 3.
  return invoke<ChangeJobPriorityCall>(*client_, {priority % kPriorities, second, first}).status;
}

long DIVAInterface2::GetLogicals(LogicalNames* logicals, int number) {
  // A negative number wraps to its unsigned 32-bit form, so -1 is sent as 4294967295.
  auto reply = invoke<GetLogicalsCall>(*client_, {static_cast<std::uint32_t>(number)});
  *logicals = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::SetLogicals(LogicalNames* logicals, bool flag) {
  // The logicals are read through the pointer, which must not be null; the fixed word comes before
  // the flag and the names.
  return invoke<SetLogicalsCall>(*client_, {kSetLogicalsWord, flag, *logicals}).status;
}

long DIVAInterface2::GetDefaultUserCredentials(StorageGroupsLocations::UserCredentials& credentials) {
  auto reply = invoke<GetDefaultUserCredentialsCall>(*client_);
  // The credentials are replaced even when the status reports a failure, since the status is not
  // examined here.
  credentials = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::SetDefaultUserCredentials(StorageGroupsLocations::UserCredentials credentials) {
  return invoke<SetDefaultUserCredentialsCall>(*client_, credentials).status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
