#pragma once
// The boundary of the vault database library: the factory and the
// interfaces it makes, the records they take, the names the library exports,
// and how a process gets a factory.
//
// Every operation that the vault's code calls is declared here, once. The
// library implements those it supports; the others keep the bodies below,
// which raise NotImplementedError, so a library (or an in-memory stand-in in
// a test) implements only what it is asked for. Interfaces and factories
// made by the library belong to the caller, who deletes them through their
// virtual destructors; an interface outlives the factory that made it.
//
// Reads of one record take a key and the record to fill and answer true when
// found; list reads take a key and the vector to fill, in the library's
// order; updates take the record and answer true when a row was written.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/global_setting_interface.h"
#include "database/computer_data_object.h"
#include "database/customer_data_object.h"
#include "database/location_data_object.h"
#include "database/object_state.h"
#include "database/storage_group_data_object.h"
#include "database/storage_location_data_object.h"
#include "database/storage_policy_data_object.h"
#include "database/task_data_object.h"
#include "database/user_data_object.h"
#include "database/vault_account_data_object.h"
#include "database/vault_data_object.h"

// Records of other areas, defined with the code that reads them.
struct ReadFileCacheSetting;  // storage_io/read_file_cache_setting.h
class VActivityEntry;         // an activity record of a task
enum PoolVersion : std::int32_t;  // pool format version; 50 for a new pool

namespace DataObjects {
class PoolDataObject;
class SecondaryStorageDataObject;  // a task's pool on secondary storage
class ReplicationChannel;
class ReplicationNode;
class ReplicationPackage;  // database/replication_package.h
class ReplicationThrottling;
// Passed to the library unchanged; the replication code gives it meaning.
enum ReplicationDirection : std::int32_t;
}  // namespace DataObjects

namespace DatabaseInterfaces {

// An operation that the loaded database library does not implement.
class NotImplementedError : public std::runtime_error {
 public:
  explicit NotImplementedError(const char* operation);
};

// Raises NotImplementedError for `operation`.
[[noreturn]] void notImplemented(const char* operation);

// File-name extensions (no dot) to file types, compared without regard to case.
struct FileTypeNameLess {
  bool operator()(const std::string& left, const std::string& right) const;
};
typedef std::map<std::string, DataObjects::StoragePolicyDataObject::FileType, FileTypeNameLess> FileTypeTable;

// The storage groups of one area with their locations, as they are saved.
typedef std::map<DataObjects::StorageGroupDataObject, std::vector<DataObjects::StorageLocationDataObject>>
    StorageGroupSaveMap;

typedef std::map<DIVAObjectIdentifier, ObjectDisabilityState> ObjectStateMap;

// The base bodies name their parameters for the reader only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

// Reads of the account tree, activity records and file-cache settings. Its
// settings operations (GlobalSettingInterface) work on the database's global
// parameters by name.
class ApplicationInterface : public GlobalSettingInterface {
 public:
  ~ApplicationInterface() override;

  virtual bool getVaultByHostName(const std::string& hostName, DataObjects::VaultDataObject& vault) {
    notImplemented("getVaultByHostName");
  }
  virtual bool getVaultByVaultID(std::uint32_t vaultId, DataObjects::VaultDataObject& vault) {
    notImplemented("getVaultByVaultID");
  }
  virtual bool getCustomerByCustomerID(std::uint32_t customerId, DataObjects::CustomerDataObject& customer) {
    notImplemented("getCustomerByCustomerID");
  }
  virtual bool getCustomerLocationByCustomerLocationID(std::uint32_t locationId,
                                                       DataObjects::LocationDataObject& location) {
    notImplemented("getCustomerLocationByCustomerLocationID");
  }
  virtual bool getComputerByID(std::uint32_t computerId, DataObjects::ComputerDataObject& computer) {
    notImplemented("getComputerByID");
  }
  virtual void getActivityByTaskID(std::uint32_t taskId, std::vector<VActivityEntry>& entries) {
    notImplemented("getActivityByTaskID");
  }
  // One activity record: the media code's three bytes packed low to high,
  // the quantity as its two 32-bit halves, the date-time as the four words
  // of its isotime.
  virtual bool addActivity(std::uint32_t taskId, std::int32_t resourceType, std::int32_t entryType,
                           std::int32_t locationType, std::int32_t taskType, std::uint32_t mediaCode,
                           std::uint32_t quantityLow, std::uint32_t quantityHigh, std::uint32_t time0,
                           std::uint32_t time1, std::uint32_t time2, std::uint32_t time3, std::uint32_t entryTaskId,
                           std::uint32_t synchNumber, std::uint32_t entryId) {
    notImplemented("addActivity");
  }
  virtual void getFileCacheConfiguration(std::vector<ReadFileCacheSetting>& settings) {
    notImplemented("getFileCacheConfiguration");
  }

  // Secondary storage of a task (the pool code also calls this getTaskSecondaryPools).
  virtual void getTaskSecondaryStorages(std::uint32_t taskId,
                                        std::vector<DataObjects::SecondaryStorageDataObject>& storages) {
    notImplemented("getTaskSecondaryStorages");
  }
  virtual bool getSecondaryStorageByPoolGuid(const std::string& poolGuid,
                                             DataObjects::SecondaryStorageDataObject& storage) {
    notImplemented("getSecondaryStorageByPoolGuid");
  }
  virtual bool findVaultAccount(const std::string& accountName, DataObjects::VaultAccountDataObject& account) {
    notImplemented("findVaultAccount");
  }
  virtual bool findAccountUser(std::uint32_t accountId, const std::string& userName,
                               DataObjects::UserDataObject& user) {
    notImplemented("findAccountUser");
  }
  virtual bool getPoolByGuid(const std::string& poolGuid, DataObjects::PoolDataObject& pool) {
    notImplemented("getPoolByGuid");
  }
  virtual void getTaskPools(std::uint32_t taskId, std::vector<DataObjects::PoolDataObject>& pools) {
    notImplemented("getTaskPools");
  }
};

// Everything the application interface reads, and the changes.
class AdministratorInterface : public ApplicationInterface {
 public:
  ~AdministratorInterface() override;

  // The account tree. The pool code names some of these apart:
  // getCustomerLocations, getAccountUsers, getLocationAccounts,
  // getLocationComputers, getComputerTasks, getTaskByGuid, getTaskById.
  virtual void getCustomerLocationByCustomerID(std::uint32_t customerId,
                                               std::vector<DataObjects::LocationDataObject>& locations) {
    notImplemented("getCustomerLocationByCustomerID");
  }
  virtual bool selectAccountsByID(std::uint32_t accountId, DataObjects::VaultAccountDataObject& account) {
    notImplemented("selectAccountsByID");
  }
  virtual bool selectUserByID(std::uint32_t userId, DataObjects::UserDataObject& user) {
    notImplemented("selectUserByID");
  }
  virtual bool getComputerByGUID(const std::string& guid, DataObjects::ComputerDataObject& computer) {
    notImplemented("getComputerByGUID");
  }
  virtual void getComputersByLocation(std::uint32_t locationId,
                                      std::vector<DataObjects::ComputerDataObject>& computers) {
    notImplemented("getComputersByLocation");
  }
  virtual bool selectTaskByGUID(const std::string& guid, DataObjects::TaskDataObject& task) {
    notImplemented("selectTaskByGUID");
  }
  virtual bool selectTaskByID(std::uint32_t taskId, DataObjects::TaskDataObject& task) {
    notImplemented("selectTaskByID");
  }
  virtual void selectTaskByComputerID(std::uint32_t computerId, std::vector<DataObjects::TaskDataObject>& tasks) {
    notImplemented("selectTaskByComputerID");
  }
  virtual void getVaults(std::vector<DataObjects::VaultDataObject>& vaults) { notImplemented("getVaults"); }
  virtual bool updateAccount(const DataObjects::VaultAccountDataObject& account) { notImplemented("updateAccount"); }
  virtual void selectAccountByLocationID(std::uint32_t locationId,
                                         std::vector<DataObjects::VaultAccountDataObject>& accounts) {
    notImplemented("selectAccountByLocationID");
  }
  virtual bool updateUser(const DataObjects::UserDataObject& user) { notImplemented("updateUser"); }
  virtual void selectUserByAccountID(std::uint32_t accountId, std::vector<DataObjects::UserDataObject>& users) {
    notImplemented("selectUserByAccountID");
  }
  virtual void selectUserByComputerID(std::uint32_t computerId, std::vector<DataObjects::UserDataObject>& users) {
    notImplemented("selectUserByComputerID");
  }
  virtual void getCustomers(std::vector<DataObjects::CustomerDataObject>& customers) { notImplemented("getCustomers"); }

  // Tasks. addTask answers the new task's id, 0 when none was made (the
  // pool code calls it addTaskForComputer, and removeTaskByTaskID deleteTask).
  virtual std::uint32_t addTask(std::uint32_t computerId, const DataObjects::TaskDataObject& task) {
    notImplemented("addTask");
  }
  virtual bool removeTaskByTaskID(std::uint32_t taskId) { notImplemented("removeTaskByTaskID"); }
  virtual bool updateTask(const DataObjects::TaskDataObject& task) { notImplemented("updateTask"); }
  virtual bool updateTaskSynchFilesLocation(const DataObjects::TaskDataObject& task, const std::string& path) {
    notImplemented("updateTaskSynchFilesLocation");
  }
  virtual bool findComputerTask(std::uint32_t computerId, const std::string& taskName,
                                DataObjects::TaskDataObject& task) {
    notImplemented("findComputerTask");
  }
  virtual bool setTaskOriginalSize(std::uint32_t taskId, std::uint64_t originalSize) {
    notImplemented("setTaskOriginalSize");
  }
  // The task's display hierarchy, by id or by GUID text.
  virtual std::string getTaskHierarchy(std::uint32_t taskId) { notImplemented("getTaskHierarchy"); }
  virtual std::string getTaskHierarchy(const std::string& taskGuid) { notImplemented("getTaskHierarchy"); }

  // Object states of the vault protocol.
  virtual bool fillObjectStates(ObjectStateMap& states) { notImplemented("fillObjectStates"); }

  // Storage areas and policies; `type` is a DataObjects::StorageGroupType.
  virtual void getStorageGroupsByType(std::int32_t type, std::vector<DataObjects::StorageGroupDataObject>& groups) {
    notImplemented("getStorageGroupsByType");
  }
  virtual void getStorageLocationsByStorageGroup(std::uint32_t groupId,
                                                 std::vector<DataObjects::StorageLocationDataObject>& locations) {
    notImplemented("getStorageLocationsByStorageGroup");
  }
  // The groups and locations of the area become those of `groups`.
  virtual void saveStorageGroups(std::int32_t type, const StorageGroupSaveMap& groups) {
    notImplemented("saveStorageGroups");
  }
  virtual bool getStoragePolicy(const std::string& name, DataObjects::StoragePolicyDataObject& policy) {
    notImplemented("getStoragePolicy");
  }
  virtual void getFileTypes(PoolVersion version, FileTypeTable& fileTypes) { notImplemented("getFileTypes"); }

  // Pools and their shares; sizes in bytes. addPool answers the new pool's
  // id. getTaskShareInPool is also called getTaskPoolSizes.
  virtual void getPoolTasks(const std::string& poolGuid, std::vector<DataObjects::TaskDataObject>& tasks) {
    notImplemented("getPoolTasks");
  }
  virtual std::uint32_t addPool(const DataObjects::PoolDataObject& pool) { notImplemented("addPool"); }
  virtual bool updatePool(const DataObjects::PoolDataObject& pool) { notImplemented("updatePool"); }
  // `poolLocation` 0 to 2: which of the pool's index locations.
  virtual bool updatePoolIndexLocation(const std::string& poolGuid, const std::string& path,
                                       std::int32_t poolLocation) {
    notImplemented("updatePoolIndexLocation");
  }
  virtual bool associateTaskAndPool(std::uint32_t taskId, const std::string& poolGuid) {
    notImplemented("associateTaskAndPool");
  }
  virtual bool getTaskShareInPool(std::uint32_t taskId, const std::string& poolGuid, std::int64_t& physicalSize,
                                  std::int64_t& usedSize) {
    notImplemented("getTaskShareInPool");
  }
  virtual bool updateTaskShareInPool(std::uint32_t taskId, const std::string& poolGuid, std::int64_t physicalSize,
                                     std::int64_t usedSize) {
    notImplemented("updateTaskShareInPool");
  }
  virtual bool updateSecondaryPool(std::uint32_t recordId, const DataObjects::SecondaryStorageDataObject& storage) {
    notImplemented("updateSecondaryPool");
  }
};

// Replication state of objects, packages, channels and events.
class ReplicationInterface {
 public:
  virtual ~ReplicationInterface();

  // The callers pass (0 for a task or 1), 1, -1, 0 after the record; the answer is not used.
  virtual bool updateTaskReplProperties(const DataObjects::TaskDataObject& task, std::int32_t arg1, std::int32_t arg2,
                                        std::int32_t arg3, std::int32_t arg4) {
    notImplemented("updateTaskReplProperties");
  }
  virtual bool updateUserReplProperties(const DataObjects::UserDataObject& user, std::int32_t arg1, std::int32_t arg2,
                                        std::int32_t arg3, std::int32_t arg4) {
    notImplemented("updateUserReplProperties");
  }
  virtual bool updateVaultAccountReplProperties(const DataObjects::VaultAccountDataObject& account, std::int32_t arg1,
                                                std::int32_t arg2, std::int32_t arg3, std::int32_t arg4) {
    notImplemented("updateVaultAccountReplProperties");
  }
  // The packages of `direction` that carry the object named by `key`; empty when none.
  virtual void getObjectReplicationPackages(const std::string& key, DataObjects::ReplicationDirection direction,
                                            std::vector<DataObjects::ReplicationPackage>& packages) {
    notImplemented("getObjectReplicationPackages");
  }
  // Called once with false right after the interface is made.
  virtual void prepareReplication(bool prepare) { notImplemented("prepareReplication"); }
  // A replication event for a task whose synchronisation set changed (called with 1, 1, -1).
  virtual bool addReplicationEvent(const DataObjects::TaskDataObject& task, std::int32_t arg1, std::int32_t arg2,
                                   std::int32_t arg3, DataObjects::ReplicationDirection direction) {
    notImplemented("addReplicationEvent");
  }
  virtual bool getReplicationChannel(std::uint32_t channelId, DataObjects::ReplicationChannel& channel) {
    notImplemented("getReplicationChannel");
  }
  virtual bool getReplicationNode(std::uint32_t nodeId, DataObjects::ReplicationNode& node) {
    notImplemented("getReplicationNode");
  }
  // The channel's rows of bandwidth throttling.
  virtual void getReplicationThrottling(std::uint32_t channelId,
                                        std::vector<DataObjects::ReplicationThrottling>& rows) {
    notImplemented("getReplicationThrottling");
  }
};

#pragma GCC diagnostic pop

// No operation of it is called by the vault's own code.
class BillingCodeInterface {
 public:
  virtual ~BillingCodeInterface();
};

// Made by the library, owned by the caller. A null interface means failure.
class VaultInfoFactory {
 public:
  virtual ~VaultInfoFactory();
  virtual ApplicationInterface* createApplicationInterface() = 0;
  virtual AdministratorInterface* createAdministratorInterface() = 0;
  virtual BillingCodeInterface* createBillingCodeInterface() = 0;
  virtual ReplicationInterface* createReplicationInterface() = 0;
};

// The library's backup and diagnostics objects. The vault's code hands the
// factories out as the library gives them and calls none of their
// operations, which stay the library's own.
class SimpleBackupInterface {
 public:
  SimpleBackupInterface() = default;
  SimpleBackupInterface(const SimpleBackupInterface&) = default;
  SimpleBackupInterface& operator=(const SimpleBackupInterface&) = default;
  virtual ~SimpleBackupInterface();
};

class DBDiagnosticsInterface {
 public:
  DBDiagnosticsInterface() = default;
  DBDiagnosticsInterface(const DBDiagnosticsInterface&) = default;
  DBDiagnosticsInterface& operator=(const DBDiagnosticsInterface&) = default;
  virtual ~DBDiagnosticsInterface();
};

class IBackupFactory {
 public:
  virtual ~IBackupFactory();
};

class IDBDiagnosticsFactory {
 public:
  virtual ~IDBDiagnosticsFactory();
};

// The library's exports, by name, with the C calling convention.
constexpr const char* kGetDatabaseFactoryExport = "getDatabaseFactory";
constexpr const char* kGetVaultInfoFactoryExport = "getVaultInfoFactoryInstanceImpl";
constexpr const char* kGetBackupFactoryExport = "getBackupFactory";
constexpr const char* kGetDiagnosticsFactoryExport = "getDBDiagnosticsFactory";
constexpr const char* kInitLibraryExport = "initLibrary";  // optional

extern "C" {
typedef VaultInfoFactory* (*GetVaultInfoFactoryInstanceImplFn)(bool flag);
typedef VaultInfoFactory* (*GetDatabaseFactoryFn)(const char*, const char*, const char*, const char*, const char*);
typedef IBackupFactory* (*GetBackupFactoryFn)();
typedef IDBDiagnosticsFactory* (*GetDBDiagnosticsFactoryFn)();
typedef void (*InitLibraryFn)();
}

typedef VaultInfoFactory* (*FactoryCreator)();

// Installs (null: removes) the creator that answers every request for a
// factory in place of the configured library.
void setFactoryCreator(FactoryCreator creator);

// A new factory owned by the caller: the creator's when one is installed
// (the flag is not passed on), else that of the configured library's
// "getVaultInfoFactoryInstanceImpl" called with the flag. The vault's code
// passes true.
VaultInfoFactory* getVaultInfoFactoryInstance(bool flag);

// The factory of "getDatabaseFactory" of the named library (null: the
// configured one), given the other five texts unchanged.
VaultInfoFactory* getDatabaseFactoryInstance(const char* library, const char* arg1, const char* arg2, const char* arg3,
                                             const char* arg4, const char* arg5);

// The configured library's backup and diagnostics factories, as it gives them.
IBackupFactory* getBackupFactoryInstance();
IDBDiagnosticsFactory* getDBDiagnosticsFactoryInstance();

}  // namespace DatabaseInterfaces

namespace Replication {

// Defaults of replication connections.
class IReplicationInfo {
 public:
  IReplicationInfo() = default;
  IReplicationInfo(const IReplicationInfo&) {}
  IReplicationInfo& operator=(const IReplicationInfo&) { return *this; }
  virtual ~IReplicationInfo();

  static std::uint16_t getDefaultCommandPort();     // 2547
  static std::uint16_t getDefaultDataPort();        // 12547
  static std::string getDefaultTransferProtocol();  // "ptcp"
};

}  // namespace Replication
