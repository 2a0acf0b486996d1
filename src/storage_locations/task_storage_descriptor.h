#pragma once
// TaskStorageDescriptor: where a task's and a computer's files live on the
// storage locations. Each location lays out its directories by a path
// formatting policy (P the location path, H_L the host name and location id,
// C the customer, A the account, N the task; computer and task directory):
//   0  P\ and P\ (in place)
//   1  P\H_L\ and P\H_L\N\ ;
//   2  P\C\H_L\ and P\C\H_L\N\ ;
//   3  P\A\H\ and P\A\H\N\ ;
//   4  as 2 with "PrependCustomerToDirectory" nonzero, else as 1
//   other P\ and P\N\ ;
// H_L\ is left out when the host name is empty; a standalone task has the
// location path itself as its directory.
//
// Names joined into a directory are checked: an empty one where a directory
// level needs it, ".", "..", or one holding "\", "/", ":", <>"|?* or a control
// character raises std::runtime_error naming it, so no record can lead a
// path out of its location. An empty location path is refused the same way.
//
// Factories and interfaces of the vault database are the calls' own and are
// destroyed on every exit. UNC locations are connected through the process's
// DeviceShareManager.

#include <string>
#include <vector>

#include "database/computer_data_object.h"
#include "database/database_interfaces.h"
#include "database/storage_group_data_object.h"
#include "database/storage_policy_data_object.h"
#include "database/task_data_object.h"
#include "storage_locations/storage_group.h"
#include "storage_locations/storage_location_wrapper.h"

namespace PathFormattingPolicy {

// The values of the table above; other values lay out as "other".
typedef unsigned FormattingPolicy;
constexpr FormattingPolicy InPlaceLocation = 0;
constexpr FormattingPolicy HostLocation = 1;
constexpr FormattingPolicy CustomerHostLocation = 2;
constexpr FormattingPolicy AccountHost = 3;
constexpr FormattingPolicy DefaultPolicy = 4;

}  // namespace PathFormattingPolicy

namespace TaskStorageDescriptor {

using StorageGroupsLocations::PoolStorageGroup;

// The task's directory for synchronisation and log files, connected. A task
// without a synchronisation location gets one chosen from the online area
// and stored in the database (the record passed in keeps its empty field).
std::string getSynchFilesStorageLocation(DataObjects::TaskDataObject& task);

// A location path of the first group chosen for synchronisation files
// ("SynchAndLogAllocationSize" bytes).
std::string getNewSynchFilesStorageArea(std::vector<PoolStorageGroup>& groups);
// The same from the online area, for a new computer.
std::string getNewComputerStorageArea();

// The computer's directory on its own storage location; std::runtime_error
// "The Computer location is not specified" when it has none.
std::string getComputerStorageLocation(DataObjects::ComputerDataObject& computer);
// The same for the task's computer, with a trailing backslash.
std::string getComputerStorageLocationByTask(DataObjects::TaskDataObject& task);

// Directories on a location newly chosen from the online area, made when
// `create` is set.
std::string getNextFileLocation(DataObjects::ComputerDataObject& computer, bool create);
std::string getNextFileLocation(DataObjects::TaskDataObject& task, std::string& fileName, bool create);
std::string getNextFileLocation(DataObjects::TaskDataObject& task,
                                DataObjects::StoragePolicyDataObject::FileType fileType, bool create);
// For a safeset data file ("SsiAllocationSize" bytes).
std::string getNextSsiFileLocation(DataObjects::TaskDataObject& task, bool create);

// The task's (the computer's) directory on every location of the online
// group, in the group's order.
std::vector<std::string> getAllFileLocations(DataObjects::TaskDataObject& task);
std::vector<std::string> getAllComputerLocationsForTask(DataObjects::ComputerDataObject& computer);

// The first location of the archive group named by the task (ignoring
// case), connected; std::runtime_error "Could not find storage group: '%s'".
std::string getArchivePathAndConnect(DataObjects::TaskDataObject& task);

// Append the computer part (and the task part) to `path` by `policy`; with
// `create` the directory is made with its parents (VaultUtilities::Error
// 1/4099 "Failed to create %s").
void formatComputerLocation(DataObjects::ComputerDataObject& computer, std::string& path, bool create,
                            PathFormattingPolicy::FormattingPolicy policy);
void formatTaskLocation(DataObjects::ComputerDataObject& computer, DataObjects::TaskDataObject& task,
                        std::string& path, bool create, PathFormattingPolicy::FormattingPolicy policy);
// Reads the task's computer first (none found raises); a standalone task
// keeps `path` as it is.
void formatTaskLocation(DataObjects::TaskDataObject& task, std::string& path, bool create,
                        PathFormattingPolicy::FormattingPolicy policy);
// The wrapper's path becomes the task's directory under it, by its own policy.
void formatTaskLocation(DataObjects::TaskDataObject& task, StorageGroupsLocations::StorageLocationWrapper& location,
                        bool create);

// "C\" (when asked) followed by "H_L\" (when there is a host name).
std::string formatStdComputerSuffix(DatabaseInterfaces::ApplicationInterface& application,
                                    DataObjects::ComputerDataObject& computer, bool withCustomer);
// "A\H\" of the account of the first user linked to the computer.
std::string formatAccountUserComputerSuffix(DatabaseInterfaces::AdministratorInterface& administrator,
                                            DataObjects::ComputerDataObject& computer);

// Connects a UNC path (others are left alone) by the policy of its area:
// 1 and 255 secondary, 2 archive, else primary.
void connectLocation(std::string& path, DataObjects::StorageGroupType groupType);
// Connects every UNC location of the first group as primary storage.
void connectUncLocations(std::vector<PoolStorageGroup>& groups);

}  // namespace TaskStorageDescriptor
