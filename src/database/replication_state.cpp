/*
 * Finds out whether a record was replicated, sets that flag, and reads or sets a task's operating
 * mode, for the packages that carry the record in one direction. A call makes its own
 * DbInterfaceManager, has keyOf read the parents that the replication key needs, and hands the key
 * to the replication interface, which fills in the packages. The package GUID then names the entry
 * among the record's replication properties: property 0 is the replicated flag, property 1 the
 * operating mode.
 */
#include "database/replication_state.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "database/replication_package.h"
#include "foundation/guid_gen.h"

using namespace DataObjects;
using DatabaseInterfaces::AdministratorInterface;
using DatabaseInterfaces::DbInterfaceManager;

namespace {

// The code, then each field after the separator byte 0x01.
class KeyWriter {
 public:
  // No separator goes before the code, so L, Acme and Bern give L 0x01 Acme 0x01 Bern.
  explicit KeyWriter(const char* code) { out_ << code; }
  template <typename Field>
  KeyWriter& operator<<(const Field& field) {
    // An empty field still gets its separator, so later fields keep their positions. Numbers go in
    // as decimal text.
    out_ << '\x01' << field;
    return *this;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Replication keys. Parents that were not found leave their fields empty:
// such a key names no object, so nothing is read or written for it.
std::string makeReplicationKey(const TaskDataObject& task) { return (KeyWriter("T") << task.guid).str(); }

std::string makeReplicationKey(const TaskAliasDataObject& alias, const TaskDataObject& task) {
  return (KeyWriter("TA") << task.guid << alias.vaultId << alias.guid).str();
}

std::string makeReplicationKey(const ComputerDataObject& computer) {
  return (KeyWriter("CM") << computer.guid).str();
}

std::string makeReplicationKey(const ComputerAliasDataObject& alias, const ComputerDataObject& computer) {
  return (KeyWriter("CA") << computer.guid << alias.vaultId << alias.guid).str();
}

std::string makeReplicationKey(const CustomerDataObject& customer) {
  return (KeyWriter("C") << customer.shortName).str();
}

std::string makeReplicationKey(const LocationDataObject& location, const CustomerDataObject& customer) {
  return (KeyWriter("L") << customer.shortName << location.name).str();
}

std::string makeReplicationKey(const VaultAccountDataObject& account, const LocationDataObject& location,
                               const CustomerDataObject& customer) {
  return (KeyWriter("A") << customer.shortName << location.name << account.shortName).str();
}

std::string makeReplicationKey(const UserDataObject& user, const VaultAccountDataObject& account,
                               const LocationDataObject& location, const CustomerDataObject& customer) {
  return (KeyWriter("U") << customer.shortName << location.name << account.shortName << user.name).str();
}

// The user's whole key is nested as the last part, its own code included: CUA, computer GUID,
// mode, U, customer, location, account, user.
std::string makeReplicationKey(const ComputerUserDataObject& link, const std::string& userKey) {
  return (KeyWriter("CUA") << link.computerGuid << link.mode << userKey).str();
}

std::string makeReplicationKey(const BillingDataObject& billing) {
  return (KeyWriter("B") << billing.billingCode).str();
}

std::string makeReplicationKey(const VaultAliasDataObject& alias) { return (KeyWriter("VA") << alias.vaultGuid).str(); }

std::string makeReplicationKey(const ReplicationSatelliteDataObject& satellite) {
  return (KeyWriter("RSV") << satellite.vaultGuid).str();
}

std::string makeReplicationKey(const ComputerBackupTypeDataObject& type) {
  return (KeyWriter("CBT") << type.computerGuid << type.backupType << type.claimCount).str();
}

// The key of a record, with the parents it needs read first, in order.
template <typename Record>
std::string keyOf(const Record& record, AdministratorInterface&) {
  return makeReplicationKey(record);
}

std::string keyOf(const TaskAliasDataObject& alias, AdministratorInterface& administrator) {
  TaskDataObject task;
  administrator.selectTaskByGUID(alias.guid, task);
  return makeReplicationKey(alias, task);
}

std::string keyOf(const ComputerAliasDataObject& alias, AdministratorInterface& administrator) {
  ComputerDataObject computer;
  administrator.getComputerByGUID(alias.guid, computer);
  return makeReplicationKey(alias, computer);
}

std::string keyOf(const LocationDataObject& location, AdministratorInterface& administrator) {
  CustomerDataObject customer;
  administrator.getCustomerByCustomerID(location.customerId, customer);
  return makeReplicationKey(location, customer);
}

std::string keyOf(const VaultAccountDataObject& account, AdministratorInterface& administrator) {
  LocationDataObject location;
  // Lookup results are not checked: after a miss the next lookup runs with the ID the record was
  // constructed with, and the key is still built.
  administrator.getCustomerLocationByCustomerLocationID(account.customerLocationId, location);
  CustomerDataObject customer;
  administrator.getCustomerByCustomerID(location.customerId, customer);
  return makeReplicationKey(account, location, customer);
}

std::string keyOf(const UserDataObject& user, AdministratorInterface& administrator) {
  VaultAccountDataObject account;
  administrator.selectAccountsByID(user.vaultAccountId, account);
  LocationDataObject location;
  administrator.getCustomerLocationByCustomerLocationID(account.customerLocationId, location);
  CustomerDataObject customer;
  administrator.getCustomerByCustomerID(location.customerId, customer);
  return makeReplicationKey(user, account, location, customer);
}

// Four reads in all: the user here, then its account, location and customer in the overload above,
// which has to be declared first to be chosen over the template.
std::string keyOf(const ComputerUserDataObject& link, AdministratorInterface& administrator) {
  UserDataObject user;
  administrator.selectUserByID(link.userId, user);
  return makeReplicationKey(link, keyOf(user, administrator));
}

// The keyOf overloads have to stand above this template: their unnamed namespace is not searched
// through the argument types, so one declared further down would be missed and the general keyOf
// taken instead.
template <typename Record>
std::vector<ReplicationPackage> packagesOf(const Record& record, ReplicationDirection direction,
                                           DbInterfaceManager& manager) {
  const std::string key = keyOf(record, *manager.administratorInterface());
  std::vector<ReplicationPackage> packages;
  manager.replicationInterface()->getObjectReplicationPackages(key, direction, packages);
  return packages;
}

// The package GUID as GUIDGen writes it, whatever case or form the database keeps.
std::string canonicalGuid(const std::string& text) {
  // Parsing and writing the text again turns 6F9619FF-8B86-D011-B42D-00C04FC964FF into lower case,
  // the form the entry names use. Text that does not parse raises here.
  GUID guid;
  GUIDGen::stringToGUID(text, guid);
  return GUIDGen::getGUID(guid);
}

template <typename Record>
bool isReplicatedIn(const Record& record, ReplicationDirection direction) {
  DbInterfaceManager manager;
  bool result = false;
  for (const ReplicationPackage& package : packagesOf(record, direction, manager)) {
    const std::string guid = canonicalGuid(package.guid);
    // The loop goes on after a hit so that a malformed GUID in a later package still raises. The
    // entry is read before the record's own flag, so an entry that does not convert raises even
    // when that flag is set.
    if (!result) result = record.getReplicationProperty(guid, 0, false) || record.replicated != 0;
  }
  return result;
}

template <typename Record>
void setReplicatedIn(Record& record, bool value, ReplicationDirection direction) {
  DbInterfaceManager manager;
  for (const ReplicationPackage& package : packagesOf(record, direction, manager)) {
    // The name has to be in the same form that isReplicatedIn looks up, or the flag would land in
    // an entry it does not find.
    record.setReplicatedForPackage(canonicalGuid(package.guid), value);
  }
}

}  // namespace

#define VAULT_REPLICATION_STATE_OF(Record)                                           \
  bool isReplicated(const Record& record, ReplicationDirection direction) {         \
    return isReplicatedIn(record, direction);                                        \
  }                                                                                  \
  void setReplicated(Record& record, bool value, ReplicationDirection direction) {  \
    setReplicatedIn(record, value, direction);                                       \
  }

// This list has to match the header's declarations: a type left out still compiles here, but a
// call for it fails to link.
VAULT_REPLICATION_STATE_OF(TaskDataObject)
VAULT_REPLICATION_STATE_OF(TaskAliasDataObject)
VAULT_REPLICATION_STATE_OF(ComputerDataObject)
VAULT_REPLICATION_STATE_OF(ComputerAliasDataObject)
VAULT_REPLICATION_STATE_OF(CustomerDataObject)
VAULT_REPLICATION_STATE_OF(LocationDataObject)
VAULT_REPLICATION_STATE_OF(VaultAccountDataObject)
VAULT_REPLICATION_STATE_OF(UserDataObject)
VAULT_REPLICATION_STATE_OF(ComputerUserDataObject)
VAULT_REPLICATION_STATE_OF(BillingDataObject)
VAULT_REPLICATION_STATE_OF(VaultAliasDataObject)
VAULT_REPLICATION_STATE_OF(ReplicationSatelliteDataObject)
VAULT_REPLICATION_STATE_OF(ComputerBackupTypeDataObject)

#undef VAULT_REPLICATION_STATE_OF

TaskDataObject::OperatingMode getOperatingMode(const TaskDataObject& task, ReplicationDirection direction) {
  DbInterfaceManager manager;
  const std::vector<ReplicationPackage> packages = packagesOf(task, direction, manager);
  if (packages.empty()) return static_cast<TaskDataObject::OperatingMode>(task.operatingMode);
  // The count alone decides here: two or more packages raise even if their entries agree, since no
  // entry has been read yet.
  if (packages.size() > 1) throw std::runtime_error("Ambiguous task operating mode");
  const ReplicationPackage& package = packages.front();
  // Only a package of mode 2 keeps the task's own mode when it has no entry.
  const std::int32_t fallback = package.replicationMode == 2 ? static_cast<std::int32_t>(task.operatingMode) : 0;
  // The GUID is used as the database keeps it, not in canonical form. setOperatingMode writes
  // under the same text, so an entry it made is found again.
  return static_cast<TaskDataObject::OperatingMode>(task.getReplicationProperty(package.guid, 1, fallback));
}

void setOperatingMode(TaskDataObject& task, TaskDataObject::OperatingMode mode, ReplicationDirection direction) {
  DbInterfaceManager manager;
  for (const ReplicationPackage& package : packagesOf(task, direction, manager)) {
    // Several packages are fine here, unlike in getOperatingMode: each gets the mode as a number
    // under property 1.
    task.setReplicationProperty(package.guid, 1, static_cast<std::int32_t>(mode));
  }
}
