#pragma once
// A vault database of the test's own for code that reads and stores tasks:
// tasks by id, every task update made, the hierarchy "cust/loc/host/<name>",
// no replication packages, and a switch that makes task updates fail. Also
// the task's pools with its share of each, its secondary storage records,
// the original sizes stored and the replication events raised; pools by
// GUID (version 50, or the one set) with the tasks that use them; storage
// groups with their locations, default storage policies, no file types. Installed with MemoryTaskDatabase::install().

#include <cctype>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/computer_data_object.h"
#include "database/database_interfaces.h"
#include "database/pool_data_object.h"
#include "database/replication_package.h"
#include "database/secondary_storage_data_object.h"
#include "database/storage_group_data_object.h"
#include "database/storage_location_data_object.h"
#include "database/storage_policy_data_object.h"
#include "database/task_data_object.h"
#include "tests/support/memory_global_settings.h"

namespace vault_test {

class MemoryTaskDatabase : public MemoryGlobalSettings {
 public:
  MemoryTaskDatabase() : MemoryGlobalSettings(settings()) {}

  static std::map<std::string, std::string>& settings() {
    static std::map<std::string, std::string> values;
    return values;
  }
  static std::map<std::uint32_t, DataObjects::TaskDataObject>& tasks() {
    static std::map<std::uint32_t, DataObjects::TaskDataObject> stored;
    return stored;
  }
  static std::vector<DataObjects::TaskDataObject>& updates() {
    static std::vector<DataObjects::TaskDataObject> made;
    return made;
  }
  static bool& failUpdates() {
    static bool value = false;
    return value;
  }
  // Pool GUID and the task's physical size in it, per task.
  static std::map<std::uint32_t, std::vector<std::pair<std::string, std::int64_t>>>& pools() {
    static std::map<std::uint32_t, std::vector<std::pair<std::string, std::int64_t>>> stored;
    return stored;
  }
  static std::vector<DataObjects::SecondaryStorageDataObject>& secondaryStorages() {
    static std::vector<DataObjects::SecondaryStorageDataObject> stored;
    return stored;
  }
  // (task id, size) of every original size stored.
  static std::vector<std::pair<std::uint32_t, std::uint64_t>>& originalSizes() {
    static std::vector<std::pair<std::uint32_t, std::uint64_t>> made;
    return made;
  }
  // Task ids of the replication events raised.
  static std::vector<std::uint32_t>& replicationEvents() {
    static std::vector<std::uint32_t> raised;
    return raised;
  }
  // Pools whose task share getTaskShareInPool does not find.
  static std::vector<std::string>& missingShares() {
    static std::vector<std::string> guids;
    return guids;
  }
  // Format versions of pools other than 50, by GUID.
  static std::map<std::string, std::int32_t>& poolVersions() {
    static std::map<std::string, std::int32_t> stored;
    return stored;
  }
  // Storage groups (their id, type and name set) and each group's locations.
  static std::vector<DataObjects::StorageGroupDataObject>& storageGroups() {
    static std::vector<DataObjects::StorageGroupDataObject> stored;
    return stored;
  }
  static std::map<std::uint32_t, std::vector<DataObjects::StorageLocationDataObject>>& storageLocations() {
    static std::map<std::uint32_t, std::vector<DataObjects::StorageLocationDataObject>> stored;
    return stored;
  }
  // A storage group of `type` with one plain location at `path`.
  static void addStorageGroup(std::uint32_t id, DataObjects::StorageGroupType type, const std::string& name,
                              const std::string& path) {
    DataObjects::StorageGroupDataObject group;
    group.id = id;
    group.type = type;
    group.name = name;
    storageGroups().push_back(group);
    DataObjects::StorageLocationDataObject location;
    location.storageGroupId = id;
    location.type = DataObjects::PlainStorageLocation;
    location.path = path;
    storageLocations()[id] = {location};
  }
  static void clear() {
    missingShares().clear();
    tasks().clear();
    poolVersions().clear();
    storageGroups().clear();
    storageLocations().clear();
    updates().clear();
    failUpdates() = false;
    pools().clear();
    secondaryStorages().clear();
    originalSizes().clear();
    replicationEvents().clear();
  }

  static void install() { DatabaseInterfaces::setFactoryCreator(&makeFactory); }
  static void remove() { DatabaseInterfaces::setFactoryCreator(nullptr); }

  // Every computer exists, named "host".
  bool getComputerByID(std::uint32_t id, DataObjects::ComputerDataObject& computer) override {
    computer.id = id;
    computer.hostName = "host";
    return true;
  }

  bool selectTaskByID(std::uint32_t id, DataObjects::TaskDataObject& task) override {
    auto found = tasks().find(id);
    if (found == tasks().end()) return false;
    task = found->second;
    return true;
  }
  // As the vault's GUID column compares: the stored GUID in its one
  // spelling (no braces, lower case) with the text asked, lower-cased.
  bool selectTaskByGUID(const std::string& guid, DataObjects::TaskDataObject& task) override {
    const auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    for (const auto& stored : tasks()) {
      std::string bare = stored.second.guid;
      if (bare.size() >= 2 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, bare.size() - 2);
      if (lower(bare) != lower(guid)) continue;
      task = stored.second;
      return true;
    }
    return false;
  }
  bool updateTask(const DataObjects::TaskDataObject& task) override {
    if (failUpdates()) throw std::runtime_error("database down");
    updates().push_back(task);
    tasks()[task.id] = task;
    return true;
  }
  std::string getTaskHierarchy(std::uint32_t id) override {
    auto found = tasks().find(id);
    return found == tasks().end() ? std::string() : "cust/loc/host/" + found->second.name;
  }
  // A pool that one of the task's secondary storage records names is secondary.
  void getTaskPools(std::uint32_t id, std::vector<DataObjects::PoolDataObject>& out) override {
    out.clear();
    for (const auto& share : pools()[id]) {
      out.emplace_back();
      out.back().poolGuid = share.first;
      for (const auto& storage : secondaryStorages()) {
        if (storage.taskId == id && storage.poolGuid == share.first) out.back().poolFlag = true;
      }
    }
  }
  // A pool exists while a task uses it.
  bool getPoolByGuid(const std::string& guid, DataObjects::PoolDataObject& pool) override {
    for (const auto& task : pools()) {
      for (const auto& share : task.second) {
        if (share.first != guid) continue;
        pool = DataObjects::PoolDataObject();
        pool.poolGuid = guid;
        auto version = poolVersions().find(guid);
        if (version != poolVersions().end()) pool.poolVersion = version->second;
        return true;
      }
    }
    return false;
  }
  void getPoolTasks(const std::string& guid, std::vector<DataObjects::TaskDataObject>& out) override {
    out.clear();
    for (const auto& task : pools()) {
      for (const auto& share : task.second) {
        if (share.first == guid && tasks().count(task.first)) out.push_back(tasks()[task.first]);
      }
    }
  }
  void getStorageGroupsByType(std::int32_t type, std::vector<DataObjects::StorageGroupDataObject>& out) override {
    out.clear();
    for (const auto& group : storageGroups()) {
      if (group.type == type) out.push_back(group);
    }
  }
  void getStorageLocationsByStorageGroup(std::uint32_t groupId,
                                         std::vector<DataObjects::StorageLocationDataObject>& out) override {
    out = storageLocations()[groupId];
  }
  // Index locations are not kept: each descriptor chooses its own.
  bool updatePoolIndexLocation(const std::string&, const std::string&, std::int32_t) override { return true; }
  // Every policy is the default one.
  bool getStoragePolicy(const std::string&, DataObjects::StoragePolicyDataObject& policy) override {
    policy = DataObjects::StoragePolicyDataObject();
    return true;
  }
  // No file types: every file is of the default type.
  void getFileTypes(PoolVersion, DatabaseInterfaces::FileTypeTable& out) override { out.clear(); }
  bool getTaskShareInPool(std::uint32_t id, const std::string& guid, std::int64_t& physical,
                          std::int64_t& used) override {
    for (const std::string& missing : missingShares()) {
      if (missing == guid) return false;
    }
    for (const auto& share : pools()[id]) {
      if (share.first != guid) continue;
      physical = share.second;
      used = 0;
      return true;
    }
    return false;
  }
  void getTaskSecondaryStorages(std::uint32_t id, std::vector<DataObjects::SecondaryStorageDataObject>& out) override {
    out.clear();
    for (const auto& storage : secondaryStorages()) {
      if (storage.taskId == id) out.push_back(storage);
    }
  }
  bool updateSecondaryPool(std::uint32_t recordId, const DataObjects::SecondaryStorageDataObject& storage) override {
    for (auto& stored : secondaryStorages()) {
      if (stored.secondaryStorageId != recordId) continue;
      stored = storage;
      return true;
    }
    return false;
  }
  // New tasks get the ids after the highest stored; a computer id of 0 gets none.
  std::uint32_t addTask(std::uint32_t computerId, const DataObjects::TaskDataObject& task) override {
    if (computerId == 0) return 0;
    const std::uint32_t id = tasks().empty() ? 1 : tasks().rbegin()->first + 1;
    tasks()[id] = task;
    tasks()[id].id = id;
    tasks()[id].computerId = computerId;
    return id;
  }
  bool removeTaskByTaskID(std::uint32_t id) override { return tasks().erase(id) != 0; }
  bool setTaskOriginalSize(std::uint32_t id, std::uint64_t size) override {
    originalSizes().emplace_back(id, size);
    return true;
  }

 private:
  class NoPackages : public DatabaseInterfaces::ReplicationInterface {
   public:
    void prepareReplication(bool) override {}
    void getObjectReplicationPackages(const std::string&, DataObjects::ReplicationDirection,
                                      std::vector<DataObjects::ReplicationPackage>& packages) override {
      packages.clear();
    }
    bool addReplicationEvent(const DataObjects::TaskDataObject& task, std::int32_t, std::int32_t, std::int32_t,
                             DataObjects::ReplicationDirection) override {
      replicationEvents().push_back(task.id);
      return true;
    }
  };
  class Factory : public DatabaseInterfaces::VaultInfoFactory {
   public:
    DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override { return new MemoryTaskDatabase; }
    DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override {
      return new MemoryTaskDatabase;
    }
    DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
    DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return new NoPackages; }
  };
  static DatabaseInterfaces::VaultInfoFactory* makeFactory() { return new Factory; }
};

}  // namespace vault_test
