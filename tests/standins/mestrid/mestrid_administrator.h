#pragma once
// The administrator (and application) interface of the stand-in vault
// database library, over PostgreSQL. It implements the operations the vault
// calls so far; the rest keep the interface's "not implemented" bodies.

#include <memory>

#include "database/database_interfaces.h"
#include "tests/standins/mestrid/pg_session.h"

namespace mestrid {

class MestridAdministrator : public DatabaseInterfaces::AdministratorInterface {
 public:
  explicit MestridAdministrator(const DatabaseInterfaces::DatabaseConfiguration& configuration)
      : session_(configuration) {}

  void deleteGlobalSetting(const std::string& name) override;

  bool getVaultByHostName(const std::string& hostName, DataObjects::VaultDataObject& vault) override;
  bool getVaultByVaultID(std::uint32_t vaultId, DataObjects::VaultDataObject& vault) override;
  void getVaults(std::vector<DataObjects::VaultDataObject>& vaults) override;
  void getFileCacheConfiguration(std::vector<ReadFileCacheSetting>& settings) override;

  // The account tree, by id: only the fields the vault's mail reads.
  bool getComputerByID(std::uint32_t computerId, DataObjects::ComputerDataObject& computer) override;
  bool getCustomerLocationByCustomerLocationID(std::uint32_t locationId,
                                               DataObjects::LocationDataObject& location) override;
  bool getCustomerByCustomerID(std::uint32_t customerId, DataObjects::CustomerDataObject& customer) override;

  // Handshake look-ups; the names come from agents not yet authenticated.
  bool findVaultAccount(const std::string& accountName, DataObjects::VaultAccountDataObject& account) override;
  bool findAccountUser(std::uint32_t accountId, const std::string& userName,
                       DataObjects::UserDataObject& user) override;

  // Users linked to a computer, in link order, and an account by id.
  void selectUserByComputerID(std::uint32_t computerId, std::vector<DataObjects::UserDataObject>& users) override;
  bool selectAccountsByID(std::uint32_t accountId, DataObjects::VaultAccountDataObject& account) override;

  // A task's activity records, oldest first. The time is stored with its
  // fields as given (the database keeps no zone) and read back as UTC.
  void getActivityByTaskID(std::uint32_t taskId, std::vector<VActivityEntry>& entries) override;
  bool addActivity(std::uint32_t taskId, std::int32_t resourceType, std::int32_t entryType, std::int32_t locationType,
                   std::int32_t taskType, std::uint32_t mediaCode, std::uint32_t quantityLow,
                   std::uint32_t quantityHigh, std::uint32_t time0, std::uint32_t time1, std::uint32_t time2,
                   std::uint32_t time3, std::uint32_t entryTaskId, std::uint32_t synchNumber,
                   std::uint32_t entryId) override;

  // The rest of the account tree, its lists in id order, and the object
  // states (mestrid_account_tree.cpp).
  void selectAccountByLocationID(std::uint32_t locationId,
                                 std::vector<DataObjects::VaultAccountDataObject>& accounts) override;
  bool updateAccount(const DataObjects::VaultAccountDataObject& account) override;
  bool selectUserByID(std::uint32_t userId, DataObjects::UserDataObject& user) override;
  void selectUserByAccountID(std::uint32_t accountId, std::vector<DataObjects::UserDataObject>& users) override;
  bool updateUser(const DataObjects::UserDataObject& user) override;
  void getCustomers(std::vector<DataObjects::CustomerDataObject>& customers) override;
  void getCustomerLocationByCustomerID(std::uint32_t customerId,
                                       std::vector<DataObjects::LocationDataObject>& locations) override;
  void getComputersByLocation(std::uint32_t locationId, std::vector<DataObjects::ComputerDataObject>& computers) override;
  bool getComputerByGUID(const std::string& guid, DataObjects::ComputerDataObject& computer) override;
  bool selectTaskByGUID(const std::string& guid, DataObjects::TaskDataObject& task) override;
  void selectTaskByComputerID(std::uint32_t computerId, std::vector<DataObjects::TaskDataObject>& tasks) override;
  bool fillObjectStates(DatabaseInterfaces::ObjectStateMap& states) override;

  bool selectTaskByID(std::uint32_t taskId, DataObjects::TaskDataObject& task) override;
  // A task of the computer by its name (letter case as the column's rule);
  // a new task answers its id; removing a task removes its pool shares.
  bool findComputerTask(std::uint32_t computerId, const std::string& taskName,
                        DataObjects::TaskDataObject& task) override;
  std::uint32_t addTask(std::uint32_t computerId, const DataObjects::TaskDataObject& task) override;
  bool removeTaskByTaskID(std::uint32_t taskId) override;
  // Pools have no number of their own here: addPool answers 1 once added.
  std::uint32_t addPool(const DataObjects::PoolDataObject& pool) override;
  bool associateTaskAndPool(std::uint32_t taskId, const std::string& poolGuid) override;
  bool updateTask(const DataObjects::TaskDataObject& task) override;
  bool updateTaskSynchFilesLocation(const DataObjects::TaskDataObject& task, const std::string& path) override;
  std::string getTaskHierarchy(std::uint32_t taskId) override;
  std::string getTaskHierarchy(const std::string& taskGuid) override;

  void getStorageGroupsByType(std::int32_t type, std::vector<DataObjects::StorageGroupDataObject>& groups) override;
  void getStorageLocationsByStorageGroup(std::uint32_t groupId,
                                         std::vector<DataObjects::StorageLocationDataObject>& locations) override;
  void saveStorageGroups(std::int32_t type, const DatabaseInterfaces::StorageGroupSaveMap& groups) override;
  bool getStoragePolicy(const std::string& name, DataObjects::StoragePolicyDataObject& policy) override;
  void getFileTypes(PoolVersion version, DatabaseInterfaces::FileTypeTable& fileTypes) override;

  // One pool by GUID (the GUID compared without regard to case), a task's
  // pools in GUID order, a pool's tasks in id order, a task's share of one,
  // and their updates (mestrid_pools.cpp).
  bool getPoolByGuid(const std::string& poolGuid, DataObjects::PoolDataObject& pool) override;
  void getTaskPools(std::uint32_t taskId, std::vector<DataObjects::PoolDataObject>& pools) override;
  void getPoolTasks(const std::string& poolGuid, std::vector<DataObjects::TaskDataObject>& tasks) override;
  bool updatePoolIndexLocation(const std::string& poolGuid, const std::string& path,
                               std::int32_t poolLocation) override;
  bool getTaskShareInPool(std::uint32_t taskId, const std::string& poolGuid, std::int64_t& physicalSize,
                          std::int64_t& usedSize) override;
  // The pool's version, sizes and index locations (by path); the task's
  // share of the pool. False when there is no such row.
  bool updatePool(const DataObjects::PoolDataObject& pool) override;
  bool updateTaskShareInPool(std::uint32_t taskId, const std::string& poolGuid, std::int64_t physicalSize,
                             std::int64_t usedSize) override;

  // A task's original size and its secondary storage records in id order
  // (mestrid_secondary.cpp).
  bool setTaskOriginalSize(std::uint32_t taskId, std::uint64_t originalSize) override;
  void getTaskSecondaryStorages(std::uint32_t taskId,
                                std::vector<DataObjects::SecondaryStorageDataObject>& storages) override;
  bool getSecondaryStorageByPoolGuid(const std::string& poolGuid,
                                     DataObjects::SecondaryStorageDataObject& storage) override;
  bool updateSecondaryPool(std::uint32_t recordId, const DataObjects::SecondaryStorageDataObject& storage) override;

 protected:
  DatabaseInterfaces::ConfigSourceType _getGlobalSetting(const std::string& name, std::string& value,
                                                         const std::string& defaultValue) override;
  void _updateGlobalSetting(const std::string& name, const std::string& value) override;

 private:
  std::uint32_t saveGroup(const std::string& typeCode, const DataObjects::StorageGroupDataObject& group);
  std::uint32_t saveLocation(std::uint32_t groupId, const DataObjects::StorageLocationDataObject& location);
  std::uint32_t storagePolicyId(const std::string& name);
  std::string taskHierarchy(const std::string& condition, const SqlValue& value);
  // The ids a query gives, in its order.
  std::vector<std::uint32_t> ids(const char* sql, const SqlValue& value);
  ObjectDisabilityState objectState(const DIVAObjectIdentifier& object);

  PgSession session_;
};

}  // namespace mestrid
