// DIVAInterface2's operations on a vault's storage configuration: storage
// groups and locations, task and computer storage paths, the older areas,
// devices, storage policies and storage-management settings.

#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_storage_calls.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;
using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageGroup;

namespace {

// The decoded list replaces the caller's after a complete reply.
template <class Row, class Groups>
long replaceAfterReply(Client& client, Groups& groups) {
  // The status plays no part in the replacement: a reply of -1 with no rows still empties the
  // caller's list. If invoke leaves by an exception, the move below is not reached and the caller
  // keeps the old rows.
  auto reply = DIVAInterface2::invoke<Row>(client);
  groups = std::move(reply.record);
  return reply.status;
}

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Only 0 and 1 give a definite answer. Any other code, such as -1 or 2, becomes
// LocationUsageUnknown, so a failed query is not mistaken for a location without tasks.
DIVAInterface2::LocationUsageStatus usageOf(std::int32_t code) {
  switch (code) {
    case 0:
      return DIVAInterface2::LocationHasNoTasks;
    case 1:
      return DIVAInterface2::LocationHasTasks;
    default:
      return DIVAInterface2::LocationUsageUnknown;
  }
}

}  // namespace

// ---- Storage groups and locations ----

long DIVAInterface2::getOnlineStorageGroups(std::vector<PoolStorageGroup>& groups) {
  return replaceAfterReply<GetOnlineStorageGroupsCall>(*client_, groups);
}

// Clearing first matters when the call throws: here the caller is left with an empty list, while
// the lower-case method leaves the rows that were passed in.
long DIVAInterface2::GetOnlineStorageGroups(std::vector<PoolStorageGroup>& groups) {
  groups.clear();
  return getOnlineStorageGroups(groups);
}

// When the vault does not send whole lists no request goes out. The caller gets an empty list and
// 1, the value getDumpDirectory also reports for success.
long DIVAInterface2::getSecondaryStorageGroups(std::vector<PoolStorageGroup>& groups) {
  if (!sendsWholeLists()) {  // no secondary storage before 5.5
    groups.clear();
    return 1;
  }
  return replaceAfterReply<GetSecondaryStorageGroupsCall>(*client_, groups);
}

long DIVAInterface2::getArchiveStorageGroups(std::vector<StorageGroup>& groups) {
  return replaceAfterReply<GetArchiveStorageGroupsCall>(*client_, groups);
}

long DIVAInterface2::getWorkareaStorageGroups(std::vector<StorageGroup>& groups) {
  return replaceAfterReply<GetWorkareaStorageGroupsCall>(*client_, groups);
}

// Only the status is taken from the reply; groups is not refilled from it, although it comes in by
// non-const reference. The other lower-case save methods work the same way.
long DIVAInterface2::saveOnlineStorageGroups(std::vector<PoolStorageGroup>& groups) {
  return invoke<SaveOnlineStorageGroupsCall>(*client_, {groups}).status;
}

long DIVAInterface2::SaveOnlineStorageGroups(const std::vector<PoolStorageGroup>& groups) {
  return invoke<SaveOnlineStorageGroupsOneCall>(*client_, {groups, 1}).status;
}

long DIVAInterface2::saveSecondaryStorageGroups(std::vector<PoolStorageGroup>& groups) {
  return invoke<SaveSecondaryStorageGroupsCall>(*client_, {groups}).status;
}

long DIVAInterface2::saveArchiveStorageGroups(std::vector<StorageGroup>& groups) {
  return invoke<SaveArchiveStorageGroupsCall>(*client_, {groups}).status;
}

long DIVAInterface2::saveWorkareaStorageGroups(std::vector<StorageGroup>& groups) {
  return invoke<SaveWorkareaStorageGroupsCall>(*client_, {groups}).status;
}

long DIVAInterface2::deleteOnlineStorageGroup(std::string name) {
  return invoke<DeleteOnlineStorageGroupCall>(*client_, {std::move(name)}).status;
}

// A null name goes out as an empty one, because textOf avoids building a std::string from a null
// pointer, which is undefined.
long DIVAInterface2::DeleteOnlineStorageGroup(const char* name) { return deleteOnlineStorageGroup(textOf(name)); }

long DIVAInterface2::deleteSecondaryStorageGroup(std::string name) {
  return invoke<DeleteSecondaryStorageGroupCall>(*client_, {std::move(name)}).status;
}

long DIVAInterface2::deleteArchiveStorageGroup(std::string name) {
  return invoke<DeleteArchiveStorageGroupCall>(*client_, {std::move(name)}).status;
}

long DIVAInterface2::deleteWorkareaStorageGroup(std::string name) {
  return invoke<DeleteWorkareaStorageGroupCall>(*client_, {std::move(name)}).status;
}

// Any status except 0 counts as in use, so -1 also answers true. A caller that asks before
// deleting a group therefore holds back when the answer is unclear.
bool DIVAInterface2::StorageGroupInUse(std::string name) {
  return invoke<StorageGroupInUseCall>(*client_, {std::move(name)}).status != 0;
}

DIVAInterface2::LocationUsageStatus DIVAInterface2::RaidLocationHasTasks(std::string first, std::string second) {
  return usageOf(invoke<RaidLocationHasTasksCall>(*client_, {std::move(first), std::move(second)}).status);
}

DIVAInterface2::LocationUsageStatus DIVAInterface2::RaidLocationHasTasks(std::string first, std::string second,
                                                                         std::string& detail) {
  // This row's reply is a plain tuple, the status first and the text second. The text replaces
  // detail whatever the status is, even when the result is LocationUsageUnknown.
  auto reply = invoke<RaidLocationHasTasksDetailCall>(*client_, {std::move(first), std::move(second)});
  detail = std::move(std::get<1>(reply));
  return usageOf(std::get<0>(reply));
}

long DIVAInterface2::getFirstOwnerForGroup(unsigned selector, std::string first, std::string second,
                                           std::string& owner) {
  auto reply = invoke<GetFirstOwnerForGroupCall>(*client_, {selector, std::move(first), std::move(second), {}});
  owner = std::move(reply.record.owner);
  return reply.status;
}

bool DIVAInterface2::testUNC(StorageGroupsLocations::UNCStorageLocation location) {
  // Only 1 means success; 0, negative codes and larger ones all give false, the opposite leaning
  // to StorageGroupInUse.
  return invoke<TestUncCall>(*client_, {std::move(location)}).status == 1;
}

bool DIVAInterface2::testRest(StorageGroupsLocations::RestStorageLocation location) {
  return invoke<TestRestCall>(*client_, {std::move(location)}).status == 1;
}

// ---- Task and computer storage paths ----

long DIVAInterface2::formatTaskLocation(unsigned taskId, std::string& path, DataObjects::StorageGroupType type,
                                        bool flag) {
  return FormatLocation(taskId, path, type, false, flag);
}

// The path is both input and output: its current text goes out with the request, and the reply's
// text replaces it unless the status is -1. A status of 0 does replace it, unlike in
// getTaskFilesStorageLocations, which needs one above 0.
long DIVAInterface2::FormatLocation(unsigned taskId, std::string& path, DataObjects::StorageGroupType type, bool flagA,
                                    bool flagB) {
  // The argument takes flagB before flagA, the reverse of the parameters. Calling
  // formatTaskLocation with task 7 and flag true thus passes 7, the path, true, false and the
  // type; swapping the two bools would still compile.
  auto reply = invoke<FormatLocationCall>(*client_, {taskId, path, flagB, flagA, type});
  if (reply.status != -1) path = std::move(reply.record);
  return reply.status;
}

// The three strings change together or not at all: a status of 0 or below leaves the caller's text
// as it was.
long DIVAInterface2::getTaskFilesStorageLocations(unsigned taskId, std::string& first, std::string& second,
                                                  std::string& third) {
  auto reply = invoke<TaskFilesStorageLocationsCall>(*client_, {taskId});
  const std::int32_t status = std::get<3>(reply);
  if (status > 0) {
    first = std::move(std::get<0>(reply));
    second = std::move(std::get<1>(reply));
    third = std::move(std::get<2>(reply));
  }
  return status;
}

long DIVAInterface2::getComputerFilesStorageLocation(unsigned computerId, std::string& location) {
  auto reply = invoke<ComputerFilesStorageLocationCall>(*client_, {computerId});
  // The status sits at index 3, as in getTaskFilesStorageLocations; the parts at 1 and 2 are not
  // passed on.
  const std::int32_t status = std::get<3>(reply);
  if (status > 0) location = std::move(std::get<0>(reply));
  return status;
}

long DIVAInterface2::getNewComputerStorageArea(unsigned computerId, std::string& area) {
  auto reply = invoke<NewComputerStorageAreaCall>(*client_, {computerId});
  if (reply.status > 0) area = std::move(reply.record.storageArea);
  return reply.status;
}

long DIVAInterface2::getNewTaskStorageAreas(unsigned taskId, std::string& first, std::string&, std::string&) {
  auto reply = invoke<NewTaskStorageAreasCall>(*client_, {taskId});
  // The storage area is the text vaults send for a new task.
  if (reply.status > 0) first = std::move(reply.record.storageArea);
  return reply.status;
}

long DIVAInterface2::getTaskPath(unsigned taskId, std::list<std::string>& paths) {
  // The page points at the caller's list, so decoding fills paths directly and a call that breaks
  // off may leave it changed. GetTaskSafesetsSecondaryPath instead receives a list of its own and
  // moves it over afterwards.
  GetTaskPathCall::Result page{&paths};
  invoke<GetTaskPathCall>(*client_, {taskId}, page);
  return page.status;
}

long DIVAInterface2::GetTaskSafesetsSecondaryPath(unsigned taskId, unsigned number, std::list<std::string>& paths) {
  auto reply = invoke<TaskSafesetsSecondaryPathCall>(*client_, {taskId, number});
  paths = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::getDumpDirectory(const DIVATroubleShootingInfoParam& param, DIVATroubleShootingInfoReply& reply) {
  // A failure can show itself only as an exception from invoke, in which case reply keeps its
  // earlier text and number.
  auto text = invoke<GetDumpDirectoryCall>(*client_, param);
  reply.text = std::move(std::get<0>(text));
  // The vault sends no status: a complete reply is the success.
  reply.number = 1;
  return reply.number;
}

// ---- Areas, devices, storage policies and storage-management settings ----

long DIVAInterface2::RaidAreaSettingsList(unsigned firstBatch, std::list<DIVARaidAreaSettings>* areas) {
  // The request carries firstBatch and no position, so the caller cannot choose where the next
  // page starts.
  return listPage<RaidAreaSettingsListCall>({firstBatch}, areas);
}

long DIVAInterface2::SetRaidAreaSettings(DIVARaidAreaSettings settings) {
  return invoke<SetRaidAreaSettingsCall>(*client_, settings).status;
}

long DIVAInterface2::ArchiveAreaSettingsList(unsigned firstBatch, std::list<DIVAArchiveAreaSettings>* areas) {
  return listPage<ArchiveAreaSettingsListCall>({firstBatch}, areas);
}

long DIVAInterface2::GetDevices(unsigned firstBatch, unsigned first, unsigned second,
                                std::list<DIVADeviceEntry>* devices) {
  return listPage<GetDevicesCall>({firstBatch, first, second}, devices);
}

long DIVAInterface2::getStoragePolicies(std::vector<DataObjects::StoragePolicyDataObject>& policies) {
  return replaceAfterReply<GetStoragePoliciesCall>(*client_, policies);
}

long DIVAInterface2::setStoragePolicies(const std::vector<DataObjects::StoragePolicyDataObject>& policies) {
  return invoke<SetStoragePoliciesCall>(*client_, {policies}).status;
}

// Hands back the raw status, not a bool as StorageGroupInUse does, so callers must interpret the
// number themselves, negative codes included.
long DIVAInterface2::isStoragePoliciesInUse(const std::vector<DataObjects::StoragePolicyDataObject>& policies) {
  return invoke<IsStoragePolicyInUseCall>(*client_, {policies}).status;
}

long DIVAInterface2::getStorageMgmtSettings(DIVAStorageMgmtSettingsReply& reply) {
  // The settings go straight into the caller's reply, and its result field doubles as the returned
  // status.
  invoke<GetStorageMgmtSettingsCall>(*client_, {}, reply);
  return reply.result;
}

long DIVAInterface2::setStorageMgmtSettings(const DIVAStorageMgmtSettingsParam& param) {
  return invoke<SetStorageMgmtSettingsCall>(*client_, param).status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
