/*
 * Checks the replication keys, the replicated flags and the operating modes against an in-memory
 * database. The fixture empties the global store and installs MemoryFactory, whose interfaces take
 * their records and packages from that store. A test fills the store, calls the function under
 * test, then looks at the keys asked for or at the record's fields and properties. The store is
 * global because the code under test creates its interfaces itself, which leaves no way to hand
 * them data.
 */
#include "database/replication_state.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <map>
#include <string>
#include <vector>

#include "database/replication_package.h"
#include "foundation/guid_gen.h"
#include "tests/support/memory_global_settings.h"
#include "tests/support/raised_text.h"

namespace {

using namespace DataObjects;
using namespace DatabaseInterfaces;

// The fakes only note the value; finding 3 again shows that the direction reaches the replication
// interface unchanged.
const ReplicationDirection kDirection = static_cast<ReplicationDirection>(3);

// The records the administrator interface finds, the packages the
// replication interface answers, and every key and direction asked for.
struct Store {
  std::map<std::uint32_t, CustomerDataObject> customers;
  std::map<std::uint32_t, LocationDataObject> locations;
  std::map<std::uint32_t, VaultAccountDataObject> accounts;
  std::map<std::uint32_t, UserDataObject> users;
  // Keyed by the GUID a lookup asks for, which may differ from the guid inside the stored record.
  std::map<std::string, TaskDataObject> tasksByGuid;
  std::map<std::string, ComputerDataObject> computersByGuid;
  // Answered to each request whatever its key, so this list alone decides which packages carry a
  // record.
  std::vector<ReplicationPackage> packages;
  std::vector<std::string> keys;
  std::vector<std::int32_t> directions;
};
Store store;

template <typename Map, typename Key, typename Record>
bool lookUp(const Map& map, const Key& key, Record& record) {
  auto found = map.find(key);
  // On a miss the record stays as the caller made it, which is what leaves a missing parent's
  // fields empty in the keys.
  if (found == map.end()) return false;
  record = found->second;
  return true;
}

class MemoryAdministrator : public vault_test::MemoryGlobalSettings {
 public:
  MemoryAdministrator() : MemoryGlobalSettings(settings) {}

  bool getCustomerByCustomerID(std::uint32_t id, CustomerDataObject& record) override {
    return lookUp(store.customers, id, record);
  }
  bool getCustomerLocationByCustomerLocationID(std::uint32_t id, LocationDataObject& record) override {
    return lookUp(store.locations, id, record);
  }
  bool selectAccountsByID(std::uint32_t id, VaultAccountDataObject& record) override {
    return lookUp(store.accounts, id, record);
  }
  bool selectUserByID(std::uint32_t id, UserDataObject& record) override { return lookUp(store.users, id, record); }
  bool selectTaskByGUID(const std::string& guid, TaskDataObject& record) override {
    return lookUp(store.tasksByGuid, guid, record);
  }
  bool getComputerByGUID(const std::string& guid, ComputerDataObject& record) override {
    return lookUp(store.computersByGuid, guid, record);
  }

 private:
  std::map<std::string, std::string> settings;
};

class MemoryReplication : public ReplicationInterface {
 public:
  void prepareReplication(bool) override {}
  void getObjectReplicationPackages(const std::string& key, ReplicationDirection direction,
                                    std::vector<ReplicationPackage>& packages) override {
    store.keys.push_back(key);
    store.directions.push_back(static_cast<std::int32_t>(direction));
    packages = store.packages;
  }
};

class MemoryFactory : public VaultInfoFactory {
 public:
  ApplicationInterface* createApplicationInterface() override { return new MemoryAdministrator; }
  AdministratorInterface* createAdministratorInterface() override { return new MemoryAdministrator; }
  BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
  ReplicationInterface* createReplicationInterface() override { return new MemoryReplication; }
  static VaultInfoFactory* create() { return new MemoryFactory; }
};

// Both GUIDs are in the lower-case form GUIDGen writes, so they compare directly with entry names;
// both contain letters, so upper gives a different text.
const std::string kGuidP2 = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string kGuidP3 = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

ReplicationPackage package(const std::string& guid, std::int32_t mode = 0) {
  ReplicationPackage made;
  made.guid = guid;
  made.replicationMode = mode;
  return made;
}

std::string upper(std::string text) {
  // The inner cast is needed because toupper is undefined for negative values other than EOF, and
  // char may be signed.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

class ReplicationStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store outlives a test, so what the last one left has to go first.
    store = Store();
    setFactoryCreator(&MemoryFactory::create);
  }
  void TearDown() override { setFactoryCreator(nullptr); }

  // The key that isReplicated asked for.
  template <typename Record>
  std::string keyOf(const Record& record) {
    // Earlier keys are dropped so that the count of 1 shows one isReplicated call asking for
    // packages just once.
    store.keys.clear();
    isReplicated(record, kDirection);
    EXPECT_EQ(store.keys.size(), 1u);
    EXPECT_EQ(store.directions.back(), 3);
    return store.keys.empty() ? "" : store.keys.back();
  }
};

TEST_F(ReplicationStateTest, KeysOfEveryKindReadTheirParents) {
  CustomerDataObject customer;
  customer.shortName = "Acme";
  // The parents form a chain by ID: user 7 points to account 6, that to location 5, and that to
  // customer 4.
  store.customers[4] = customer;
  LocationDataObject location;
  location.customerId = 4;
  location.name = "Bern";
  store.locations[5] = location;
  VaultAccountDataObject account;
  account.customerLocationId = 5;
  account.shortName = "acct";
  store.accounts[6] = account;
  UserDataObject user;
  user.vaultAccountId = 6;
  user.name = "ann";
  store.users[7] = user;
  TaskDataObject task;
  task.guid = "task-guid";
  // Stored under the alias's GUID while holding another guid, so the expected key tells which of
  // the two went where.
  store.tasksByGuid["alias-guid"] = task;
  ComputerDataObject computer;
  computer.guid = "computer-guid";
  store.computersByGuid["calias-guid"] = computer;

  TaskAliasDataObject taskAlias;
  taskAlias.vaultId = 12;
  taskAlias.guid = "alias-guid";
  ComputerAliasDataObject computerAlias;
  computerAlias.vaultId = 4000000000u;  // unsigned, no sign
  computerAlias.guid = "calias-guid";
  ComputerUserDataObject link;
  link.userId = 7;
  link.mode = 1;
  link.computerGuid = "computer-guid";
  BillingDataObject billing;
  billing.billingCode = "BC-1";
  VaultAliasDataObject vaultAlias;
  vaultAlias.vaultGuid = "vault-guid";
  ReplicationSatelliteDataObject satellite;
  satellite.vaultGuid = "sat-guid";
  ComputerBackupTypeDataObject backupType;
  backupType.backupType = "SQL";
  backupType.computerGuid = "computer-guid";
  backupType.claimCount = 30;

  // The literals are split because a hex escape takes in as many hex digits as follow: in one
  // piece, 0x01 and the A of Acme would be read as a single number. No split is needed before the
  // t of task-guid, which is no hex digit.
  const std::string userKey = std::string("U\x01" "Acme\x01" "Bern\x01" "acct\x01" "ann");
  EXPECT_EQ(keyOf(task), "T\x01task-guid");
  EXPECT_EQ(keyOf(taskAlias), "TA\x01task-guid\x01" "12\x01" "alias-guid");
  EXPECT_EQ(keyOf(computer), "CM\x01" "computer-guid");
  // 4000000000 is above 2147483647, so a signed 32-bit field would have come out as -294967296.
  EXPECT_EQ(keyOf(computerAlias), "CA\x01" "computer-guid\x01" "4000000000\x01" "calias-guid");
  EXPECT_EQ(keyOf(customer), "C\x01" "Acme");
  EXPECT_EQ(keyOf(location), "L\x01" "Acme\x01" "Bern");  // the layout's own example
  EXPECT_EQ(keyOf(account), "A\x01" "Acme\x01" "Bern\x01" "acct");
  EXPECT_EQ(keyOf(user), userKey);
  EXPECT_EQ(keyOf(link), "CUA\x01" "computer-guid\x01" "1\x01" + userKey);
  EXPECT_EQ(keyOf(billing), "B\x01" "BC-1");
  EXPECT_EQ(keyOf(vaultAlias), "VA\x01" "vault-guid");
  EXPECT_EQ(keyOf(satellite), "RSV\x01" "sat-guid");
  EXPECT_EQ(keyOf(backupType), "CBT\x01" "computer-guid\x01" "SQL\x01" "30");
}

TEST_F(ReplicationStateTest, MissingParentsLeaveTheirFieldsEmpty) {
  LocationDataObject location;
  location.customerId = 99;
  location.name = "Bern";
  // Customer 99 is not in the store, so two separators stand in a row around the empty customer
  // name.
  EXPECT_EQ(keyOf(location), "L\x01\x01" "Bern");

  UserDataObject user;
  user.vaultAccountId = 98;
  user.name = "ann";
  // Without account 98 the location and customer are not found either: three empty fields make
  // four separators before ann.
  EXPECT_EQ(keyOf(user), "U\x01\x01\x01\x01" "ann");

  TaskAliasDataObject alias;
  alias.guid = "unknown";
  // The empty field is the task's GUID; vaultId is a number and so shows as 0.
  EXPECT_EQ(keyOf(alias), "TA\x01\x01" "0\x01" "unknown");
}

TEST_F(ReplicationStateTest, WithoutPackagesNothingIsReplicatedAndNothingChanges) {
  TaskDataObject task;
  // The own flag and an entry both say replicated, yet the answer is false, since there is no
  // package to ask about.
  task.replicated = 1;
  task.setReplicationProperty(kGuidP2, 0, true);
  EXPECT_FALSE(isReplicated(task, kDirection));

  const TaskDataObject before = task;
  setReplicated(task, false, kDirection);
  EXPECT_EQ(task.replicated, 1);
  EXPECT_EQ(task.replicationProperties.size(), before.replicationProperties.size());
  EXPECT_EQ(task.replicationProperties.front().values, before.replicationProperties.front().values);
}

TEST_F(ReplicationStateTest, TheNullPackageIsTheOwnFlagAndOthersGetCanonicalEntries) {
  // The database may keep a package GUID in upper case; entries use GUIDGen's text.
  store.packages = {package(GUIDGen::getNullGUID()), package(upper(kGuidP2))};
  UserDataObject user;
  EXPECT_FALSE(isReplicated(user, kDirection));

  setReplicated(user, true, kDirection);
  EXPECT_EQ(user.replicated, 1);
  // Two packages but one entry: the null GUID's flag went to the replicated field.
  ASSERT_EQ(user.replicationProperties.size(), 1u);
  EXPECT_EQ(user.replicationProperties.front().name, kGuidP2);
  EXPECT_EQ(user.replicationProperties.front().values.at(0), "1");
  EXPECT_TRUE(isReplicated(user, kDirection));

  // Both places have to be cleared for a false answer, since either one is enough for true.
  setReplicated(user, false, kDirection);
  EXPECT_EQ(user.replicated, 0);
  ASSERT_EQ(user.replicationProperties.size(), 1u);  // updated, not appended
  EXPECT_EQ(user.replicationProperties.front().values.at(0), "0");
  EXPECT_FALSE(isReplicated(user, kDirection));

  // The own flag counts for any package once one carries the object.
  store.packages = {package(kGuidP3)};
  user.replicated = 1;
  EXPECT_TRUE(isReplicated(user, kDirection));
}

TEST_F(ReplicationStateTest, EntryNamesAreComparedExactly) {
  store.packages = {package(kGuidP2)};
  CustomerDataObject customer;
  // This name differs from the canonical GUID by case alone, which is enough for the lookup to
  // miss it.
  customer.replicationProperties.push_back({upper(kGuidP2), {{0, "1"}}});
  EXPECT_FALSE(isReplicated(customer, kDirection));

  setReplicated(customer, true, kDirection);
  // The upper-case entry stays as it was and a second one is appended.
  ASSERT_EQ(customer.replicationProperties.size(), 2u);
  EXPECT_EQ(customer.replicationProperties.back().name, kGuidP2);
  EXPECT_TRUE(isReplicated(customer, kDirection));
}

TEST_F(ReplicationStateTest, BadTextsRaise) {
  store.packages = {package(kGuidP2)};
  BillingDataObject billing;
  billing.replicated = 1;  // read after the entry, which raises first
  // The word true does not convert to bool; lexical_cast wants 1 or 0.
  billing.replicationProperties.push_back({kGuidP2, {{0, "true"}}});
  EXPECT_THROW(isReplicated(billing, kDirection), boost::bad_lexical_cast);

  store.packages = {package(kGuidP3), package("{" + kGuidP2 + "}")};
  BillingDataObject other;
  EXPECT_EQ(vault_test::raisedText([&] { setReplicated(other, true, kDirection); }),
            "Conversion from string to GUID failed. Invalid GUID parameter supplied in string.");
  ASSERT_EQ(other.replicationProperties.size(), 1u);  // the first package stays set
  EXPECT_EQ(other.replicationProperties.front().name, kGuidP3);
}

TEST_F(ReplicationStateTest, OperatingModeByPackage) {
  TaskDataObject task;
  task.operatingMode = TaskDataObject::RedirectedBackups;
  EXPECT_EQ(getOperatingMode(task, kDirection), TaskDataObject::RedirectedBackups);  // no package

  store.packages = {package(upper(kGuidP2), 2)};
  EXPECT_EQ(getOperatingMode(task, kDirection), TaskDataObject::RedirectedBackups);  // mode 2 keeps the task's
  // With mode 1 and no entry the fallback is 0, which is DefaultMode.
  store.packages = {package(upper(kGuidP2), 1)};
  EXPECT_EQ(getOperatingMode(task, kDirection), TaskDataObject::DefaultMode);

  setOperatingMode(task, TaskDataObject::PausedReplication, kDirection);
  ASSERT_EQ(task.replicationProperties.size(), 1u);
  EXPECT_EQ(task.replicationProperties.front().name, upper(kGuidP2));  // the text as stored
  EXPECT_EQ(task.replicationProperties.front().values.at(1), "2");
  // The package still has mode 1, but now there is an entry, so the fallback is not used.
  EXPECT_EQ(getOperatingMode(task, kDirection), TaskDataObject::PausedReplication);
  EXPECT_EQ(task.operatingMode, TaskDataObject::RedirectedBackups);
  EXPECT_EQ(task.replicated, 0);

  store.packages = {package(GUIDGen::getNullGUID()), package(kGuidP3)};
  EXPECT_EQ(vault_test::raisedText([&] { getOperatingMode(task, kDirection); }), "Ambiguous task operating mode");
  setOperatingMode(task, static_cast<TaskDataObject::OperatingMode>(-1), kDirection);
  // One entry from before plus two new ones: for modes the null GUID's package gets an entry too,
  // unlike for the replicated flag.
  ASSERT_EQ(task.replicationProperties.size(), 3u);
  EXPECT_EQ(task.replicationProperties.back().values.at(1), "-1");
  // This entry's package is no longer in the list, so it keeps 2.
  EXPECT_EQ(task.replicationProperties.front().values.at(1), "2");
}

}  // namespace
