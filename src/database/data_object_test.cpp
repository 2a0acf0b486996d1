/*
 * Checks the vault's record classes in three ways: the values a fresh record starts with, how
 * records copy, and how replication properties are looked up and set. The typed copy suite runs
 * the same test over a list of record types, so it uses only the fields that DataObject gives
 * them; a separate test covers fields that some records add. Records are built in memory, so no
 * database is needed.
 */
#include "database/data_object.h"

#include <gtest/gtest.h>

#include <memory>

#include "database/billing_data_object.h"
#include "database/computer_alias_data_object.h"
#include "database/computer_backup_type_data_object.h"
#include "database/computer_data_object.h"
#include "database/computer_user_data_object.h"
#include "database/customer_data_object.h"
#include "database/location_data_object.h"
#include "database/replication_package.h"
#include "database/replication_satellite_data_object.h"
#include "database/storage_group_data_object.h"
#include "database/storage_location_data_object.h"
#include "database/storage_policy_data_object.h"
#include "database/task_alias_data_object.h"
#include "database/task_data_object.h"
#include "database/user_data_object.h"
#include "database/vault_account_data_object.h"
#include "database/vault_alias_data_object.h"
#include "database/vault_data_object.h"

namespace {

using namespace DataObjects;

TEST(DataObjectDefaults, ComputerAndStorageRecordsStartWithTheirNonZeroDefaults) {
  ComputerDataObject computer;
  EXPECT_EQ(computer.storageLocationPathPolicy, 4u);
  EXPECT_EQ(computer.agentType, 1u);
  EXPECT_EQ(computer.extraValue, 1u);
  EXPECT_EQ(computer.locationId, 0u);
  EXPECT_FALSE(computer.extraFlag);

  StorageGroupDataObject group;
  EXPECT_EQ(group.type, 255);
  EXPECT_EQ(group.poolFileSizeLimit, 512u);
  EXPECT_EQ(group.minPoolUsage, 85u);

  StorageLocationDataObject location;
  EXPECT_EQ(location.type, 255u);
  EXPECT_EQ(location.rsmValue, 1u);
  EXPECT_TRUE(location.usesDefaultCredentials);
  EXPECT_FALSE(location.readOnly);
  EXPECT_EQ(location.pathFormattingPolicy, 0u);

  StoragePolicyDataObject policy;
  // The three sizes are checked through their sum, which is 0 when each of them starts at 0.
  EXPECT_EQ(policy.absoluteUsageSize + policy.relativeUsageSize + policy.minFreeSpace, 0u);
  EXPECT_FALSE(policy.restrictFileTypes || policy.allowFileType1 || policy.allowFileType2 || policy.allowFileType3);
  EXPECT_TRUE(policy.name.empty());
}

TEST(DataObjectDefaults, AccountTreeRecordsStartEmptyAndInactive) {
  UserDataObject user;
  EXPECT_EQ(user.isActive, 0u);
  EXPECT_EQ(user.restrictionTypeId, 0u);
  EXPECT_TRUE(user.extraBytes.empty());
  VaultAccountDataObject account;
  EXPECT_EQ(account.isActive, 0u);
  EXPECT_EQ(account.operatingMode, 0u);
  EXPECT_EQ(account.creationDate, 0);
  LocationDataObject location;
  EXPECT_EQ(location.customerId, 0u);
  EXPECT_EQ(location.billingId, 0u);
  CustomerDataObject customer;
  EXPECT_TRUE(customer.shortName.empty() && customer.note.empty());
  VaultDataObject vault;
  EXPECT_EQ(vault.creationDate, 0);
  EXPECT_TRUE(vault.hostName.empty());
}

TEST(DataObjectDefaults, ReplicationRecordsStartWithTheirDefaults) {
  ReplicationPackage package;
  EXPECT_EQ(package.activeCount, 1);
  EXPECT_EQ(package.replicationMode, 0);
  EXPECT_FALSE(package.enabled || package.encrypted || package.deferred);
  EXPECT_TRUE(package.guid.empty());

  ReplicationSatelliteDataObject satellite;
  EXPECT_EQ(satellite.id, 0u);
  EXPECT_EQ(satellite.customerId, 0);
  EXPECT_EQ(satellite.replicationPackageId, 0);
  EXPECT_EQ(satellite.heartbeatInterval, 5);
  EXPECT_EQ(satellite.backupOption, 1);
  // The three settings are checked through their sum: three fields of -1 give -3.
  EXPECT_EQ(satellite.safesetPolicy + satellite.retentionDays + satellite.retentionCopies, -3);
  EXPECT_EQ(satellite.storageQuota, -1);
  EXPECT_EQ(satellite.retryCount, 96);
  EXPECT_EQ(satellite.retryTimeoutMin, 5);
  EXPECT_EQ(satellite.transferProtocol, "PTCP");
  EXPECT_EQ(satellite.satelliteMode, ReplicationSatelliteDataObject::Regular);
  EXPECT_EQ(satellite.otrkExpiry.year + satellite.dateInstalled.year, 0);

  // The arguments are id, customer id and package id in that order; three different numbers would
  // reveal a swapped pair.
  ReplicationSatelliteDataObject named(7, 3, 11);
  EXPECT_EQ(named.id, 7u);
  EXPECT_EQ(named.customerId, 3);
  EXPECT_EQ(named.replicationPackageId, 11);
}

// Copy rules, the same for every record: copies carry the base fields and
// their own, are independent of the source, and a record destroyed through
// its base releases everything it holds (AddressSanitizer watches).
template <typename Record>
class DataObjectCopies : public ::testing::Test {};

using Records = ::testing::Types<TaskDataObject, ComputerDataObject, CustomerDataObject, LocationDataObject,
                                 UserDataObject, VaultAccountDataObject, VaultDataObject, StorageGroupDataObject,
                                 StorageLocationDataObject, StoragePolicyDataObject, TaskAliasDataObject,
                                 ComputerAliasDataObject, BillingDataObject, VaultAliasDataObject,
                                 ComputerBackupTypeDataObject, ComputerUserDataObject, ReplicationPackage,
                                 ReplicationSatelliteDataObject>;
// Each type in the list gets its own run of the typed tests, so a new record type is covered by
// adding it there. It must be default constructible.
TYPED_TEST_SUITE(DataObjectCopies, Records);

TYPED_TEST(DataObjectCopies, CopyAndAssignmentCarryEveryBaseFieldAndStayIndependent) {
  TypeParam record;
  record.id = 42;
  // -1 differs from the default 0 and from the 0 or 1 that setReplicatedForPackage writes, so it
  // must arrive through the copy.
  record.replicated = -1;
  record.replicationProperties.push_back({"{A}", {{0, "1"}, {1, "2"}}});
  record.replicationProperties.push_back({"{B}", {{0, "0"}}});

  TypeParam copy(record);
  EXPECT_EQ(copy.id, 42u);
  EXPECT_EQ(copy.replicated, -1);
  ASSERT_EQ(copy.replicationProperties.size(), 2u);
  EXPECT_EQ(copy.replicationProperties.back().name, "{B}");
  // Writing to the copy and then reading the source shows that the list and its maps were
  // duplicated, not shared: the copy now holds "4" while the source still holds "2".
  copy.replicationProperties.front().values[1] = "4";
  EXPECT_EQ(record.replicationProperties.front().values[1], "2");

  TypeParam assigned;
  // The target starts with a different id, so the 42 seen afterwards must come from the
  // assignment.
  assigned.id = 9;
  assigned = record;
  EXPECT_EQ(assigned.id, 42u);
  EXPECT_EQ(assigned.replicationProperties.front().values.size(), 2u);

  // The reference allows self-assignment without the warning a compiler may give for assigning a
  // variable directly to itself. The list must keep its two entries.
  TypeParam& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.id, 42u);
  EXPECT_EQ(assigned.replicationProperties.size(), 2u);

  // The pointer's static type is the base, so releasing it relies on the virtual destructor;
  // without that the delete would be undefined behaviour.
  std::unique_ptr<DataObject> owned(new TypeParam(record));
  EXPECT_EQ(owned->id, 42u);
}

TEST(DataObjectCopies, RecordsCopyTheirOwnFieldsDeeply) {
  UserDataObject user;
  user.name = "u";
  user.extraBytes = {1, 2, 3};
  // NoRestriction is 999, unlike the starting value 0, so the check on the copy cannot pass by
  // default.
  user.restrictionTypeId = UserDataObject::NoRestriction;
  UserDataObject userCopy = user;
  // Only the copy's first byte becomes 9; the source must still hold 1.
  userCopy.extraBytes[0] = 9;
  EXPECT_EQ(user.extraBytes[0], 1);
  EXPECT_EQ(userCopy.name, "u");
  EXPECT_EQ(userCopy.restrictionTypeId, 999u);

  LocationDataObject location;
  location.city = "Bern";  // a contact field of the shared base
  location.billingId = 3;
  // Made empty first and then assigned, so this goes through operator=, where the user above went
  // through the copy constructor.
  LocationDataObject locationCopy;
  locationCopy = location;
  EXPECT_EQ(locationCopy.city, "Bern");
  EXPECT_EQ(locationCopy.billingId, 3u);

  StorageLocationDataObject storage;
  storage.password = "enciphered";
  // The default is true, so a copy that dropped this field would be noticed.
  storage.usesDefaultCredentials = false;
  StorageLocationDataObject storageCopy(storage);
  EXPECT_EQ(storageCopy.password, "enciphered");
  EXPECT_FALSE(storageCopy.usesDefaultCredentials);
}

}  // namespace

namespace {

using namespace DataObjects;

TEST(DataObjectReplicationProperties, FirstEntryOfTheNameAnswersAndSettersAppendOnce) {
  TaskDataObject task;
  EXPECT_TRUE(task.getReplicationProperty("P", 0, true));
  // The type of the last argument picks the overload: int32_t here, bool on the line above. With
  // no entries yet, both return the default they were given.
  EXPECT_EQ(task.getReplicationProperty("P", 1, std::int32_t{7}), 7);

  task.setReplicationProperty("P", 1, std::int32_t{-12});
  // Entry P already exists from the call above, so this adds index 0 to it and appends nothing.
  task.setReplicationProperty("P", 0, true);
  task.replicationProperties.push_back({"P", {{2, "5"}}});  // a later entry of the same name is never read
  ASSERT_EQ(task.replicationProperties.size(), 2u);
  EXPECT_EQ(task.replicationProperties.front().values.at(1), "-12");
  EXPECT_EQ(task.replicationProperties.front().values.at(0), "1");
  EXPECT_EQ(task.getReplicationProperty("P", 1, std::int32_t{0}), -12);
  // Index 2 exists only in the duplicate entry, as "5". The first P lacks it, so the default 3
  // comes back.
  EXPECT_EQ(task.getReplicationProperty("P", 2, std::int32_t{3}), 3);
  EXPECT_EQ(task.getReplicationProperty("p", 1, std::int32_t{4}), 4);  // names differ by case

  // The null GUID changes the record's own field, so the list stays at two entries.
  task.setReplicatedForPackage("00000000-0000-0000-0000-000000000000", true);
  EXPECT_EQ(task.replicated, 1);
  EXPECT_EQ(task.replicationProperties.size(), 2u);
  task.setReplicatedForPackage("Q", false);
  EXPECT_EQ(task.replicationProperties.back().name, "Q");
  // The default passed is true, so false shows that the stored "0" was read.
  EXPECT_FALSE(task.getReplicationProperty("Q", 0, true));
}

}  // namespace
