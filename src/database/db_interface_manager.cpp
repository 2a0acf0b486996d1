/*
 * Makes the vault database interfaces on demand and works out which vault this computer is. A
 * request first makes sure of the factory, then has provide() create the interface and keep it in
 * its member, so later requests get the same object. The tree assistant uses a temporary manager
 * per call and keeps the interface alive through the shared pointer alone. getVaultID looks the
 * computer up by name and falls back to the list of vaults.
 */
#include "database/db_interface_manager.h"

#include <stdexcept>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/system_info.h"

namespace DatabaseInterfaces {
namespace {

// Makes the interface held in `member` on first use, with `make` of `factory`.
template <class Interface>
boost::shared_ptr<Interface>& provide(boost::shared_ptr<Interface>& member, VaultInfoFactory& factory,
                                      Interface* (VaultInfoFactory::*make)(), const char* what) {
  if (!member) {
    // The shared pointer owns the new interface from here on; the member is set only after the
    // null check, so a failed request leaves it empty and the next one tries again.
    boost::shared_ptr<Interface> made((factory.*make)());
    if (!made) throw std::runtime_error(std::string("DB Interface Manager could not create ") + what + " interface");
    member = made;
  }
  return member;
}

}  // namespace

DbInterfaceManager::~DbInterfaceManager() {
  // A plain pointer owned by this manager; still null when nothing was requested, which delete
  // accepts.
  delete factory;
  billingCode.reset();
  replication.reset();
  application.reset();
  administrator.reset();
}

void DbInterfaceManager::createFactory() {
  // One factory serves the manager's whole life. After a failure it stays null, so the next
  // request asks again.
  if (factory) return;
  factory = getVaultInfoFactoryInstance(true);
  if (!factory) throw std::runtime_error("DB Interface manager could not create interface factory");
}

// The plain pointers are borrowed: they are good while the manager lives or an ...Ex pointer
// shares the interface.
AdministratorInterface* DbInterfaceManager::administratorInterface() { return administratorInterfaceEx().get(); }
ApplicationInterface* DbInterfaceManager::applicationInterface() { return applicationInterfaceEx().get(); }
ReplicationInterface* DbInterfaceManager::replicationInterface() { return replicationInterfaceEx().get(); }
BillingCodeInterface* DbInterfaceManager::billingCodeInterface() { return billingCodeInterfaceEx().get(); }

boost::shared_ptr<AdministratorInterface> DbInterfaceManager::administratorInterfaceEx() {
  if (!administrator) createFactory();
  // Dereferencing the factory is valid even when createFactory was skipped: the member can be set
  // only after a factory was had.
  return provide(administrator, *factory, &VaultInfoFactory::createAdministratorInterface, "administrator");
}

boost::shared_ptr<ApplicationInterface> DbInterfaceManager::applicationInterfaceEx() {
  if (!application) createFactory();
  return provide(application, *factory, &VaultInfoFactory::createApplicationInterface, "application");
}

boost::shared_ptr<ReplicationInterface> DbInterfaceManager::replicationInterfaceEx() {
  if (!replication) {
    createFactory();
    boost::shared_ptr<ReplicationInterface> made;
    provide(made, *factory, &VaultInfoFactory::createReplicationInterface, "replication");
    // If this raises, the local pointer destroys the interface and the member stays empty, so the
    // next request makes and prepares a new one.
    made->prepareReplication(false);  // kept only once prepared
    replication = made;
  }
  return replication;
}

boost::shared_ptr<BillingCodeInterface> DbInterfaceManager::billingCodeInterfaceEx() {
  if (!billingCode) createFactory();
  return provide(billingCode, *factory, &VaultInfoFactory::createBillingCodeInterface, "billing");
}

boost::shared_ptr<AdministratorInterface> TreeDbInterfaceAssistant::administratorInterface() const {
  // The result is copied out before the temporary manager ends and deletes its factory, so the
  // interface must be able to work without the factory.
  return DbInterfaceManager().administratorInterfaceEx();
}

boost::shared_ptr<ApplicationInterface> TreeDbInterfaceAssistant::applicationInterface() const {
  return DbInterfaceManager().applicationInterfaceEx();
}

boost::shared_ptr<ReplicationInterface> TreeDbInterfaceAssistant::replicationInterface() const {
  return DbInterfaceManager().replicationInterfaceEx();
}

boost::shared_ptr<BillingCodeInterface> TreeDbInterfaceAssistant::billingCodeInterface() const {
  return DbInterfaceManager().billingCodeInterfaceEx();
}

std::uint32_t TreeDbInterfaceAssistant::getVaultID() const {
  return DatabaseInterfaces::getVaultID(applicationInterface().get());
}

void TreeDbInterfaceAssistant::getVault(DataObjects::VaultDataObject& vault) const {
  // The id and the record are read through separate managers. The lookup's result is not passed
  // on, so a caller sees a missing vault only by its unchanged record.
  applicationInterface()->getVaultByVaultID(getVaultID(), vault);
}

std::uint32_t getVaultID(ApplicationInterface* application) {
  if (!application) throw std::invalid_argument("Null parameter inside getVaultID");
  char computerName[260] = {};
  // On input the size of the buffer, terminator included.
  DWORD size = sizeof(computerName);
  if (!GetComputerNameA(computerName, &size)) {
    throw std::runtime_error("Could not get computer name inside getVaultID");
  }
  DataObjects::VaultDataObject vault;
  if (application->getVaultByHostName(computerName, vault)) return vault.id;

  log_show(1, 4098, "Computer name '%s' doesn't match vault name in the database '%s'.", computerName,
           vault.hostName.c_str());
  DbInterfaceManager manager;
  std::vector<DataObjects::VaultDataObject> vaults;
  manager.administratorInterface()->getVaults(vaults);
  // A single vault with id 5 gives 5 whatever its host name; none, or two and more, give 0.
  return vaults.size() == 1 ? vaults.front().id : 0;
}

}  // namespace DatabaseInterfaces
