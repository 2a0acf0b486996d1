// DIVAInterface2's replication configuration and roles. Each operation with
// a gate checks the vault's program version before anything is sent.

#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_replication_calls.h"

namespace DIVA {
namespace DIVAInterface {

namespace {

using namespace DIVAClient;

// Program versions before 7 know only the master switch.
constexpr std::uint16_t kSplitSwitchesMajor = 7;

}  // namespace

// Reads and writes a vault's replication settings and asks about its status and roles. Most
// operations first pass a version gate, 5.6.0 for replication in general and 5.7.0 for the N-to-1
// question, and then make one call. This getter also evens out older answers, so that callers can
// read the split switches on any version the gate admits.
long DIVAInterface2::getReplicationConfig(int request, DIVAReplicationGlobalConfigBase& config) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  const auto reply = invoke<GetReplicationConfigCall>(*client_, {request});
  config = reply.record;
  // This must follow the assignment of the record, which would otherwise overwrite both switches.
  // A version 6 vault with replicationDisabled set yields both set; version 7 keeps its own
  // values.
  if (version_.major < kSplitSwitchesMajor) {
    config.disableReplicationNto1 = config.replicationDisabled;
    config.disableReplication1to1 = config.replicationDisabled;
  }
  return reply.status;
}

long DIVAInterface2::setReplicationConfig(const DIVAReplicationGlobalConfigBase& config) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  const DIVAReplicationGlobalConfigBase copy = config;
  return invoke<SetReplicationConfigCall>(*client_, copy).status;
}

long DIVAInterface2::getReplicationStatus() {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  return invoke<GetReplicationStatusCall>(*client_).status;
}

long DIVAInterface2::getReplicationRoles(DIVAReplicationRoles& roles) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  const auto reply = invoke<GetReplicationRolesCall>(*client_);
  roles = reply.record;
  return reply.status;
}

long DIVAInterface2::IsReplication1to1(unsigned id) {
  VerifyLowerVaultVersion(Replication, 5, 6, 0);
  return invoke<IsReplication1to1Call>(*client_, {id}).status;
}

long DIVAInterface2::IsReplicationNto1(unsigned id) {
  VerifyLowerVaultVersion(ReplicationNTo1, 5, 7, 0);
  return invoke<IsReplicationNto1Call>(*client_, {id}).status;
}

long DIVAInterface2::IsPropagadeStorageConfigSet(bool& set) {
  const std::int32_t result = invoke<IsPropagateStorageConfigCall>(*client_).status;
  // Zero and negative results both give false; the returned number tells them apart.
  set = result > 0;
  return result;
}

}  // namespace DIVAInterface
}  // namespace DIVA
