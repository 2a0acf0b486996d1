#pragma once
// The call table's rows for a vault's replication configuration and roles.

#include "vault_protocol/diva_calls.h"
#include "vault_protocol/replication_config.h"

namespace DIVA {
namespace DIVAClient {

// The caller's request word (1), then the record and the status.
using GetReplicationConfigCall =
    CallRow<DIVA_GET_REPLICATION_CONFIG, std::tuple<std::int32_t>, RecordThenStatus<DIVAReplicationGlobalConfigBase>>;
using SetReplicationConfigCall = CallRow<DIVA_SET_REPLICATION_CONFIG, DIVAReplicationGlobalConfigBase, StatusResult>;
// The status is a replication status code.
using GetReplicationStatusCall = CallRow<DIVA_GET_REPLICATION_STATUS, NoArgument, StatusResult>;
using GetReplicationRolesCall = CallRow<DIVA_GET_REPLICATION_ROLES, NoArgument, RecordThenStatus<DIVAReplicationRoles>>;
using IsReplication1to1Call = CallRow<DIVA_IS_REPLICATION1TO1, OneWord, StatusResult>;
using IsReplicationNto1Call = CallRow<DIVA_IS_REPLICATIONNTO1, OneWord, StatusResult>;
using IsPropagateStorageConfigCall = CallRow<DIVA_IS_PROPAGATE_STORAGE_CONFIG, NoArgument, StatusResult>;

}  // namespace DIVAClient
}  // namespace DIVA
