/*
 * Tests the interface manager, the tree assistant and getVaultID against fakes, without loading a
 * database library. SetUp installs a creator that returns a FakeFactory, so a manager gets its
 * factory from there, and the interfaces that factory makes read their rows from vaults().
 * Constructors, destructors and prepareReplication write to events(), which lets the tests compare
 * the order of creation and destruction as a list. Both lists, the creator and the configuration
 * source are process-wide and are set anew for each fixture test.
 */
#include "database/db_interface_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "database/database_configuration.h"
#include "tests/support/computer_name.h"

namespace DatabaseInterfaces {
namespace {

// What the fakes did, in order.
std::vector<std::string>& events() {
  static std::vector<std::string> log;
  return log;
}

// The vault table shared by all FakeAdministrator objects, so one made deep inside a manager sees
// the rows a test has set.
std::vector<DataObjects::VaultDataObject>& vaults() {
  static std::vector<DataObjects::VaultDataObject> rows;
  return rows;
}

// Stands in for both the administrator and the application interface; the name tells in events()
// which of the two was destroyed. Only the pointer is kept, so the name must outlive the object,
// as a string literal does.
class FakeAdministrator : public AdministratorInterface {
 public:
  explicit FakeAdministrator(const char* name) : name_(name) {}
  ~FakeAdministrator() override { events().push_back(std::string("~") + name_); }

  void deleteGlobalSetting(const std::string&) override {}
  // Compares the host name exactly; on a miss the caller's record is left untouched.
  bool getVaultByHostName(const std::string& hostName, DataObjects::VaultDataObject& vault) override {
    for (const DataObjects::VaultDataObject& row : vaults()) {
      if (row.hostName == hostName) {
        vault = row;
        return true;
      }
    }
    return false;
  }
  void getVaults(std::vector<DataObjects::VaultDataObject>& out) override { out = vaults(); }
  bool getVaultByVaultID(std::uint32_t id, DataObjects::VaultDataObject& vault) override {
    for (const DataObjects::VaultDataObject& row : vaults()) {
      if (row.id == id) {
        vault = row;
        return true;
      }
    }
    return false;
  }

 protected:
  ConfigSourceType _getGlobalSetting(const std::string&, std::string& value, const std::string& defaultValue) override {
    // Hands the default back as if it had been stored, which is enough to show that a call reaches
    // the object.
    value = defaultValue;
    return ConfigSourceDatabase;
  }
  void _updateGlobalSetting(const std::string&, const std::string&) override {}

 private:
  const char* name_;
};

class FakeReplication : public ReplicationInterface {
 public:
  ~FakeReplication() override { events().push_back("~replication"); }
  // Logs the flag, so a test sees both the value passed and how often the call was made.
  void prepareReplication(bool prepare) override { events().push_back(prepare ? "prepare(true)" : "prepare(false)"); }
};

class FakeBilling : public BillingCodeInterface {
 public:
  ~FakeBilling() override { events().push_back("~billing"); }
};

// Makes every interface, or none when `empty`.
class FakeFactory : public VaultInfoFactory {
 public:
  // A static switch, because the creator is a plain function pointer and has no argument to carry
  // it.
  static bool& empty() {
    static bool value = false;
    return value;
  }
  FakeFactory() { events().push_back("factory"); }
  ~FakeFactory() override { events().push_back("~factory"); }
  ApplicationInterface* createApplicationInterface() override {
    return empty() ? nullptr : new FakeAdministrator("application");
  }
  AdministratorInterface* createAdministratorInterface() override {
    return empty() ? nullptr : new FakeAdministrator("administrator");
  }
  BillingCodeInterface* createBillingCodeInterface() override { return empty() ? nullptr : new FakeBilling; }
  ReplicationInterface* createReplicationInterface() override { return empty() ? nullptr : new FakeReplication; }

  // Returns a new object on each call, since the manager deletes the factory it is given.
  static VaultInfoFactory* create() { return new FakeFactory; }
  static VaultInfoFactory* none() { return nullptr; }
};

// Installed as the configuration source, it leaves an event and raises, so a read that should not
// happen shows up in the log.
DatabaseConfiguration configurationThatMustNotBeRead() {
  events().push_back("configuration read");
  throw std::runtime_error("configuration read");
}

class DbInterfaceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events().clear();
    vaults().clear();
    FakeFactory::empty() = false;
    setFactoryCreator(&FakeFactory::create);
    setDatabaseConfigurationSource(&configurationThatMustNotBeRead);
  }
  void TearDown() override {
    // Both settings outlive the test, so they are put back to their defaults for whatever runs
    // next.
    setFactoryCreator(nullptr);
    setDatabaseConfigurationSource(nullptr);
  }
};

TEST_F(DbInterfaceManagerTest, MakesEachInterfaceOnceFromOneFactoryAndReleasesFactoryFirst) {
  {
    // The inner block ends the manager before the log is compared, so the destructor events are in
    // it.
    DbInterfaceManager manager;
    EXPECT_TRUE(events().empty());  // nothing before the first request
    AdministratorInterface* administrator = manager.administratorInterface();
    EXPECT_EQ(administrator, manager.administratorInterface());
    EXPECT_EQ(administrator, &static_cast<AdministratorInterface&>(manager));
    ApplicationInterface* application = manager.applicationInterface();
    // Compared as the same type, the two pointers differ because the factory made two objects,
    // though the fake class is the same.
    EXPECT_NE(static_cast<ApplicationInterface*>(administrator), application);
    EXPECT_EQ(application, &static_cast<ApplicationInterface&>(manager));
    ReplicationInterface* replication = manager.replicationInterface();
    EXPECT_EQ(replication, manager.replicationInterfaceEx().get());
    EXPECT_EQ(replication, &static_cast<ReplicationInterface&>(manager));
    EXPECT_EQ(manager.billingCodeInterface(), manager.billingCodeInterfaceEx().get());
  }
  // No configuration is read while a creator is installed.
  EXPECT_EQ(events(), (std::vector<std::string>{"factory", "prepare(false)", "~factory", "~billing", "~replication",
                                                "~application", "~administrator"}));
}

TEST_F(DbInterfaceManagerTest, SharedInterfaceOutlivesManagerAndFactory) {
  boost::shared_ptr<ApplicationInterface> application;
  {
    DbInterfaceManager manager;
    application = manager.applicationInterfaceEx();
  }
  // The factory is gone but no "~application" is logged: the pointer held here keeps the interface
  // alive.
  EXPECT_EQ(events(), (std::vector<std::string>{"factory", "~factory"}));
  std::string value;
  EXPECT_EQ(ConfigSourceDatabase, application->getGlobalSetting("Name", value, std::string("fallback")));
  EXPECT_EQ("fallback", value);
  // Drops the last reference, which destroys the interface at once.
  application.reset();
  EXPECT_EQ("~application", events().back());
}

TEST_F(DbInterfaceManagerTest, FailuresNameWhatCouldNotBeMade) {
  FakeFactory::empty() = true;
  struct Case {
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*request)(DbInterfaceManager&);
    const char* message;
  };
  const Case cases[] = {
      {[](DbInterfaceManager& m) { m.administratorInterface(); },
       "DB Interface Manager could not create administrator interface"},
      {[](DbInterfaceManager& m) { m.applicationInterfaceEx(); },
       "DB Interface Manager could not create application interface"},
      {[](DbInterfaceManager& m) { m.replicationInterface(); },
       "DB Interface Manager could not create replication interface"},
      {[](DbInterfaceManager& m) { m.billingCodeInterface(); },
       "DB Interface Manager could not create billing interface"},
  };
  // Shared by all cases: a failed request must leave the manager fit for the next one, with its
  // factory kept.
  DbInterfaceManager manager;
  for (const Case& c : cases) {
    try {
      c.request(manager);
      // Reached only if the request did not raise.
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(c.message, error.what());
    }
  }
  // One factory served all four attempts.
  EXPECT_EQ(1, std::count(events().begin(), events().end(), "factory"));

  setFactoryCreator(&FakeFactory::none);
  // A new manager is needed, since the one above already holds a factory and would not ask the
  // creator again.
  DbInterfaceManager noFactory;
  try {
    noFactory.applicationInterface();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("DB Interface manager could not create interface factory", error.what());
  }
}

TEST_F(DbInterfaceManagerTest, WithoutCreatorTheConfigurationIsAskedAndItsErrorPasses) {
  setFactoryCreator(nullptr);
  // With no creator the configuration is asked for the library name, and the error raised there
  // must come through the manager unchanged.
  EXPECT_THROW(DbInterfaceManager().administratorInterface(), std::runtime_error);
  EXPECT_EQ(events(), std::vector<std::string>{"configuration read"});
  // Back to the default source, DBConfig. The message expected below needs a configuration that
  // gives no vault ID, as a missing file does.
  setDatabaseConfigurationSource(nullptr);
  try {
    getVaultInfoFactoryInstance(true);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Can not get Vault ID.", error.what());
  }
}

DataObjects::VaultDataObject vault(std::uint32_t id, const std::string& hostName) {
  DataObjects::VaultDataObject row;
  row.id = id;
  row.hostName = hostName;
  return row;
}

TEST_F(DbInterfaceManagerTest, VaultIdByComputerNameElseTheOnlyVault) {
  EXPECT_THROW(getVaultID(nullptr), std::invalid_argument);
  // Answers only the lookup by host name; the fallback lists the vaults through a manager of its
  // own, whose fake reads the same rows.
  FakeAdministrator application("application");

  // The name match wins although there are two rows, and gives 8.
  vaults() = {vault(3, "OTHER"), vault(8, vault_test::computer_name())};
  EXPECT_EQ(8u, getVaultID(&application));
  // No name matches, but the single row decides: 5.
  vaults() = {vault(5, "OTHER")};
  EXPECT_EQ(5u, getVaultID(&application));
  // Two rows and no match leave it undecided, so 0; the empty table below gives 0 too.
  vaults() = {vault(5, "OTHER"), vault(6, "ANOTHER")};
  EXPECT_EQ(0u, getVaultID(&application));
  vaults().clear();
  EXPECT_EQ(0u, getVaultID(&application));
}

// The tree walkers' own vault: the record of the id getVaultID decides,
// read through an application interface of the walker's own manager.
TEST_F(DbInterfaceManagerTest, TreeWalkersReadTheirOwnVault) {
  // The using declarations make the protected members callable from the test.
  struct Walker : TreeDbInterfaceAssistant {
    using TreeDbInterfaceAssistant::getVault;
    using TreeDbInterfaceAssistant::getVaultID;
  } walker;
  vaults() = {vault(3, "OTHER"), vault(8, vault_test::computer_name())};
  DataObjects::VaultDataObject found;
  walker.getVault(found);
  EXPECT_EQ(8u, found.id);
  EXPECT_EQ(vault_test::computer_name(), found.hostName);
  vaults() = {vault(5, "OTHER")};
  // The record still holds vault 8 from above, so 5 shows that it was filled again.
  walker.getVault(found);
  EXPECT_EQ(5u, found.id);
  EXPECT_EQ("OTHER", found.hostName);
  // Undecided: id 0, which names no vault; the record is left as it was.
  vaults() = {vault(5, "OTHER"), vault(6, "ANOTHER")};
  EXPECT_EQ(0u, walker.getVaultID());
  walker.getVault(found);
  EXPECT_EQ(5u, found.id);
}

// Needs no fixture, as no manager or factory is involved. The fake does not override updateTask,
// so the call runs the interface's own default, which raises with the operation's name.
TEST(DatabaseInterfacesTest, UnimplementedOperationsSayWhichAndDefaultsHold) {
  FakeAdministrator administrator("administrator");
  DataObjects::TaskDataObject task;
  try {
    administrator.updateTask(task);
    ADD_FAILURE();
  } catch (const NotImplementedError& error) {
    EXPECT_STREQ("updateTask is not implemented by this database library", error.what());
  }

  FileTypeNameLess less;
  // False in both directions means the two names count as equal, so a set or map ordered by this
  // would hold just one of them.
  EXPECT_FALSE(less("DAT", "dat"));
  EXPECT_FALSE(less("dat", "DAT"));
  // A name that is the beginning of another sorts before it.
  EXPECT_TRUE(less("da", "dat"));
  EXPECT_TRUE(less("Log", "pf"));

  EXPECT_EQ(2547, Replication::IReplicationInfo::getDefaultCommandPort());
  EXPECT_EQ(12547, Replication::IReplicationInfo::getDefaultDataPort());
  EXPECT_EQ("ptcp", Replication::IReplicationInfo::getDefaultTransferProtocol());
}

}  // namespace
}  // namespace DatabaseInterfaces
