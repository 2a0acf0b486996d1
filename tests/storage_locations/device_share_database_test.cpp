// Network shares with the vault database: stored credentials of the online
// area and the operators' connectivity mail.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/password_encryptor.h"
#include "foundation/settings.h"
#include "logging/batutil.h"
#include "storage_locations/device_share.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_connection_policies.h"
#include "storage_locations/storage_locations.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/samba_server.h"
#include "tests/support/smtp_test_servers.h"
#include "tests/support/vault_database.h"

namespace VaultUtilities {
namespace {

// Runs the share code with a real vault database behind it. The fixture connects to the database
// before each test and skips the test when something it needs is missing. One test saves an online
// area with an encrypted password and lets the manager connect through the primary policy, which
// must find the account there. The other fills the customer tables, then adds the mail settings
// step by step until a local SMTP server receives the notification.
class DeviceShareDatabaseTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string missing = vault_test::useVaultDatabase(sql);
    // The skip returns from SetUp, so the log is not opened and the test body does not run.
    // TearDown still does, and calls leaveVaultDatabase in that case too.
    if (!missing.empty()) GTEST_SKIP() << missing;
    batutil_LogOpen("C:\\logs", "shares", 0, 0);
  }
  void TearDown() override {
    vault_test::leaveVaultDatabase();
    LogFileTest::TearDown();
  }
  // Filled by useVaultDatabase in SetUp; tests use it to prepare and query rows directly.
  std::unique_ptr<vault_test::PgConnection> sql;
};

TEST_F(DeviceShareDatabaseTest, ThePrimaryPolicyConnectsWithStoredCredentialsOnly) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "share");
  StorageGroupsLocations::UNCStorageLocation location;
  location.path = "\\\\srv\\share\\pool";
  // Makes the location carry its own account instead of the default one.
  location.usesDefaultCredentials = false;
  location.credentials.user = account.name;
  location.credentials.password =
      PasswordEncryptor::encrypt(account.password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  std::vector<StorageGroupsLocations::PoolStorageGroup> online(1, StorageGroupsLocations::PoolStorageGroup("Online"));
  online[0].locations = {StorageGroupsLocations::StorageLocationWrapper(location)};
  // Has to come before the connects below, which pass no account and depend on what is saved here.
  StorageGroupsLocations::StorageLocations::saveOnlineArea(online);

  StorageGroupsLocations::PrimaryStorageConnectionPolicy policy;
  std::string other = "\\\\srv\\other";
  try {
    // No user is given, and the saved location covers \\srv\share but not \\srv\other: the same
    // server alone is no match.
    policy.connect(other, "", "", nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not find credentials for connecting primary path '\\\\srv\\other'", error.what());
  }
  DeviceShareManager::connectionLogLevel = 1;
  // Differs from the saved \\srv\share\pool in case and goes one directory deeper, yet must find
  // its credentials. The log line below shows the share as spelled here.
  std::string path = "\\\\SRV\\Share\\pool\\task";
  DeviceShareManager::instance().connectPath(path, policy, DataObjects::OnlineStorageGroup, nullptr, false);
  EXPECT_TRUE(DeviceShare::isShareAlreadyConected("\\\\srv\\share"));  // the manager keeps it
  EXPECT_EQ(1u, countLogged("UNCConnect: Connected to '\\\\SRV\\Share' using stored share credentials (User: " +
                            account.name + ")"));
}

TEST_F(DeviceShareDatabaseTest, TheConnectivityMailNamesTheTaskAndItsDevice) {
  // Each insert takes its key from the table filled just before, so the order matters, and one row
  // per table gives exactly one computer.
  sql->runScript(
      "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
      "ContactPerson, Note) VALUES ('Acme Ltd', 'acme', '', '', '', '', '', '', '', '', '', '');"
      "INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B1' FROM customer;"
      "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
      "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Head Office', '', '', '', '', '', '', '', "
      "'', '', '', BillingID FROM billingmap;"
      "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
      "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, 'PC1', 'PC1', 'corp', '', 'Linux', '6', '8', "
      "gen_random_uuid() FROM customerlocation;");
  DataObjects::TaskDataObject task;
  task.name = "Daily";
  // The generated id ties the task to the computer, through which the mail finds location and
  // customer.
  task.computerId = static_cast<std::uint32_t>(std::stoul(sql->exec("SELECT CustomerComputerID FROM customercomputer").value()));

  // Without a server or recipients nothing is sent.
  EXPECT_FALSE(DeviceShare::sendDeviceConnectivityNotification(task, "\\\\srv\\share"));
  EXPECT_EQ(1u, countLogged("QOLT-W-0002 Could not send network connectivity notification (SMTP server information "
                            "has not been set)."));
  vault_test::RealSmtpServer server;
  // With a server set, the next call gets past the first refusal and stops at the missing
  // recipients.
  sys_setconfigstr("SMTPServer", "127.0.0.1");
  sys_setconfignum("SMTPPort", static_cast<unsigned>(server.port()));
  EXPECT_FALSE(DeviceShare::sendDeviceConnectivityNotification(task, "\\\\srv\\share"));
  EXPECT_EQ(1u, countLogged("Could not send network connectivity notification (no recipients specified)."));

  sys_setconfigstr("ErrorsTo", "ops@example.com");
  EXPECT_TRUE(DeviceShare::sendDeviceConnectivityNotification(task, "\\\\srv\\share"));
  EXPECT_EQ(1u, countLogged("Sending operator request notfication email to ops@example.com ..."));
  const std::vector<std::string> messages = server.messages();
  // An assertion that ends the test, since messages[0] is read next.
  ASSERT_EQ(1u, messages.size());
  // The pieces are searched for one by one, so their order in the mail is not checked, but the
  // tabs that indent each level are.
  for (const char* piece : {"Subject: ATTN: Tarnex Software Keldmoor: Request Pending for Device Connectivity",
                            "\tCustomer:\tAcme Ltd\n", "\t\tLocation:\tHead Office\n", "\t\t\tComputer:\tPC1\n",
                            "\t\t\t\tTask:\t\tDaily\n", "- Device Path:\n\t\\\\srv\\share\n",
                            "\tConnect/Mount a storage device\n"}) {
    EXPECT_NE(std::string::npos, messages[0].find(piece)) << piece;
  }

  // Not wanted: true, without the database.
  sys_setconfignum("SendDeviceNotification", 0);
  // The cached module is flushed as well; otherwise one loaded earlier could still serve the call
  // and hide a use of the database.
  vault_test::vaultDatabaseConfiguration().library = "Absent.dll";
  DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
  EXPECT_TRUE(DeviceShare::sendDeviceConnectivityNotification(task, "\\\\srv\\share"));
  // Still the one message from before: true here means nothing was left to do, not that a mail
  // went out.
  EXPECT_EQ(1u, server.messages().size());
}

}  // namespace
}  // namespace VaultUtilities
