#pragma once
// An in-memory settings store that implements only the text get and update,
// as the vault database's administrator interface may: the typed forms run
// through the interface's own conversions. Installed as the database side
// with MemoryVaultInfoFactory::install().

#include <map>
#include <string>

#include "database/database_interfaces.h"

namespace vault_test {

class MemoryGlobalSettings : public DatabaseInterfaces::AdministratorInterface {
 public:
  explicit MemoryGlobalSettings(std::map<std::string, std::string>& values) : values_(values) {}
  ~MemoryGlobalSettings() override { ++destroyed(); }

  void deleteGlobalSetting(const std::string& name) override { values_.erase(name); }

  // Interfaces deleted so far in this process.
  static int& destroyed() {
    static int count = 0;
    return count;
  }

 protected:
  DatabaseInterfaces::ConfigSourceType _getGlobalSetting(const std::string& name, std::string& value,
                                                         const std::string& defaultValue) override {
    lastDefault = defaultValue;
    auto it = values_.find(name);
    value = it == values_.end() ? defaultValue : it->second;
    return DatabaseInterfaces::ConfigSourceDatabase;
  }
  void _updateGlobalSetting(const std::string& name, const std::string& value) override { values_[name] = value; }

 public:
  std::string lastDefault;  // the text default of the last get

 private:
  std::map<std::string, std::string>& values_;
};

// A vault-info factory whose administrator interfaces share one map.
class MemoryVaultInfoFactory : public DatabaseInterfaces::VaultInfoFactory {
 public:
  static std::map<std::string, std::string>& values() {
    static std::map<std::string, std::string> stored;
    return stored;
  }
  static int& released() {
    static int count = 0;
    return count;
  }
  ~MemoryVaultInfoFactory() override { ++released(); }
  DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override { return nullptr; }
  DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override {
    return new MemoryGlobalSettings(values());
  }
  DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
  DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return nullptr; }

  static DatabaseInterfaces::VaultInfoFactory* create() { return new MemoryVaultInfoFactory(); }
  static void install() { DatabaseInterfaces::setFactoryCreator(&MemoryVaultInfoFactory::create); }
};

}  // namespace vault_test
