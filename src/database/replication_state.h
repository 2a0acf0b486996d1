#pragma once
// Whether a vault object's present state has been replicated, per
// replication package, and a task's operating mode per package. The
// packages of an object come from the vault database (by the object's
// replication key); the flags and modes live in the record's replication
// properties and are changed in memory only: the caller saves the record.
// Each call uses database interfaces of its own; a record must not be used
// by another thread during a call.

#include "database/billing_data_object.h"
#include "database/computer_alias_data_object.h"
#include "database/computer_backup_type_data_object.h"
#include "database/computer_data_object.h"
#include "database/computer_user_data_object.h"
#include "database/customer_data_object.h"
#include "database/database_interfaces.h"
#include "database/location_data_object.h"
#include "database/replication_satellite_data_object.h"
#include "database/task_alias_data_object.h"
#include "database/task_data_object.h"
#include "database/user_data_object.h"
#include "database/vault_account_data_object.h"
#include "database/vault_alias_data_object.h"

// True when at least one package of the direction carries the object and
// the record says it was replicated in one of them (its own flag standing
// for every package); false when no package carries it. Database errors,
// a package GUID that does not parse and a property that does not convert
// (boost::bad_lexical_cast) pass to the caller.
bool isReplicated(const DataObjects::TaskDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::TaskAliasDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::ComputerDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::ComputerAliasDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::CustomerDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::LocationDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::VaultAccountDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::UserDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::ComputerUserDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::BillingDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::VaultAliasDataObject& record, DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::ReplicationSatelliteDataObject& record,
                  DataObjects::ReplicationDirection direction);
bool isReplicated(const DataObjects::ComputerBackupTypeDataObject& record,
                  DataObjects::ReplicationDirection direction);

// Sets the flag of every package of the direction that carries the object
// (the null GUID's package: the record's own flag); without a package the
// record stays as it is. A failure keeps the packages already set.
void setReplicated(DataObjects::TaskDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::TaskAliasDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::ComputerDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::ComputerAliasDataObject& record, bool value,
                   DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::CustomerDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::LocationDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::VaultAccountDataObject& record, bool value,
                   DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::UserDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::ComputerUserDataObject& record, bool value,
                   DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::BillingDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::VaultAliasDataObject& record, bool value, DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::ReplicationSatelliteDataObject& record, bool value,
                   DataObjects::ReplicationDirection direction);
void setReplicated(DataObjects::ComputerBackupTypeDataObject& record, bool value,
                   DataObjects::ReplicationDirection direction);

// The task's mode through its one package of the direction; its own mode
// when no package carries it; std::runtime_error "Ambiguous task operating
// mode" when several do.
DataObjects::TaskDataObject::OperatingMode getOperatingMode(const DataObjects::TaskDataObject& task,
                                                            DataObjects::ReplicationDirection direction);
// Sets the mode for every package of the direction that carries the task;
// the task's own mode and flag stay.
void setOperatingMode(DataObjects::TaskDataObject& task, DataObjects::TaskDataObject::OperatingMode mode,
                      DataObjects::ReplicationDirection direction);
