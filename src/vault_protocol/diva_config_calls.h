#pragma once
// The call table's rows for a vault's own configuration and state: its
// clock, the user's role, the server and database configuration, the
// services, the maintenance switch, the queues, the logical names and the
// default credentials.

#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "vault_protocol/diva_calls.h"
#include "vault_protocol/vault_config_records.h"

namespace DIVA {
namespace DIVAClient {

// Procedures the vault gives no name.
constexpr std::uint32_t kGetSystemTime = 225;
constexpr std::uint32_t kGetMaintenanceSettings = 249;
constexpr std::uint32_t kSetMaintenanceSettings = 250;
constexpr std::uint32_t kCompressedFileLoad = 237;
constexpr std::uint32_t kFileDelete = 223;
constexpr std::uint32_t kFileDeleteById = 224;

// ---- Files: one byte block each way ----
// Directory, name, the two numbers passed through, the buffer size.
using FileLoadArgument = std::tuple<std::string, std::string, std::uint32_t, std::int32_t, std::uint32_t>;
// The two identifiers, name, the two numbers, the buffer size.
using FileLoadByIdArgument =
    std::tuple<std::uint32_t, std::uint32_t, std::string, std::uint32_t, std::int32_t, std::uint32_t>;
using FileLoadResult = RecordThenStatus<std::vector<char>>;
using FileLoadCall = CallRow<DIVA_FILELOAD, FileLoadArgument, FileLoadResult>;
// The block is LZW data.
using CompressedFileLoadCall = CallRow<kCompressedFileLoad, FileLoadArgument, FileLoadResult>;
using FileLoadByIdCall = CallRow<DIVA_FILELOADBYID, FileLoadByIdArgument, FileLoadResult>;
// ... name, the file's size and time, the data.
using FileSaveCall =
    CallRow<DIVA_FILESAVE, std::tuple<std::string, std::string, VBigInt, isotime, std::vector<char>>, StatusResult>;
using FileSaveByIdCall =
    CallRow<DIVA_FILESAVEBYID,
            std::tuple<std::uint32_t, std::uint32_t, std::string, VBigInt, isotime, std::vector<char>>, StatusResult>;
using FileDeleteCall = CallRow<kFileDelete, std::tuple<std::string, std::string, isotime>, StatusResult>;
using FileDeleteByIdCall =
    CallRow<kFileDeleteById, std::tuple<std::uint32_t, std::uint32_t, std::string, isotime>, StatusResult>;

// A compressed load's block expanded into `buffer`, never past `bufferSize`:
// std::runtime_error naming both sizes when it does not fit or is malformed.
void expandLoaded(const std::vector<char>& data, unsigned char* buffer, unsigned bufferSize, unsigned* loaded);

// The old form: no argument, no status.
using GetVaultDBConfigFileRecordCall = CallRow<DIVA_GETVAULTDBCONFIGFILE, NoArgument, DIVAVaultDBConfigFile>;
using GetVaultDBConfigFileCall =
    CallRow<DIVA_GETVAULTDBCONFIGFILE, OneWord, RecordThenStatus<DIVAVaultDBConfigFile>>;
using SetVaultDBConfigFileCall = CallRow<DIVA_SETVAULTDBCONFIGFILE, DIVAVaultDBConfigFile, StatusResult>;
using GetWebAppConfigFileCall = CallRow<DIVA_GETWEBAPPCONFIGFILE, OneWord, RecordThenStatus<DIVAWebAppConfigFile>>;
using SetWebAppConfigFileCall = CallRow<DIVA_SETWEBAPPCONFIGFILE, DIVAWebAppConfigFile, StatusResult>;

// ---- State ----

using GetSystemTimeCall = CallRow<kGetSystemTime, NoArgument, RecordThenStatus<isotime>>;
using GetCurrentUserRoleCall = CallRow<DIVA_GET_CURRENT_USER_ROLE, NoArgument, StatusThenRecord<std::uint32_t>>;
// The reply is the record, its resultWord in its place.
using GetServerConfigCall = CallRow<DIVA_GETSRVCONFIG, OneWord, DIVAGetServerConfigReply>;
using SetServerConfigCall = CallRow<DIVA_SETSRVCONFIG, DIVAGetServerConfigReply, StatusResult>;
using GetVaultDBConfigCall = CallRow<DIVA_GETVAULTDBCONFIG, OneWord, RecordThenStatus<DIVAVaultDBConfig>>;
using GetServicesInfoCall = CallRow<DIVA_GET_SERVICES_INFO, NoArgument, RecordThenStatus<ServicesInfo>>;
using GetMaintenanceSettingsCall =
    CallRow<kGetMaintenanceSettings, NoArgument, RecordThenStatus<DIVAMaintenanceSettingsParam>>;
using SetMaintenanceSettingsCall = CallRow<kSetMaintenanceSettings, DIVAMaintenanceSettingsParam, StatusResult>;
// One word, the answer itself.
using IsZubVaultCall = CallRow<DIVA_IS_ZUB_VAULT, OneWord, StatusResult>;

using GetServerQueuesCall = CallRow<DIVA_GETSRVQUEUES, OneWord, RecordThenStatus<std::string>>;
using GetServerQueueEntriesCall =
    CallRow<DIVA_GETQENTRIES, WordAndString, RecordThenStatus<std::list<DIVAQueueEntry>>>;
// The priority, then the second text, then the first.
using ChangeJobPriorityCall = CallRow<DIVA_CHANGEPRIORITY, WordAndTwoStrings, StatusResult>;
using GetLogicalsCall = CallRow<DIVA_GET_LOGICALS, OneWord, StatusThenRecord<LogicalNames>>;
// The fixed word 0xFFFFFFFF, the flag, the names.
using SetLogicalsCall = CallRow<DIVA_SET_LOGICALS, std::tuple<std::uint32_t, bool, LogicalNames>, StatusResult>;
using GetDefaultUserCredentialsCall =
    CallRow<DIVA_GET_DEFAULT_USER_CREDENTIALS, NoArgument, RecordThenStatus<StorageGroupsLocations::UserCredentials>>;
using SetDefaultUserCredentialsCall =
    CallRow<DIVA_SET_DEFAULT_USER_CREDENTIALS, StorageGroupsLocations::UserCredentials, StatusResult>;

}  // namespace DIVAClient
}  // namespace DIVA
