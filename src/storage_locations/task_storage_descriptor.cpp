/*
 * Turns task and computer records into directory paths, choosing a storage location where none is
 * given yet. A request loads an area, lets chooseLocation pick a path from its first group, finds
 * that path's formatting policy, and has the formatTaskLocation and formatComputerLocation
 * functions append the directory levels. The path is edited in place through a reference, so the
 * policy has to be looked up while it is still the bare location path. Names taken from records
 * pass checkComponent before they are joined, and UNC paths go through connectLocation. Database
 * interfaces are held in short scopes and are released before a later step opens its own.
 */
#include "storage_locations/task_storage_descriptor.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "database/administrator_session.h"
#include "database/db_interface_manager.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/process.h"
#include "storage_io/media_calls.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_connection_policies.h"
#include "storage_locations/storage_location_selector_factory.h"
#include "storage_locations/storage_locations.h"

namespace TaskStorageDescriptor {

namespace {

using DataObjects::StoragePolicyDataObject;
using StorageGroupsLocations::StorageLocations;

constexpr int kModule = 1;
constexpr unsigned kError = 4099;
constexpr int kWarning = 4098;

// The default serves twice: as the starting content of the variable and as the fallback handed to
// the settings call.
unsigned setting(const char* name, unsigned defaultValue) {
  unsigned value = defaultValue;
  sys_getconfignum(name, &value, defaultValue);
  return value;
}

unsigned synchAndLogAllocationSize() { return setting("SynchAndLogAllocationSize", 10240); }
unsigned ssiAllocationSize() { return setting("SsiAllocationSize", 1073741824u); }

// Control characters shown as '?' so that a refused name cannot forge log lines.
std::string shown(const std::string& name) {
  // Works on a copy and swaps byte for byte, so the length stays the same: "a", newline, "b"
  // becomes "a?b". The cast keeps bytes from 0x80 up from counting as negative and so as control
  // characters.
  std::string text = name;
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// Names come from agents and administrators; one level of directory each.
// A name that is a whole folder's may not end in a dot or blank: the file
// system drops those, so that "Daily." would share the folder of "Daily"
// while the vault database tells the two apart.
void checkComponent(const char* what, const std::string& name, bool wholeFolder = true) {
  // The empty test comes first because back() may not be called on an empty string. With
  // wholeFolder false a trailing dot or blank passes, for callers that append more text: host
  // "pc." becomes "pc._12", which no longer ends in a dot.
  bool refused =
      name.empty() || name == "." || name == ".." || (wholeFolder && (name.back() == '.' || name.back() == ' '));
  for (char c : name) {
    // The range test uses the unsigned value, so that bytes of non-ASCII names are not taken for
    // control characters where char is signed.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::strchr("\\/:<>\"|?*", c) != nullptr) refused = true;
  }
  if (refused)
    throw std::runtime_error(
        VaultUtilities::formatMessage("The %s '%s' can not name a storage directory", what, shown(name).c_str()));
}

// An empty path would name the current directory.
void requireLocationPath(const std::string& path) {
  if (path.empty()) throw std::runtime_error("The storage location path is empty");
}

void addBackslash(std::string& path) {
  // An empty path would become "\", the root of the current drive, so formatComputerLocation calls
  // requireLocationPath before it comes here.
  if (path.empty() || path.back() != '\\') path += '\\';
}

void createDirectory(const std::string& path) {
  std::string directory = path;
  addBackslash(directory);  // dsk_credir drops what follows the last backslash
  if (dsk_credir(nullptr, directory.c_str(), 0, nullptr, nullptr, 0) < 0)
    throw VaultUtilities::Error(kModule, kError, "Failed to create %s", path.c_str());
}

// Expects the computer part to be in the path already. "D:\v\pc_12" with task "Daily" gives
// "D:\v\pc_12\Daily\"; the in-place layout gets the backslash and no task level, and so its task
// name is not checked here.
void appendTaskPart(const DataObjects::TaskDataObject& task, std::string& path,
                    PathFormattingPolicy::FormattingPolicy policy) {
  addBackslash(path);
  if (policy == PathFormattingPolicy::InPlaceLocation) return;
  checkComponent("task name", task.name);
  path += task.name;
  path += '\\';
}

DataObjects::ComputerDataObject taskComputer(DatabaseInterfaces::ApplicationInterface& application,
                                             const DataObjects::TaskDataObject& task) {
  DataObjects::ComputerDataObject computer;
  // A default record would put tasks of unknown computers into one directory.
  if (!application.getComputerByID(task.computerId, computer))
    throw std::runtime_error(VaultUtilities::formatMessage("Could not find computer (%u) of task %s, can't format path",
                                                           task.computerId, shown(task.toLogString()).c_str()));
  return computer;
}

// The first group's location for a file of `fileType`, or of the name
// `fileName` when one is given.
std::string chooseLocation(std::vector<PoolStorageGroup>& groups, std::uint64_t size,
                           StoragePolicyDataObject::FileType fileType, const std::string* fileName) {
  // Only the first group is offered to the selector; later groups are not a fallback.
  if (groups.empty()) throw std::runtime_error("There is no Primary Pool Area storage group");
  boost::shared_ptr<StorageGroupsLocations::StorageLocationSelector> selector =
      StorageGroupsLocations::storageLocationSelectorFactory();
  selector->init(groups.front().locations);
  StorageGroupsLocations::PrimaryStorageConnectionPolicy policy;
  const std::uint32_t pid = GetCurrentProcessId();
  // With a file name the selector is given the name and `fileType` is not used; without one it is
  // given the type.
  const VFileName chosen =
      fileName ? selector->selectStorageLocation(pid, size, policy, DataObjects::OnlineStorageGroup, *fileName, nullptr)
               : selector->selectStorageLocation(pid, size, policy, DataObjects::OnlineStorageGroup, fileType, nullptr);
  return chosen.GetPath();
}

std::string taskLocationOnNewArea(DataObjects::TaskDataObject& task, std::uint64_t size,
                                  StoragePolicyDataObject::FileType fileType, const std::string* fileName,
                                  bool create) {
  std::vector<PoolStorageGroup> area = StorageLocations::loadRaidArea();
  std::string path = chooseLocation(area, size, fileType, fileName);
  // Connected before formatting, because with `create` set the directories are made on the share
  // itself.
  connectLocation(path, DataObjects::OnlineStorageGroup);
  // The policy argument is evaluated before the call starts to extend `path`, so the lookup still
  // sees the bare location path.
  formatTaskLocation(task, path, create, StorageLocations::getPathFormattingPolicy(area, path, false));
  return path;
}

std::vector<std::string> locationsOfFirstGroup(DataObjects::ComputerDataObject& computer,
                                               const DataObjects::TaskDataObject* task) {
  std::vector<PoolStorageGroup> area = StorageLocations::loadRaidArea();
  std::vector<std::string> paths;
  for (const StorageGroupsLocations::StorageLocationWrapper& location : area.front().locations) {
    // A copy is extended, so the wrappers keep their bare paths and connectUncLocations can use
    // them after the loop. No directory is created here.
    std::string path = location.path();
    const PathFormattingPolicy::FormattingPolicy policy = location.pathFormattingPolicy();
    formatComputerLocation(computer, path, false, policy);
    addBackslash(path);
    // Without a task the result is the computer's own directory.
    if (task) appendTaskPart(*task, path, policy);
    paths.push_back(path);
  }
  connectUncLocations(area);
  return paths;
}

}  // namespace

// A stored location is only formatted, by the policy kept in the task. Otherwise a location is
// chosen, written to the database and then formatted by the policy of the area it came from. Both
// ways end in one connect, which may follow the formatting because no directory is created here.
std::string getSynchFilesStorageLocation(DataObjects::TaskDataObject& task) {
  std::string path = task.synchLocation;
  DataObjects::StorageGroupType groupType = DataObjects::OnlineStorageGroup;
  if (!path.empty()) {
    formatTaskLocation(task, path, false, task.synchLocationPathPolicy);
    // A standalone task's stored location is connected as secondary storage; a newly chosen one
    // stays with the online group.
    if (task.standalone) groupType = DataObjects::SecondaryStorageGroup;
  } else {
    std::vector<PoolStorageGroup> area = StorageLocations::loadRaidArea();
    path = getNewSynchFilesStorageArea(area);
    requireLocationPath(path);
    {
      DatabaseInterfaces::DbInterfaceManager manager;
      // The bare path is stored, before any level is appended, since later calls format the stored
      // value again. Storing "D:\v\pc_12\Daily\" would add the computer and task levels twice. If
      // the update reports failure, only a warning is logged and the caller still gets its path.
      if (!manager.administratorInterface()->updateTaskSynchFilesLocation(task, path))
        log_show(kModule, kWarning, "The synchronization files location of task %s was not stored",
                 shown(task.toLogString()).c_str());
    }
    formatTaskLocation(task, path, false, StorageLocations::getPathFormattingPolicy(area, path, task.standalone));
  }
  connectLocation(path, groupType);
  return path;
}

std::string getNewSynchFilesStorageArea(std::vector<PoolStorageGroup>& groups) {
  // Asks for room for one synchronisation or log allocation, 10240 bytes unless configured
  // otherwise, and chooses as for an index file.
  return chooseLocation(groups, synchAndLogAllocationSize(), StoragePolicyDataObject::IndexFileType, nullptr);
}

std::string getNewComputerStorageArea() {
  std::vector<PoolStorageGroup> area = StorageLocations::loadRaidArea();
  // Returns the bare location path: nothing is connected, formatted or created at this point.
  return getNewSynchFilesStorageArea(area);
}

std::string getComputerStorageLocation(DataObjects::ComputerDataObject& computer) {
  std::string path = computer.storageLocation;
  if (path.empty()) throw std::runtime_error("The Computer location is not specified");
  // Connects the location path itself, before the computer's directory is appended.
  connectLocation(path, DataObjects::OnlineStorageGroup);
  formatComputerLocation(computer, path, false, computer.storageLocationPathPolicy);
  return path;
}

std::string getComputerStorageLocationByTask(DataObjects::TaskDataObject& task) {
  DataObjects::ComputerDataObject computer;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.applicationInterface()->getComputerByID(task.computerId, computer);
  }
  std::string path = computer.storageLocation;
  if (path.empty()) throw std::runtime_error("The Computer location is not specified");
  formatComputerLocation(computer, path, false, computer.storageLocationPathPolicy);
  addBackslash(path);
  connectLocation(path, DataObjects::OnlineStorageGroup);
  return path;
}

std::string getNextFileLocation(DataObjects::ComputerDataObject& computer, bool create) {
  std::vector<PoolStorageGroup> area = StorageLocations::loadRaidArea();
  std::string path = getNewSynchFilesStorageArea(area);
  // Connecting comes before formatting, as the latter creates the directory when `create` is set.
  connectLocation(path, DataObjects::OnlineStorageGroup);
  formatComputerLocation(computer, path, create, StorageLocations::getPathFormattingPolicy(area, path, false));
  return path;
}

std::string getNextFileLocation(DataObjects::TaskDataObject& task, std::string& fileName, bool create) {
  // NoFileType only fills the parameter: chooseLocation goes by the file name whenever it is given
  // one.
  return taskLocationOnNewArea(task, synchAndLogAllocationSize(), StoragePolicyDataObject::NoFileType, &fileName,
                               create);
}

std::string getNextFileLocation(DataObjects::TaskDataObject& task,
                                DataObjects::StoragePolicyDataObject::FileType fileType, bool create) {
  // A null file name makes chooseLocation go by the file type.
  return taskLocationOnNewArea(task, synchAndLogAllocationSize(), fileType, nullptr, create);
}

std::string getNextSsiFileLocation(DataObjects::TaskDataObject& task, bool create) {
  std::vector<PoolStorageGroup> area = StorageLocations::loadRaidArea();
  // Asks for 1073741824 bytes (1 GiB) unless configured otherwise, far more than the 10240 of the
  // other requests, so a location is judged by the room a data file needs.
  std::string path = chooseLocation(area, ssiAllocationSize(), StoragePolicyDataObject::DataFileType, nullptr);
  formatTaskLocation(task, path, create, StorageLocations::getPathFormattingPolicy(area, path, false));
  // Covers every UNC location of the first group, not just the chosen one.
  connectUncLocations(area);
  return path;
}

std::vector<std::string> getAllFileLocations(DataObjects::TaskDataObject& task) {
  DataObjects::ComputerDataObject computer;
  {
    StorageGroupsLocations::AdministratorSession administrator;
    computer = taskComputer(*administrator, task);
  }
  return locationsOfFirstGroup(computer, &task);
}

std::vector<std::string> getAllComputerLocationsForTask(DataObjects::ComputerDataObject& computer) {
  return locationsOfFirstGroup(computer, nullptr);
}

std::string getArchivePathAndConnect(DataObjects::TaskDataObject& task) {
  const std::vector<StorageGroupsLocations::StorageGroup> area = StorageLocations::loadArchiveArea();
  const StorageGroupsLocations::StorageGroup wanted(task.archiveGroup);
  for (const StorageGroupsLocations::StorageGroup& group : area) {
    // A matching group without locations is passed over like a foreign one, so if no other group
    // matches, the call ends in the "Could not find" error below.
    if (!(group == wanted) || group.locations.empty()) continue;
    std::string path = group.locations.front().path();
    requireLocationPath(path);
    connectLocation(path, DataObjects::ArchiveStorageGroup);
    return path;
  }
  throw std::runtime_error(
      VaultUtilities::formatMessage("Could not find storage group: '%s'", shown(task.archiveGroup).c_str()));
}

void formatComputerLocation(DataObjects::ComputerDataObject& computer, std::string& path, bool create,
                            PathFormattingPolicy::FormattingPolicy policy) {
  // DefaultPolicy is resolved first, so the branches below see a concrete layout. The parameter is
  // a copy: formatTaskLocation still holds 4 when it calls appendTaskPart, which adds the task
  // level for every value but in place. For example "D:\v", policy 4, setting 0, host "pc" and
  // location id 12 give "D:\v\pc_12\".
  if (policy == PathFormattingPolicy::DefaultPolicy)
    policy = setting("PrependCustomerToDirectory", 0) != 0 ? PathFormattingPolicy::CustomerHostLocation
                                                           : PathFormattingPolicy::HostLocation;
  requireLocationPath(path);
  addBackslash(path);
  // Only the layouts that name the computer need the database.
  if (policy == PathFormattingPolicy::HostLocation || policy == PathFormattingPolicy::CustomerHostLocation ||
      policy == PathFormattingPolicy::AccountHost) {
    StorageGroupsLocations::AdministratorSession administrator;
    // The account layout needs the administrator interface to find users and accounts; the other
    // two share one function and differ only in the customer level.
    if (policy == PathFormattingPolicy::AccountHost)
      path += formatAccountUserComputerSuffix(*administrator, computer);
    else
      path += formatStdComputerSuffix(*administrator, computer, policy == PathFormattingPolicy::CustomerHostLocation);
  }
  if (create) createDirectory(path);
}

// Builds the path in two steps, computer part and then task part: "D:\v" with policy 1, host "pc",
// location id 12 and task "Daily" becomes "D:\v\pc_12\Daily\". The same policy value must go to
// both steps so that they agree on the in-place layout.
void formatTaskLocation(DataObjects::ComputerDataObject& computer, DataObjects::TaskDataObject& task,
                        std::string& path, bool create, PathFormattingPolicy::FormattingPolicy policy) {
  // Refused before any level is made.
  if (policy != PathFormattingPolicy::InPlaceLocation) checkComponent("task name", task.name);
  formatComputerLocation(computer, path, create, policy);
  appendTaskPart(task, path, policy);
  if (create) createDirectory(path);
}

void formatTaskLocation(DataObjects::TaskDataObject& task, std::string& path, bool create,
                        PathFormattingPolicy::FormattingPolicy policy) {
  // A standalone task needs no computer record, so this path works without the database. Its
  // policy and name are ignored and no backslash is added.
  if (task.standalone) {
    requireLocationPath(path);
    if (create) createDirectory(path);
    return;
  }
  DataObjects::ComputerDataObject computer;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    computer = taskComputer(*manager.applicationInterface(), task);
  }
  formatTaskLocation(computer, task, path, create, policy);
}

void formatTaskLocation(DataObjects::TaskDataObject& task, StorageGroupsLocations::StorageLocationWrapper& location,
                        bool create) {
  std::string path = location.path();
  formatTaskLocation(task, path, create, location.pathFormattingPolicy());
  // The wrapper now holds the task's directory, so a second call on the same wrapper would append
  // the levels again in layouts that have them.
  location.path(path);
}

// Goes from the computer's location id to the location, from there to the customer, and takes its
// short name: "ACME", host "pc" and location id 12 give "ACME\pc_12\". Without a host name only
// "ACME\" is left, or an empty suffix if no customer was asked for.
std::string formatStdComputerSuffix(DatabaseInterfaces::ApplicationInterface& application,
                                    DataObjects::ComputerDataObject& computer, bool withCustomer) {
  std::string suffix;
  if (withCustomer) {
    DataObjects::LocationDataObject location;
    application.getCustomerLocationByCustomerLocationID(computer.locationId, location);
    DataObjects::CustomerDataObject customer;
    application.getCustomerByCustomerID(location.customerId, customer);
    // Checked before joining; an empty short name raises here instead of silently dropping the
    // customer level.
    checkComponent("customer short name", customer.shortName);
    suffix = customer.shortName + "\\";
  }
  if (!computer.hostName.empty()) {
    // The location id follows the host name, so a trailing dot or blank does not end the folder
    // name and is let through.
    checkComponent("host name", computer.hostName, false);
    suffix += VaultUtilities::formatMessage("%s_%d\\", computer.hostName.c_str(),
                                            static_cast<int>(computer.locationId));
  }
  return suffix;
}

// Only the first user returned decides the account. Unlike formatStdComputerSuffix, this refuses
// an empty host name, and the host name stands without the location id: account "ops" and host
// "pc" give "ops\pc\".
std::string formatAccountUserComputerSuffix(DatabaseInterfaces::AdministratorInterface& administrator,
                                            DataObjects::ComputerDataObject& computer) {
  std::vector<DataObjects::UserDataObject> users;
  administrator.selectUserByComputerID(computer.id, users);
  if (users.empty())
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Could not determine associated user[s] for computer '%s' (%d), can't format path",
        shown(computer.hostName).c_str(), static_cast<int>(computer.id)));
  DataObjects::VaultAccountDataObject account;
  administrator.selectAccountsByID(users.front().vaultAccountId, account);
  checkComponent("account short name", account.shortName);
  // The host name is the whole folder name here, so a trailing dot or blank is refused as well.
  checkComponent("host name", computer.hostName);
  return account.shortName + "\\" + computer.hostName + "\\";
}

// Local paths return at once, so callers can pass a path without testing it first. The policy
// object is owned here and lives until connectPath has returned.
void connectLocation(std::string& path, DataObjects::StorageGroupType groupType) {
  if (!VFileName::isUNC(path)) return;
  std::unique_ptr<StorageGroupsLocations::AbstractConnectionPolicy> policy;
  switch (groupType) {
    case DataObjects::SecondaryStorageGroup:
    case DataObjects::NoStorageGroup:
      policy.reset(new StorageGroupsLocations::SecondaryStorageConnectionPolicy);
      break;
    case DataObjects::ArchiveStorageGroup:
      policy.reset(new StorageGroupsLocations::ArchiveStorageConnectionPolicy);
      break;
    // Online storage and any group type not named above are connected as primary.
    default:
      policy.reset(new StorageGroupsLocations::PrimaryStorageConnectionPolicy);
      break;
  }
  bool permanent = true;
  DeviceShareManager::instance().connectPath(path, *policy, groupType, &permanent, false);
}

void connectUncLocations(std::vector<PoolStorageGroup>& groups) {
  if (groups.empty()) return;
  for (const StorageGroupsLocations::StorageLocationWrapper& location : groups.front().locations) {
    // connectLocation takes a reference it may change, so it gets a copy and the group's own path
    // stays as it is.
    std::string path = location.path();
    if (VFileName::isUNC(path)) connectLocation(path, DataObjects::OnlineStorageGroup);
  }
}

}  // namespace TaskStorageDescriptor
