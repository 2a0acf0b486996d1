#pragma once
// A vault database of the test's own for code that reads and stores tasks:
// tasks by id, every task update made, the hierarchy "cust/loc/host/<name>",
// no replication packages, and a switch that makes task updates fail.
// Installed with MemoryTaskDatabase::install().

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database_interfaces.h"
#include "database/replication_package.h"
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
  static void clear() {
    tasks().clear();
    updates().clear();
    failUpdates() = false;
  }

  static void install() { DatabaseInterfaces::setFactoryCreator(&makeFactory); }
  static void remove() { DatabaseInterfaces::setFactoryCreator(nullptr); }

  bool selectTaskByID(std::uint32_t id, DataObjects::TaskDataObject& task) override {
    auto found = tasks().find(id);
    if (found == tasks().end()) return false;
    task = found->second;
    return true;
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

 private:
  class NoPackages : public DatabaseInterfaces::ReplicationInterface {
   public:
    void prepareReplication(bool) override {}
    void getObjectReplicationPackages(const std::string&, DataObjects::ReplicationDirection,
                                      std::vector<DataObjects::ReplicationPackage>& packages) override {
      packages.clear();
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
