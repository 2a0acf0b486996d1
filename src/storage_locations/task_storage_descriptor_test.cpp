// The directories of tasks and computers by path formatting policy, the
// names that may not become directories, and the locations chosen from the
// online area, over records held in memory.

#include "storage_locations/task_storage_descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/file_system.h"
#include "tests/support/raised_text.h"
#include "tests/support/selector_fixture.h"

namespace TaskStorageDescriptor {
namespace {

using vault_test::kGiB;

// The account tree of one customer (ACME, location 7) with computer 3 (PC1)
// linked to a user of account "acct", and an archive group "Tapes".
class TreeDatabase : public vault_test::StoragePolicyDatabase {
 public:
  // The records live in function-local statics, so they belong to no single object: the factory
  // hands out a new TreeDatabase for each interface, and all of them see what a test last wrote
  // here.
  static DataObjects::ComputerDataObject& computer() {
    static DataObjects::ComputerDataObject stored;
    return stored;
  }
  static std::string& customerShortName() {
    static std::string name;
    return name;
  }
  static std::string& accountShortName() {
    static std::string name;
    return name;
  }
  static bool& userLinked() {
    static bool linked = true;
    return linked;
  }
  static std::vector<std::string>& storedSynchLocations() {
    static std::vector<std::string> stored;
    return stored;
  }
  // The statics outlive a test, so SetUp calls this before each one; otherwise a changed host name
  // or an unlinked user would carry over into the next.
  static void reset() {
    computer() = DataObjects::ComputerDataObject();
    computer().id = 3;
    computer().locationId = 7;
    computer().hostName = "PC1";
    customerShortName() = "ACME";
    accountShortName() = "acct";
    userLinked() = true;
    storedSynchLocations().clear();
  }
  static void install() { DatabaseInterfaces::setFactoryCreator(&makeFactory); }

  bool getComputerByID(std::uint32_t id, DataObjects::ComputerDataObject& found) override {
    if (id != computer().id) return false;
    found = computer();
    return true;
  }
  // First step from computer to customer name: location 7 leads to customer 11, and
  // getCustomerByCustomerID turns 11 into the short name. The ids must agree between the two
  // methods, or the customer layouts find no name.
  bool getCustomerLocationByCustomerLocationID(std::uint32_t id, DataObjects::LocationDataObject& location) override {
    if (id != 7) return false;
    location.id = 7;
    location.customerId = 11;
    return true;
  }
  bool getCustomerByCustomerID(std::uint32_t id, DataObjects::CustomerDataObject& customer) override {
    if (id != 11) return false;
    customer.shortName = customerShortName();
    return true;
  }
  // First step from computer to account name: the user carries account id 21, which
  // selectAccountsByID resolves. An unknown or unlinked computer gives no error, only a list
  // without additions, so the caller has to notice that itself.
  void selectUserByComputerID(std::uint32_t id, std::vector<DataObjects::UserDataObject>& users) override {
    if (id != computer().id || !userLinked()) return;
    DataObjects::UserDataObject user;
    user.vaultAccountId = 21;
    users.push_back(user);
  }
  bool selectAccountsByID(std::uint32_t id, DataObjects::VaultAccountDataObject& account) override {
    if (id != 21) return false;
    account.shortName = accountShortName();
    return true;
  }
  bool updateTaskSynchFilesLocation(const DataObjects::TaskDataObject&, const std::string& path) override {
    storedSynchLocations().push_back(path);
    return true;
  }
  // Answers for the archive type and passes other types to the base class. The group id 2 is the
  // key that getStorageLocationsByStorageGroup expects.
  void getStorageGroupsByType(std::int32_t type, std::vector<DataObjects::StorageGroupDataObject>& groups) override {
    if (type != DataObjects::ArchiveStorageGroup) return StoragePolicyDatabase::getStorageGroupsByType(type, groups);
    DataObjects::StorageGroupDataObject group;
    group.id = 2;
    group.type = type;
    group.name = "Tapes";
    groups.push_back(group);
  }
  void getStorageLocationsByStorageGroup(std::uint32_t groupId,
                                         std::vector<DataObjects::StorageLocationDataObject>& locations) override {
    if (groupId != 2) return StoragePolicyDatabase::getStorageLocationsByStorageGroup(groupId, locations);
    DataObjects::StorageLocationDataObject location;
    location.storageGroupId = 2;
    location.type = DataObjects::PlainStorageLocation;
    location.path = "F:\\Archive\\";
    locations.push_back(location);
  }

 private:
  class Factory : public DatabaseInterfaces::VaultInfoFactory {
   public:
    DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override { return new TreeDatabase; }
    DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override { return new TreeDatabase; }
    DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
    DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return nullptr; }
  };
  static DatabaseInterfaces::VaultInfoFactory* makeFactory() { return new Factory; }
};

class TaskStorageDescriptorTest : public vault_test::SelectorFixture {
 protected:
  // The base set-up comes first, so that the records and the factory of this file are the ones in
  // place when the test body runs. The online area starts empty; a test adds the locations it
  // needs.
  void SetUp() override {
    SelectorFixture::SetUp();
    TreeDatabase::reset();
    TreeDatabase::install();
    for (const char* drive : {"D:\\", "E:\\", "F:\\"})
      ASSERT_TRUE(platform::set_disk_space_override(drive, 10 * kGiB, 100 * kGiB));
    vault_test::StoragePolicyDatabase::onlineLocations().clear();
    task.id = 5;
    task.computerId = 3;
    task.name = "Daily";
  }
  void TearDown() override {
    vault_test::StoragePolicyDatabase::onlineLocations().clear();
    SelectorFixture::TearDown();
  }
  // The path starts with a slash and is taken below the test root, where drive D: appears as
  // /drives/d. A missing entry and a plain file both give false.
  bool isDirectory(const std::string& relative) {
    struct stat status;
    return ::stat((vault_test::root() + relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  DataObjects::TaskDataObject task;
};

// Policy 0 adds nothing, not even the task. Policy 1 adds host and location id, policy 2 puts the
// customer in front of that, and policy 3 uses the account and the bare host. Policy 4 acts like 2
// or 1, depending on whether PrependCustomerToDirectory is set. The unknown policy 9 adds the task
// name alone. An empty host drops its level in the rows for 1, 2 and 4.
TEST_F(TaskStorageDescriptorTest, DirectoriesByPolicyHostAndCustomerSetting) {
  struct Case {
    unsigned policy;
    const char* host;
    unsigned prepend;
    const char* computerDirectory;
    const char* taskDirectory;
  };
  // The fifth row, traced: policy 2 takes D:\Vault\, adds ACME, then PC1_7 from host PC1 and
  // location 7, which is the computer directory; the task adds Daily below it.
  const Case cases[] = {
      {0, "PC1", 0, "D:\\Vault\\", "D:\\Vault\\"},
      {0, "", 0, "D:\\Vault\\", "D:\\Vault\\"},
      {1, "PC1", 0, "D:\\Vault\\PC1_7\\", "D:\\Vault\\PC1_7\\Daily\\"},
      {1, "", 0, "D:\\Vault\\", "D:\\Vault\\Daily\\"},
      {2, "PC1", 0, "D:\\Vault\\ACME\\PC1_7\\", "D:\\Vault\\ACME\\PC1_7\\Daily\\"},
      {2, "", 0, "D:\\Vault\\ACME\\", "D:\\Vault\\ACME\\Daily\\"},
      {3, "PC1", 0, "D:\\Vault\\acct\\PC1\\", "D:\\Vault\\acct\\PC1\\Daily\\"},
      {4, "PC1", 0, "D:\\Vault\\PC1_7\\", "D:\\Vault\\PC1_7\\Daily\\"},
      {4, "PC1", 1, "D:\\Vault\\ACME\\PC1_7\\", "D:\\Vault\\ACME\\PC1_7\\Daily\\"},
      {4, "", 1, "D:\\Vault\\ACME\\", "D:\\Vault\\ACME\\Daily\\"},
      {4, "", 0, "D:\\Vault\\", "D:\\Vault\\Daily\\"},
      {9, "PC1", 1, "D:\\Vault\\", "D:\\Vault\\Daily\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy) + " '" + c.host + "' " + std::to_string(c.prepend));
    sys_setconfignum("PrependCustomerToDirectory", c.prepend);
    // The two calls get the host name differently: formatComputerLocation reads the record passed
    // in, while formatTaskLocation looks the computer up through task.computerId. So the stored
    // record has to change as well.
    TreeDatabase::computer().hostName = c.host;
    DataObjects::ComputerDataObject computer = TreeDatabase::computer();
    std::string path = "D:\\Vault";
    formatComputerLocation(computer, path, false, c.policy);
    EXPECT_EQ(c.computerDirectory, path);
    // The path is both input and result, so it is set again. The first call got it without a
    // closing backslash and this one gets it with one; neither form may lose or double the
    // separator.
    path = "D:\\Vault\\";
    formatTaskLocation(task, path, false, c.policy);
    EXPECT_EQ(c.taskDirectory, path);
  }
}

TEST_F(TaskStorageDescriptorTest, AccountLayoutNeedsALinkedUserAndAHostName) {
  DataObjects::ComputerDataObject computer = TreeDatabase::computer();
  TreeDatabase::userLinked() = false;
  std::string path = "D:\\Vault";
  EXPECT_EQ("Could not determine associated user[s] for computer 'PC1' (3), can't format path",
            vault_test::raisedText([&] { formatComputerLocation(computer, path, false, 3); }));
  // With the user linked again, the host name is the only thing left to fail on. Policy 3 adds no
  // location suffix, so an empty host would leave no folder name, while policies 1 and 2 simply
  // drop the level.
  TreeDatabase::userLinked() = true;
  computer.hostName.clear();
  path = "D:\\Vault";
  EXPECT_EQ("The host name '' can not name a storage directory",
            vault_test::raisedText([&] { formatComputerLocation(computer, path, false, 3); }));
}

TEST_F(TaskStorageDescriptorTest, StandaloneTasksUseTheLocationPathItself) {
  task.standalone = true;
  task.computerId = 99;  // never read
  std::string path = "D:\\Alone";
  // Policy 2 would add customer, host and task, but a standalone task keeps the path unchanged,
  // without even a closing backslash. The create flag still applies, so the folder itself appears
  // on disk.
  formatTaskLocation(task, path, true, 2);
  EXPECT_EQ("D:\\Alone", path);
  EXPECT_TRUE(isDirectory("/drives/d/Alone"));
}

// A whole folder's name that the file system would fold into another
// (trailing dots and blanks: "Daily." is the folder of "Daily") is
// refused; a host name, which the host layout follows with "_<location>",
// only where it is a whole folder's.
TEST_F(TaskStorageDescriptorTest, NamesTheFileSystemFoldsAreRefusedAsWholeFolders) {
  // Each pass puts the bad name into one place at a time and restores the others, so that a
  // refusal can come only from the place under test.
  for (const std::string name : {"Daily.", "Daily ", "Daily. ."}) {
    SCOPED_TRACE("'" + name + "'");
    task.name = name;
    std::string path = "D:\\Vault";
    EXPECT_EQ("The task name '" + name + "' can not name a storage directory",
              vault_test::raisedText([&] { formatTaskLocation(task, path, true, 1); }));
    task.name = "Daily";
    TreeDatabase::customerShortName() = name;
    path = "D:\\Vault";
    EXPECT_THROW(formatTaskLocation(task, path, true, 2), std::runtime_error);
    TreeDatabase::customerShortName() = "ACME";
    TreeDatabase::computer().hostName = name;
    path = "D:\\Vault";
    EXPECT_THROW(formatTaskLocation(task, path, true, 3), std::runtime_error);
    // The same host is accepted under policy 1, because the folder becomes "Daily._7", which no
    // longer ends in a dot or blank. This call creates nothing, or the last check of the test
    // would fail.
    path = "D:\\Vault";
    EXPECT_NO_THROW(formatTaskLocation(task, path, false, 1));
    TreeDatabase::computer().hostName = "PC1";
  }
  // The refused calls asked for creation, yet not even D:\Vault exists: the names are checked
  // before the first directory is made.
  EXPECT_FALSE(isDirectory("/drives/d/Vault"));
}

TEST_F(TaskStorageDescriptorTest, NamesThatWouldLeaveTheLocationAreRefused) {
  const char* badNames[] = {"", ".", "..", "a\\b", "a/b", "a:b", "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "a\tb",
                            "..\\..\\etc"};
  for (const char* name : badNames) {
    SCOPED_TRACE(name);
    task.name = name;
    std::string path = "D:\\Vault";
    EXPECT_THROW(formatTaskLocation(task, path, true, 1), std::runtime_error);
    TreeDatabase::computer().hostName = name;
    path = "D:\\Vault";
    if (*name) {
      EXPECT_THROW(formatTaskLocation(task, path, true, 1), std::runtime_error);
    }
    TreeDatabase::computer().hostName = "PC1";
    TreeDatabase::customerShortName() = name;
    path = "D:\\Vault";
    EXPECT_THROW(formatTaskLocation(task, path, true, 2), std::runtime_error);
    TreeDatabase::customerShortName() = "ACME";
    TreeDatabase::accountShortName() = name;
    path = "D:\\Vault";
    EXPECT_THROW(formatTaskLocation(task, path, true, 3), std::runtime_error);
    TreeDatabase::accountShortName() = "acct";
  }
  // The literal is split because "\x01b" would take the b as another hex digit. The message shows
  // a question mark in place of the control byte.
  task.name = std::string("a\x01") + "b";
  std::string path = "D:\\Vault";
  EXPECT_EQ("The task name 'a?b' can not name a storage directory",
            vault_test::raisedText([&] { formatTaskLocation(task, path, false, 1); }));
  // A name of "..\..\etc" straight below D:\Vault would end up in /drives/etc, outside the drive,
  // so both places are looked at.
  EXPECT_FALSE(isDirectory("/drives/d/Vault"));
  EXPECT_FALSE(isDirectory("/drives/etc"));

  // A valid name again, so that the empty path is what fails. Policy 0 adds no names, and still
  // the path is refused.
  task.name = "Daily";
  path.clear();
  EXPECT_EQ("The storage location path is empty",
            vault_test::raisedText([&] { formatTaskLocation(task, path, true, 0); }));
  task.standalone = true;
  EXPECT_THROW(formatTaskLocation(task, path, true, 0), std::runtime_error);
}

TEST_F(TaskStorageDescriptorTest, ATaskOfAnUnknownComputerIsRefused) {
  task.computerId = 4;
  std::string path = "D:\\Vault";
  EXPECT_EQ("Could not find computer (4) of task Daily (, #5) , can't format path",
            vault_test::raisedText([&] { formatTaskLocation(task, path, false, 1); }));
  EXPECT_THROW(getAllFileLocations(task), std::runtime_error);
}

TEST_F(TaskStorageDescriptorTest, CreatingMakesEveryLevelAndAFailureIsError4099) {
  std::string path = "D:\\Vault";
  formatTaskLocation(task, path, true, 2);
  EXPECT_TRUE(isDirectory("/drives/d/Vault/ACME/PC1_7/Daily"));

  // A plain file sits where the location folder should be, so nothing can be created below it. The
  // error names the level that failed, PC1_7, and not the full task path.
  vault_test::write_file(vault_test::root() + "/drives/e/Blocked", "a file where a directory should go");
  path = "E:\\Blocked";
  try {
    formatTaskLocation(task, path, true, 1);
    ADD_FAILURE() << "no error";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_TRUE(error.matches(1, 4099));
    EXPECT_EQ("Failed to create E:\\Blocked\\PC1_7\\", std::string(error.what()));
  }
}

TEST_F(TaskStorageDescriptorTest, TheWrapperTakesTheTasksDirectoryByItsOwnPolicy) {
  StorageGroupsLocations::StorageLocation plain;
  plain.path = "D:\\Vault\\";
  plain.pathFormattingPolicy = 1;
  StorageGroupsLocations::StorageLocationWrapper location(plain);
  // This overload has no policy argument: it takes policy 1 from the wrapper and writes the result
  // back into it.
  formatTaskLocation(task, location, false);
  EXPECT_EQ("D:\\Vault\\PC1_7\\Daily\\", location.path());
}

TEST_F(TaskStorageDescriptorTest, ASynchLocationIsChosenAndStoredOnceEmpty) {
  vault_test::StoragePolicyDatabase::addOnline("D:\\Pool\\");  // policy 2
  EXPECT_EQ("D:\\Pool\\ACME\\PC1_7\\Daily\\", getSynchFilesStorageLocation(task));
  // Only the root of the pool is stored, not the directory returned above. A stored location is
  // formatted again on use, so storing the full directory would add its levels twice.
  EXPECT_EQ(std::vector<std::string>{"D:\\Pool\\"}, TreeDatabase::storedSynchLocations());
  EXPECT_TRUE(task.synchLocation.empty());

  // A location already set is used with its own policy, 1, so no customer appears in the path.
  // Nothing more is stored: the count stays at one.
  task.synchLocation = "E:\\Synch";
  task.synchLocationPathPolicy = 1;
  EXPECT_EQ("E:\\Synch\\PC1_7\\Daily\\", getSynchFilesStorageLocation(task));
  EXPECT_EQ(1u, TreeDatabase::storedSynchLocations().size());
}

TEST_F(TaskStorageDescriptorTest, LocationsOfTheOnlineGroupAndNewFiles) {
  vault_test::StoragePolicyDatabase::addOnline("D:\\Pool\\");
  vault_test::StoragePolicyDatabase::addOnline("E:\\Pool");
  // The second location added is switched to policy 0, so one call has to apply two policies. The
  // results keep the order in which the locations were added.
  vault_test::StoragePolicyDatabase::onlineLocations()[1].pathFormattingPolicy = 0;
  EXPECT_EQ((std::vector<std::string>{"D:\\Pool\\ACME\\PC1_7\\Daily\\", "E:\\Pool\\"}), getAllFileLocations(task));
  DataObjects::ComputerDataObject computer = TreeDatabase::computer();
  EXPECT_EQ((std::vector<std::string>{"D:\\Pool\\ACME\\PC1_7\\", "E:\\Pool\\"}),
            getAllComputerLocationsForTask(computer));

  // E: has the more free space; the greedy choice is not asked for, so
  // only check that a location of the group came back with the task's part.
  const std::string ssi = getNextSsiFileLocation(task, true);
  EXPECT_TRUE(ssi == "D:\\Pool\\ACME\\PC1_7\\Daily\\" || ssi == "E:\\Pool\\") << ssi;
  std::string name = "0001.log";
  const std::string byName = getNextFileLocation(task, name, false);
  EXPECT_TRUE(byName == "D:\\Pool\\ACME\\PC1_7\\Daily\\" || byName == "E:\\Pool\\") << byName;
  const std::string area = getNewComputerStorageArea();
  EXPECT_TRUE(area == "D:\\Pool\\" || area == "E:\\Pool") << area;
}

TEST_F(TaskStorageDescriptorTest, ComputerLocationsAndTheArchiveGroup) {
  DataObjects::ComputerDataObject computer = TreeDatabase::computer();
  EXPECT_EQ("The Computer location is not specified",
            vault_test::raisedText([&] { getComputerStorageLocation(computer); }));
  EXPECT_EQ("The Computer location is not specified",
            vault_test::raisedText([&] { getComputerStorageLocationByTask(task); }));
  TreeDatabase::computer().storageLocation = "D:\\Store";
  TreeDatabase::computer().storageLocationPathPolicy = 1;
  computer = TreeDatabase::computer();
  EXPECT_EQ("D:\\Store\\PC1_7\\", getComputerStorageLocation(computer));
  // Only the stored record changes, and the call by task sees it, since it fetches the computer
  // through task.computerId. The local copy still says policy 1.
  TreeDatabase::computer().storageLocationPathPolicy = 0;
  EXPECT_EQ("D:\\Store\\", getComputerStorageLocationByTask(task));

  // Lower case finds the group "Tapes", so the name is matched without regard to case. The archive
  // path comes back without computer or task levels.
  task.archiveGroup = "tapes";
  EXPECT_EQ("F:\\Archive\\", getArchivePathAndConnect(task));
  task.archiveGroup = "Disks";
  EXPECT_EQ("Could not find storage group: 'Disks'", vault_test::raisedText([&] { getArchivePathAndConnect(task); }));
}

}  // namespace
}  // namespace TaskStorageDescriptor
