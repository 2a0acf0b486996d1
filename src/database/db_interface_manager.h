#pragma once
// DbInterfaceManager hands out the interfaces of the vault database library
// for one piece of work: each is made on first request, from one factory,
// and kept until the manager ends. Used by one thread at a time.

#include <boost/shared_ptr.hpp>

#include "database/database_interfaces.h"

namespace DatabaseInterfaces {

class DbInterfaceManager {
 public:
  DbInterfaceManager() = default;
  // Destroys the factory first, then lets go of the interfaces; those still
  // shared through an ...Ex pointer live on.
  ~DbInterfaceManager();
  DbInterfaceManager(const DbInterfaceManager&) = delete;
  DbInterfaceManager& operator=(const DbInterfaceManager&) = delete;

  // Never null: a factory or interface that cannot be had raises
  // std::runtime_error ("DB Interface Manager could not create ... interface").
  AdministratorInterface* administratorInterface();
  ApplicationInterface* applicationInterface();
  ReplicationInterface* replicationInterface();  // prepared once with prepareReplication(false)
  BillingCodeInterface* billingCodeInterface();

  // The same interfaces, shared with the caller beyond the manager's life.
  boost::shared_ptr<AdministratorInterface> administratorInterfaceEx();
  boost::shared_ptr<ApplicationInterface> applicationInterfaceEx();
  boost::shared_ptr<ReplicationInterface> replicationInterfaceEx();
  boost::shared_ptr<BillingCodeInterface> billingCodeInterfaceEx();

  operator AdministratorInterface&() { return *administratorInterface(); }
  operator ApplicationInterface&() { return *applicationInterface(); }
  operator ReplicationInterface&() { return *replicationInterface(); }
  operator BillingCodeInterface&() { return *billingCodeInterface(); }

 private:
  void createFactory();

  boost::shared_ptr<AdministratorInterface> administrator;
  boost::shared_ptr<ApplicationInterface> application;
  boost::shared_ptr<ReplicationInterface> replication;
  boost::shared_ptr<BillingCodeInterface> billingCode;
  VaultInfoFactory* factory = nullptr;
};

// Base of the walkers of the vault's object tree: each accessor takes the
// interface from a manager of its own.
class TreeDbInterfaceAssistant {
 protected:
  boost::shared_ptr<AdministratorInterface> administratorInterface() const;
  boost::shared_ptr<ApplicationInterface> applicationInterface() const;
  boost::shared_ptr<ReplicationInterface> replicationInterface() const;
  boost::shared_ptr<BillingCodeInterface> billingCodeInterface() const;
  std::uint32_t getVaultID() const;
  // The record of this vault (its id from getVaultID).
  void getVault(DataObjects::VaultDataObject& vault) const;
};

// This vault's id: the vault whose host name is the computer's name, else
// the only vault of the database; 0 when that does not decide it.
std::uint32_t getVaultID(ApplicationInterface* application);

// Adds the task under the computer (its id written into `task`), then its
// synchronisation files (VSynchSet::createNewOfAddedTask: a transaction an
// earlier, deleted row of the task's GUID left there goes first); when those
// cannot be made the task row goes again, as do the files the making wrote,
// and the error is passed on. A row refused while a task of its GUID, or of
// its name under the computer, is there (the losing making of two at once)
// raises saying which task exists. A mount of the task's GUID, or of its
// name under the computer, is kept apart from the row to the set
// (Pool::TaskRowLock). Defined beside the synch set, in
// formats/add_task_with_synch.cpp.
void addTaskWithSynch(AdministratorInterface& administrator, unsigned computerId, DataObjects::TaskDataObject& task,
                      bool raiseReplicationEvent, DataObjects::ReplicationDirection direction);

}  // namespace DatabaseInterfaces
