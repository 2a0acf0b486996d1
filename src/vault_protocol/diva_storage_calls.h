#pragma once
// The call table's rows for a vault's storage: storage groups and their
// locations, task and computer storage paths, the older areas, devices,
// storage policies and storage-management settings, safeset lists and the
// browse lists of the vault's files.

#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "vault_protocol/browse_records.h"
#include "vault_protocol/computer_records.h"
#include "vault_protocol/copy_records.h"
#include "vault_protocol/copy_request.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_object_calls.h"
#include "vault_protocol/safeset_records.h"
#include "vault_protocol/storage_records.h"

namespace DIVA {
namespace DIVAClient {

// Procedures without a name of their own.
constexpr std::uint32_t kGetTroubleShootingListById = 236;
constexpr std::uint32_t kGetDumpDirectory = 238;
constexpr std::uint32_t kMountPointList = 239;
constexpr std::uint32_t kGetStorageMgmtSettings = 241;
constexpr std::uint32_t kSetStorageMgmtSettings = 242;
constexpr std::uint32_t kGetFirstOwnerForGroup = 245;
constexpr std::uint32_t kChangeSecondaryTaskSafeset = 248;
constexpr std::uint32_t kGetTaskPath = 252;
constexpr std::uint32_t kTestRest = 266;

// The status, then a list decoded into the caller's (emptied once the
// status is read).
template <class Record>
struct StatusThenPage {
  std::list<Record>* list = nullptr;
  std::int32_t status = -1;
};
template <class Record>
void decode(RPCXDR::XDRReader& reader, StatusThenPage<Record>& page) {
  RPCXDR::decode(reader, page.status);
  page.list->clear();
  RPCXDR::decode(reader, *page.list);
}

// A page whose status is 0 until the reply sets it.
template <class Record>
struct PageFromZero : ListPage<Record> {
  explicit PageFromZero(std::list<Record>* list) : ListPage<Record>{list, 0} {}
};

// The encryption list into the caller's record, then the status.
struct EncryptListResult {
  DIVAEncryptList* list = nullptr;
  std::int32_t status = -1;
};
inline void decode(RPCXDR::XDRReader& reader, EncryptListResult& result) {
  RPCXDR::decode(reader, *result.list);
  RPCXDR::decode(reader, result.status);
}

// Id, path, the two flags, the storage group type.
using FormatLocationArgument = std::tuple<std::uint32_t, std::string, bool, bool, std::int32_t>;
// Three texts, then the status.
using ThreeTexts = std::tuple<std::string, std::string, std::string, std::int32_t>;
// The secondary-location request: a leading 1, then the UNC record.
using SecondaryLocationArgument = std::tuple<std::uint32_t, StorageGroupsLocations::UNCStorageLocation>;

// ---- Storage groups and locations ----
using PoolGroups = std::vector<StorageGroupsLocations::PoolStorageGroup>;
using PlainGroups = std::vector<StorageGroupsLocations::StorageGroup>;
using GetOnlineStorageGroupsCall = CallRow<DIVA_GET_ONLINE_STORAGE_GROUPS, NoArgument, RecordThenStatus<PoolGroups>>;
using GetSecondaryStorageGroupsCall =
    CallRow<DIVA_GET_SECONDARY_STORAGE_GROUPS, NoArgument, RecordThenStatus<PoolGroups>>;
using GetArchiveStorageGroupsCall = CallRow<DIVA_GET_ARCHIVE_STORAGE_GROUPS, NoArgument, RecordThenStatus<PlainGroups>>;
using GetWorkareaStorageGroupsCall =
    CallRow<DIVA_GET_WORKAREA_STORAGE_GROUPS, NoArgument, RecordThenStatus<PlainGroups>>;
using SaveOnlineStorageGroupsCall = CallRow<DIVA_SAVE_ONLINE_STORAGE_GROUPS, std::tuple<PoolGroups>, StatusResult>;
// The same procedure with a trailing 1 the vault interprets.
using SaveOnlineStorageGroupsOneCall =
    CallRow<DIVA_SAVE_ONLINE_STORAGE_GROUPS, std::tuple<PoolGroups, std::uint32_t>, StatusResult>;
using SaveSecondaryStorageGroupsCall =
    CallRow<DIVA_SAVE_SECONDARY_STORAGE_GROUPS, std::tuple<PoolGroups>, StatusResult>;
using SaveArchiveStorageGroupsCall = CallRow<DIVA_SAVE_ARCHIVE_STORAGE_GROUPS, std::tuple<PlainGroups>, StatusResult>;
using SaveWorkareaStorageGroupsCall = CallRow<DIVA_SAVE_WORKAREA_STORAGE_GROUPS, std::tuple<PlainGroups>, StatusResult>;
using DeleteOnlineStorageGroupCall = CallRow<DIVA_DELETE_ONLINE_STORAGE_GROUP, OneString, StatusResult>;
using DeleteSecondaryStorageGroupCall = CallRow<DIVA_DELETE_SECONDARY_STORAGE_GROUP, OneString, StatusResult>;
using DeleteArchiveStorageGroupCall = CallRow<DIVA_DELETE_ARCHIVE_STORAGE_GROUP, OneString, StatusResult>;
using DeleteWorkareaStorageGroupCall = CallRow<DIVA_DELETE_WORKAREA_STORAGE_GROUP, OneString, StatusResult>;
using StorageGroupInUseCall = CallRow<DIVA_STORAGE_GROUP_IN_USE, OneString, StatusResult>;
// The code; a text follows that only the second form reads.
using RaidLocationHasTasksCall = CallRow<DIVA_RAID_LOCATION_HAS_TASKS, TwoStrings, StatusResult>;
using RaidLocationHasTasksDetailCall =
    CallRow<DIVA_RAID_LOCATION_HAS_TASKS, TwoStrings, std::tuple<std::int32_t, std::string>>;
using GetFirstOwnerForGroupCall = CallRow<kGetFirstOwnerForGroup, DIVAGroupOwner, RecordThenStatus<DIVAGroupOwner>>;
// The record without a type code.
using TestUncCall = CallRow<DIVA_TEST_UNC, std::tuple<StorageGroupsLocations::UNCStorageLocation>, StatusResult>;
using TestRestCall = CallRow<kTestRest, std::tuple<StorageGroupsLocations::RestStorageLocation>, StatusResult>;

// ---- Task and computer storage paths ----
using FormatLocationCall = CallRow<DIVA_FORMAT_LOCATION, FormatLocationArgument, RecordThenStatus<std::string>>;
using TaskFilesStorageLocationsCall = CallRow<DIVA_TASK_FILES_STORAGE_LOCS, OneWord, ThreeTexts>;
using ComputerFilesStorageLocationCall = CallRow<DIVA_GET_COMPUTER_FILES_STORAGE_LOCS, OneWord, ThreeTexts>;
using NewComputerStorageAreaCall =
    CallRow<DIVA_GET_NEW_COMPUTER_STORAGE_AREA, OneWord, RecordThenStatus<DIVALocationComputer>>;
using NewTaskStorageAreasCall = CallRow<DIVA_GET_NEW_TASK_STORAGE_AREAS, OneWord, RecordThenStatus<DIVAComputerTask>>;
// Into the caller's list while it is read.
using GetTaskPathCall = CallRow<kGetTaskPath, OneWord, ListPage<std::string>>;
// Task id, the second number; into a list of the call's own.
using TaskSafesetsSecondaryPathCall =
    CallRow<DIVA_GET_TASK_SAFESETS_SECONDARY_PATH, TwoWords, RecordThenStatus<std::list<std::string>>>;
// One text, no status.
using GetDumpDirectoryCall = CallRow<kGetDumpDirectory, DIVATroubleShootingInfoParam, std::tuple<std::string>>;

// ---- Areas, devices, policies and storage-management settings ----
// First-page flag.
using RaidAreaSettingsListCall = CallRow<DIVA_RAIDAREASETTINSLIST, OneWord, ListPage<DIVARaidAreaSettings>>;
using SetRaidAreaSettingsCall = CallRow<DIVA_SETRAIDAREASETTINS, DIVARaidAreaSettings, StatusResult>;
using ArchiveAreaSettingsListCall = CallRow<DIVA_ARCHIVEAREASETTINSLIST, OneWord, ListPage<DIVAArchiveAreaSettings>>;
// First-page flag and the two numbers.
using GetDevicesCall =
    CallRow<DIVA_GETDEVICES, std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, ListPage<DIVADeviceEntry>>;
using Policies = std::vector<DataObjects::StoragePolicyDataObject>;
using GetStoragePoliciesCall = CallRow<DIVA_GET_STORAGE_POLICIES, NoArgument, RecordThenStatus<Policies>>;
using SetStoragePoliciesCall = CallRow<DIVA_SET_STORAGE_POLICIES, std::tuple<Policies>, StatusResult>;
using IsStoragePolicyInUseCall = CallRow<DIVA_IS_STORAGE_POLICY_IN_USE, std::tuple<Policies>, StatusResult>;
// Straight into the caller's record, the result first.
using GetStorageMgmtSettingsCall = CallRow<kGetStorageMgmtSettings, NoArgument, DIVAStorageMgmtSettingsReply>;
using SetStorageMgmtSettingsCall = CallRow<kSetStorageMgmtSettings, DIVAStorageMgmtSettingsParam, StatusResult>;

// ---- Safesets and secondary locations ----
// First-page flag, task id.
using TaskSafesetListCall = CallRow<DIVA_SAFESETLIST, TwoWords, PageFromZero<DIVATaskSafeset>>;
// The record, then the action (2 update, 3 delete).
using ChangeTaskSafesetCall = CallRow<DIVA_CHANGESAFESET, std::tuple<DIVATaskSafeset, std::uint32_t>, StatusResult>;
using ChangeSecondaryTaskSafesetCall =
    CallRow<kChangeSecondaryTaskSafeset, std::tuple<DIVATaskSafeset, std::uint32_t>, StatusResult>;
// The status before the list here, after it in the next.
using SecondaryLocationTasksCall =
    CallRow<DIVA_GET_SECONDARY_STORAGE_LOCATION_TASKS, SecondaryLocationArgument, StatusThenPage<SecondaryPoolInfo>>;
using SecondaryLocationSafesetsCall =
    CallRow<DIVA_GET_SECONDARY_STORAGE_LOCATION_SAFESETS, SecondaryLocationArgument, ListPage<DIVATaskSafeset>>;

// ---- Browse lists ----
// First-page flag, the path.
using PathListCall = CallRow<DIVA_PATHLIST, std::tuple<std::uint32_t, VFileName>, ListPage<DIVAFileEntry>>;
using MountPointListCall =
    CallRow<kMountPointList, std::tuple<std::uint32_t, VFileName>, ListPage<DIVAMountPointEntry>>;
using FileListCall = CallRow<DIVA_FILELIST, std::tuple<StorageMap>, ListPage<DIVAFileEntry>>;
// First-page flag, two numbers, a text.
using FileByIdArgument = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>;
using FileListByIdCall = CallRow<DIVA_FILELISTBYID, FileByIdArgument, ListPage<DIVAFileEntry>>;
using TroubleShootingListByIdCall = CallRow<kGetTroubleShootingListById, FileByIdArgument, ListPage<DIVAFileEntry>>;
using ServerFileListCall =
    CallRow<DIVA_SRVFILELIST, std::tuple<std::uint32_t, std::string, std::string, std::string, std::string>,
            ListPage<DIVAFileEntry>>;
using EncryptListCall = CallRow<DIVA_ENCRYPTLIST, OneWord, EncryptListResult>;
using CreatePathCall = CallRow<DIVA_CREATE_PATH, OneString, StatusResult>;

}  // namespace DIVAClient
}  // namespace DIVA
