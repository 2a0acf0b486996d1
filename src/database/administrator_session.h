#pragma once
// A vault-info factory and an administrator interface of a call's own, made
// together and destroyed interface first, also when the call raises.

#include <memory>
#include <stdexcept>

#include "database/database_interfaces.h"

namespace StorageGroupsLocations {

class AdministratorSession {
 public:
  AdministratorSession() : factory(DatabaseInterfaces::getVaultInfoFactoryInstance(true)) {
    if (!factory) throw std::runtime_error("Could not create the vault database factory");
    administrator.reset(factory->createAdministratorInterface());
    if (!administrator) throw std::runtime_error("Could not create the vault database administrator interface");
  }
  ~AdministratorSession() {
    administrator.reset();
    factory.reset();
  }
  AdministratorSession(const AdministratorSession&) = delete;
  AdministratorSession& operator=(const AdministratorSession&) = delete;

  DatabaseInterfaces::AdministratorInterface& operator*() { return *administrator; }
  DatabaseInterfaces::AdministratorInterface* operator->() { return administrator.get(); }
  DatabaseInterfaces::AdministratorInterface* get() { return administrator.get(); }

 private:
  std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory;
  std::unique_ptr<DatabaseInterfaces::AdministratorInterface> administrator;
};

}  // namespace StorageGroupsLocations
