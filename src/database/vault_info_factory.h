#pragma once
// The factory of the vault database library and how a process gets one.
// Only what the settings need is declared so far: the administrator
// interface is a settings store over the database's global settings. The
// library itself is loaded by the database interface manager; until then a
// factory comes from the creator installed with setFactoryCreator.

#include "config/global_setting_interface.h"

namespace DatabaseInterfaces {

class ApplicationInterface;
class BillingCodeInterface;
class ReplicationInterface;

class AdministratorInterface : public GlobalSettingInterface {
 public:
  ~AdministratorInterface() override;
};

// Interfaces it makes belong to the caller and outlive the factory.
class VaultInfoFactory {
 public:
  virtual ~VaultInfoFactory();
  virtual ApplicationInterface* createApplicationInterface() = 0;
  virtual AdministratorInterface* createAdministratorInterface() = 0;
  virtual BillingCodeInterface* createBillingCodeInterface() = 0;
  virtual ReplicationInterface* createReplicationInterface() = 0;
};

typedef VaultInfoFactory* (*FactoryCreator)();

// Installs (null: removes) the creator that answers every request for a
// factory in place of the configured library.
void setFactoryCreator(FactoryCreator creator);

// A new factory owned by the caller: the creator's when one is installed.
// Without one, raises std::runtime_error until the library is bound.
VaultInfoFactory* getVaultInfoFactoryInstance(bool flag);

}  // namespace DatabaseInterfaces
