// Network shares against a private Samba server: connections, retries,
// the device share manager, the connection policies, the network path
// connection and the operator's prompts.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/password_encryptor.h"
#include "foundation/settings.h"
#include "logging/batutil.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "storage_locations/device_share.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/network_path_connect.h"
#include "storage_locations/oper_request.h"
#include "storage_locations/storage_connection_policies.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/samba_server.h"
#include "tests/support/smtp_test_servers.h"

namespace VaultUtilities {
namespace {

using StorageGroupsLocations::networkPathConnect;

// Exercises share connections from the single DeviceShare up to the manager, the policies and
// networkPathConnect. Tests that need a real session start a Samba server; others write the
// connection table with connectedElsewhere, so a share counts as connected without one.
// ScriptedOperator answers the prompts and RecordingPolicy shows what the manager hands to a
// policy. Much of the outcome is read from the log, whose lines add up within a test, so expected
// counts are totals unless an earlier count is subtracted.
const auto kNoArea = static_cast<DataObjects::StorageGroupType>(3);  // no lookup, no database

// Answers operator requests from a list ("NO" once it runs out) and keeps the questions.
class ScriptedOperator {
 public:
  // The parameter is moved into the member of the same name, hence this->answers in the handler.
  // The handler keeps a pointer to this object, which must therefore stay where it is until the
  // destructor removes the handler.
  explicit ScriptedOperator(std::vector<std::string> answers) : answers(std::move(answers)) {
    setOperatorRequestHandler([this](sys_opereq_type, const char* text, const char*, unsigned, char* response,
                                     unsigned flags) {
      questions.push_back(text);
      questionFlags.push_back(flags);
      // With {"Try again", "Cancel"} a third question would get "NO", so a loop that asks too
      // often ends instead of reading past the list.
      const std::string answer = next < this->answers.size() ? this->answers[next++] : "NO";
      if (response) std::strcpy(response, answer.c_str());
      return 0;
    });
  }
  // Removes the handler rather than bringing back an earlier one. Where a test makes two
  // operators, the newer one gets the questions from then on.
  ~ScriptedOperator() { setOperatorRequestHandler(nullptr); }

  std::vector<std::string> answers;
  std::size_t next = 0;
  std::vector<std::string> questions;
  // Same index as questions: both grow by one with each request.
  std::vector<unsigned> questionFlags;
};

// The connection table as a test writes it: other processes' connections.
void connectedElsewhere(const std::string& lines) {
  // One connection per line: the share, a tab, and a second field that may be empty.
  vault_test::write_file(platform::vault_root() + "/network/connections", lines);
}

// Fixes the settings that the expected counts depend on: how often each kind of failure is
// retried, and that no notification mail is sent.
class DeviceShareTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();  // its sleeps return at once
    sys_setconfignum("NumRetriesOnBadNetName", 2);
    sys_setconfignum("NumRetriesOnBadNetPath", 0);
    sys_setconfignum("SendDeviceNotification", 0);
    batutil_LogOpen("C:\\logs", "shares", 0, 0);
  }
  // The form in which connect and the settings take a password. Passwords typed by an operator are
  // given to the script in plain form instead.
  std::string stored(const std::string& password) {
    return PasswordEncryptor::encrypt(password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  }
};

TEST_F(DeviceShareTest, SharesConnectRetryWhatMayClearAndDisconnect) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "share");
  const std::string password = stored(account.password);
  {
    DeviceShare share;
    // The trailing backslash is dropped from the share name, as the next check shows.
    EXPECT_TRUE(share.connect("\\\\srv\\share\\", account.name, password));
    EXPECT_EQ("\\\\srv\\share", share.getSharename());
    EXPECT_TRUE(DeviceShare::isShareAlreadyConected("\\\\SRV\\Share\\dir"));
    // Another account on the connected server reuses the session, with a warning at any log level.
    DeviceShare other;
    // The password is wrong, but true comes back because the open session is used and nobody logs
    // on again.
    EXPECT_TRUE(other.connect("\\\\srv\\share", "root", stored("x")));
    EXPECT_EQ(1u, countLogged("QOLT-W-0002 UNCConnect: Reusing existing connection to '\\\\srv\\share' (ignoring "
                              "provided credentials (User: root))"));
    share.disconnect();
    EXPECT_FALSE(share.isConnected());
    share.disconnect();  // nothing left to do
    // The share is gone although other still exists: an object that merely reused the connection
    // does not keep it open.
    EXPECT_FALSE(DeviceShare::isShareAlreadyConected("\\\\srv\\share"));
  }

  struct Case {
    const char* path;
    // Null stands for the account's right password, so that the path alone causes the failure.
    const char* password;
    std::size_t attempts;  // 1 + the retries of its rule
  } cases[] = {
      {"\\\\srv\\share", "wrong", 1},     // 1326: not retried
      {"\\\\srv\\closed", nullptr, 1},    // 5: not retried
      {"\\\\srv\\missing", nullptr, 3},   // 67: "NumRetriesOnBadNetName" 2
      {"\\\\gone\\share", nullptr, 1},    // 53: "NumRetriesOnBadNetPath" 0
  };
  // The list maps server names to address and port. Nothing should listen on the free port, so
  // \\gone cannot be reached; srv is repeated because setenv replaces the whole value.
  const std::string gone = "gone=127.0.0.1:" + std::to_string(vault_test::free_loopback_port()) + ",srv=127.0.0.1:" +
                           std::to_string(samba.port());
  ::setenv("VAULT_SMB_SERVERS", gone.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Earlier cases have logged the same text, so the attempts of this one are the difference: for
    // \\srv\missing, 1 try and 2 retries make 3.
    const std::size_t before = countLogged("Could not establish connection to network share");
    DeviceShare share;
    EXPECT_FALSE(share.connect(c.path, account.name, c.password ? stored(c.password) : password));
    EXPECT_EQ(c.attempts, countLogged("Could not establish connection to network share") - before);
  }
  try {
    // Where DeviceShare returns false, the single attempt throws, and the error carries the
    // system's text followed by the share.
    DeviceShareAttempt attempt;
    attempt.connect("\\\\gone\\share", account.name, password);
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_TRUE(error.matches(1, 4099));
    EXPECT_STREQ("The network path was not found.\r\n\\\\gone\\share", error.what());
  }
}

TEST_F(DeviceShareTest, CredentialsComeFromTheDefaultsOrNotAtAll) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "share");
  sys_setconfigstr("DefaultUncUser", account.name.c_str());
  sys_setconfigstr("DefaultUncPassword", stored(account.password).c_str());
  DeviceShareAttempt defaults;
  // Empty user and password make connect turn to the two default settings above.
  EXPECT_TRUE(defaults.connect("\\\\srv\\share", "", ""));
  EXPECT_EQ(1u, countLogged("Attempt to use default credentials to connect to UNC device (instead of null)"));
  // Ends the session first; otherwise the next connect could reuse it and would not be refused.
  defaults.disconnect();

  // Clearing the user is enough to get null credentials, even though the default password is still
  // set.
  sys_setconfigstr("DefaultUncUser", "");
  DeviceShareAttempt anonymous;
  EXPECT_THROW(anonymous.connect("\\\\srv\\share", "", ""), Error);  // the server refuses an anonymous session
  EXPECT_EQ(1u, countLogged("Credentials not specified, Using null credentials to connect to UNC device"));
  EXPECT_EQ(1u, countLogged("Could not establish connection to network share \\\\srv\\share for user "));
}

TEST_F(DeviceShareTest, AConnectionCountsForItsWholeShareNameOnly) {
  // Two listed names share a beginning, to catch plain prefix matching: \\srv\shareX is longer
  // than a listed name and \\srv\shar shorter, and neither counts. \\files\data counts despite its
  // empty second field.
  connectedElsewhere("\\\\srv\\share\tbackup\n\\\\srv\\sharedata\tbackup\n\\\\files\\data\t\n");
  struct Case {
    const char* path;
    bool connected;
  } cases[] = {{"\\\\srv\\share\\x", true}, {"\\\\SRV\\Share", true},      {"\\\\srv\\shareX", false},
               {"\\\\srv\\sharedata", true}, {"\\\\srv\\shar\\x", false}, {"\\\\files\\data\\", true}};
  for (const Case& c : cases) EXPECT_EQ(c.connected, DeviceShare::isShareAlreadyConected(c.path)) << c.path;
  EXPECT_THROW(DeviceShare::isShareAlreadyConected(nullptr), std::runtime_error);
}

// Records its calls; the share it "connects" is \\new\share, unconnected.
class RecordingPolicy : public StorageGroupsLocations::AbstractConnectionPolicy {
 public:
  // path goes in and out: the share asked for is noted before it is overwritten with the one
  // chosen.
  boost::shared_ptr<DeviceShare> connect(std::string& path, const std::string& user, const std::string&,
                                         bool*) override {
    calls.push_back(path + " as " + user);
    path = "\\\\new\\share";
    return boost::shared_ptr<DeviceShare>(new DeviceShare);
  }
  std::vector<std::string> calls;
};

TEST_F(DeviceShareTest, TheManagerReusesConnectionsAndWritesTheChosenShareBack) {
  connectedElsewhere("\\\\srv\\share\tbackup\n");
  DeviceShareManager& manager = DeviceShareManager::instance();
  RecordingPolicy policy;
  // At both levels the path stays as it was and the policy is not called. The reuse message is
  // expected once for the two passes, so just one level writes it.
  for (unsigned level : {0u, 1u}) {
    DeviceShareManager::connectionLogLevel = level;
    std::string path = "\\\\srv\\share\\data";
    manager.connectPath(path, policy, kNoArea, nullptr, false);
    EXPECT_EQ("\\\\srv\\share\\data", path);
  }
  EXPECT_TRUE(policy.calls.empty());
  EXPECT_EQ(1u, countLogged("UNCConnect: Reusing existing connection to '\\\\srv\\share' (ignoring stored credentials)"));

  // Not UNC: only the directories.
  std::string local = "C:\\Vault\\New\\";
  // The last argument is true here, unlike in the other calls, and asks for the directories to be
  // made.
  manager.connectPath(local, policy, kNoArea, nullptr, true);
  EXPECT_TRUE(PathIsDirectoryA("C:\\Vault\\New"));
  EXPECT_TRUE(policy.calls.empty());

  // The full forms take the policy's share; the forwarding ones leave the caller's path.
  std::string path = "\\\\old\\share\\dir";
  StorageGroupsLocations::UserCredentials given;
  given.domain = "CORP";
  given.user = "backup";
  // The policy sees only \\old\share. Its \\new\share then replaces that part, and \dir is put
  // back behind it.
  manager.connectPath(path, policy, given, nullptr, false);
  EXPECT_EQ("\\\\new\\share\\dir", path);
  const std::string constant = "\\\\old2\\share\\dir";
  // A constant path cannot take the policy's share. Each forwarding call has its own server name,
  // so every entry in calls can be traced to its call; no user is given, which leaves the text
  // after "as" empty.
  manager.connectPath(constant, policy, kNoArea, false);
  manager.connectPath(VFileName("\\\\old3\\share"), policy, kNoArea, false);
  manager.connectPath("\\\\old4\\share", policy, kNoArea, false);
  EXPECT_EQ("\\\\old2\\share\\dir", constant);
  EXPECT_EQ((std::vector<std::string>{"\\\\old\\share as CORP\\backup", "\\\\old2\\share as ", "\\\\old3\\share as ",
                                      "\\\\old4\\share as "}),
            policy.calls);
  // The log level is still 1 from the loop's last pass. Four connects ran, but only the first was
  // given credentials.
  EXPECT_EQ(1u, countLogged("UNCConnect: Connected to '\\\\new\\share' using provided credentials (User: CORP\\backup)"));
}

TEST_F(DeviceShareTest, ThePoliciesConnectOrAskAsTheirAreaAllows) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "share");
  const std::string password = stored(account.password);
  std::string path = "\\\\srv\\share";
  // A wrong given user is not looked up: the connection fails.
  try {
    StorageGroupsLocations::PrimaryStorageConnectionPolicy().connect(path, "nobody", password, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not connect with current credentials to primary path '\\\\srv\\share'", error.what());
  }
  // The same wrong user as above, but this policy lets the Error itself through instead of a
  // message about the primary path.
  EXPECT_THROW(StorageGroupsLocations::PSConnectionAttemptPolicy().connect(path, "nobody", password, nullptr), Error);
  boost::shared_ptr<DeviceShare> primary =
      StorageGroupsLocations::PrimaryStorageConnectionPolicy().connect(path, account.name, password, nullptr);
  EXPECT_TRUE(primary->isConnected());
  primary.reset();  // the last owner disconnects
  EXPECT_FALSE(DeviceShare::isShareAlreadyConected("\\\\srv\\share"));

  // Secondary: another share, made permanent, with the typed account.
  ScriptedOperator secondaryOperator({"YES", "YES", "\\\\srv\\share\\sub", "YES", account.name, account.password});
  bool permanent = false;
  std::string chosen = "\\\\srv\\closed";
  // The six answers in turn: try again, choose another share, its path, make it permanent, user
  // name, password. The given account and \\srv\closed are used just for the first attempt.
  boost::shared_ptr<DeviceShare> secondary =
      StorageGroupsLocations::SecondaryStorageConnectionPolicy().connect(chosen, "nobody", password, &permanent);
  EXPECT_TRUE(secondary->isConnected());
  // The operator typed \\srv\share\sub; what comes back is cut to the share.
  EXPECT_EQ("\\\\srv\\share", chosen);
  EXPECT_TRUE(permanent);
  ASSERT_EQ(6u, secondaryOperator.questions.size());
  EXPECT_EQ("Could not connect network share '\\\\srv\\closed'\nDo you want to try again with different Location and "
            "Credentials?",
            secondaryOperator.questions[0]);
  // Position by position with the answers: 8 goes with the yes or no questions, 12 with typed text
  // and 15 with the password.
  EXPECT_EQ((std::vector<unsigned>{8, 8, 12, 8, 12, 15}), secondaryOperator.questionFlags);
  // Disconnects, as an open session on \\srv\share would be reused below and the wrong account
  // would then succeed.
  secondary.reset();

  // Archive: never another share; "NO" gives the last error back.
  ScriptedOperator archiveOperator({"YES", account.name, "wrong", "NO"});
  std::string archivePath = "\\\\srv\\share";
  // One round asks for user and password but not for a share or whether to keep it. The wrong
  // password leads back to the first question, where "NO" ends it.
  EXPECT_THROW(StorageGroupsLocations::ArchiveStorageConnectionPolicy().connect(archivePath, "nobody", password, &permanent),
               Error);
  EXPECT_EQ((std::vector<std::string>{
                "Could not connect network share '\\\\srv\\share'\nDo you want to try again with different Credentials?",
                "Enter user name", "Enter password",
                "Could not connect network share '\\\\srv\\share'\nDo you want to try again with different Credentials?"}),
            archiveOperator.questions);
}

TEST_F(DeviceShareTest, NetworkPathConnectWaitsForDevicesAndConnectsShares) {
  DeviceShare share;
  // Has no answers to give; it is there to record any question, and the check below expects none.
  ScriptedOperator none({});
  // A drive path is there at once; nothing is asked.
  networkPathConnect(nullptr, kNoArea, "D:\\Vault\\x", share, nullptr, nullptr, true);
  try {
    // The last argument false forbids prompts, so a missing device raises at once instead of
    // waiting.
    networkPathConnect(nullptr, kNoArea, "TAPE0:\\x", share, nullptr, nullptr, false);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("The foreign device is not available.", error.what());
  }
  EXPECT_TRUE(none.questions.empty());

  ScriptedOperator tryAgain({"Try again", "Cancel"});
  DataObjects::TaskDataObject task;
  task.name = "Daily";
  // "Try again" leads to a second check of the device and "Cancel" to the exception, which makes
  // two questions.
  EXPECT_THROW(networkPathConnect(&task, kNoArea, "TAPE0:\\x", share, nullptr, nullptr, true), std::runtime_error);
  EXPECT_EQ(2u, tryAgain.questions.size());
  EXPECT_EQ("Could not access TAPE0:\\x. Make sure the device is connected and ready.\n", tryAgain.questions[0]);
  // "SendDeviceNotification" 0 counts as sent: the mail is tried once.
  EXPECT_EQ(1u, countLogged("networkPathConnect: Sending device connectivity email for 'TAPE0:\\x'"));

  // A connected share needs nothing; an unconnected one without credentials and prompts raises.
  connectedElsewhere("\\\\srv\\share\tbackup\n");
  networkPathConnect(nullptr, kNoArea, "\\\\srv\\share\\dir", share, nullptr, nullptr, false);
  try {
    // This share is not in the table written above. The message names the share without \dir.
    networkPathConnect(nullptr, kNoArea, "\\\\other\\share\\dir", share, nullptr, nullptr, false);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Requesting to connect the UNC device '\\\\other\\share' but no suitable credentials were given or "
                 "found in the storage location.",
                 error.what());
  }
  // Unchanged since the device was asked for: neither share call put a question.
  EXPECT_EQ(2u, tryAgain.questions.size());
}

TEST_F(DeviceShareTest, AnOperatorMayMoveThePathToAnotherShare) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "share");
  // Answers in turn: try again, choose another share, its path, do not make it permanent, user
  // name, password.
  ScriptedOperator script({"YES", "YES", "\\\\srv\\share", "NO", account.name, account.password});
  DeviceShare share;
  std::string path = "\\\\old\\share\\dir";
  bool permanent = false;
  // The typed share replaces \\old\share and keeps \dir. The temporary behind c_str() lives until
  // the call has returned.
  networkPathConnect(nullptr, DataObjects::SecondaryStorageGroup, path, share, "nobody", stored("x").c_str(), true,
                     &permanent);
  EXPECT_EQ("\\\\srv\\share\\dir", path);
  EXPECT_FALSE(permanent);
  // The connection ends up in the caller's object, whose lifetime then decides how long it is
  // held.
  EXPECT_TRUE(share.isConnected());
}

}  // namespace
}  // namespace VaultUtilities
