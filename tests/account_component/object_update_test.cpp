// Data object updates against the stand-in management service: the frame's
// update.log lines, the requests each routine sends and its refusals.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "account_component/account.h"
#include "account_component/computer.h"
#include "account_component/customer.h"
#include "account_component/location.h"
#include "account_component/manager.h"
#include "account_component/object_update.h"
#include "account_component/user.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernVaultTest;

// Builds on the vault fixture without a manager, so each test decides whether and when one is
// created. That matters because the type names in the log come from the manager's constructor.
class ObjectUpdateTest : public TolvernVaultTest {
 protected:
  // Only the constructor's side effect is wanted. The names outlast the released manager, as the
  // log lines of later updates show.
  void makeManager() {
    CManager* manager = new CManager;  // fills the object-type names
    manager->Release();
  }
  // The caller owns the returned reference and must release it. Fields of the record other than id
  // and name keep their defaults.
  CCustomer* customer(std::uint32_t id, const char* name) {
    CCustomer* made = new CCustomer;
    DIVA::DIVACustomer record;
    record.id = id;
    record.name = name;
    made->fill(record);
    return made;
  }
};

TEST_F(ObjectUpdateTest, ACustomerUpdateLogsItsDetectionAndSendsTheChange) {
  vaultVersion(7, 0, 0);
  CCustomer* acme = customer(5, "Acme");
  EXPECT_EQ(S_OK, acme->update(connection));  // no manager yet: no type names
  makeManager();
  EXPECT_EQ(S_OK, acme->update(connection));
  const auto first = loggedLines("update.log");
  // Two lines stand at the head of the log before the first update's line; the thread test below
  // allows for the same two.
  ASSERT_EQ(4u, first.size());
  // The first line has two spaces because the type name between them was still empty when that
  // update ran.
  EXPECT_EQ((std::vector<std::string>{"Detected update  5", "Detected update Customer 5"}),
            std::vector<std::string>(first.begin() + 2, first.end()));
  const auto changes = callsOf(DIVA::DIVA_CHANGECUSTOMER);
  ASSERT_EQ(2u, changes.size());
  // The change code comes first and the customer's id last, the same layout a delete uses with
  // code 3.
  EXPECT_EQ("2", changes[1].argument.front()) << "change code 2";
  EXPECT_EQ("Acme", changes[1].argument[5]);
  EXPECT_EQ("5", changes[1].argument.back());

  // A refusal: its text and the request line in the log, the object's changes kept.
  platform::ScopedBstr renamed(std::string("Acme Two"));
  // Renaming before the refusal lets the test see that the new name is both quoted in the error
  // text and still held by the object afterwards.
  ASSERT_EQ(S_OK, acme->put_Name(renamed.get()));
  service->setAnswers(DIVA::DIVA_CHANGECUSTOMER, {values({"-1"})});
  // The refused update runs twice because reading the error information consumes it: the first
  // failure is used for the source and the second for the description. The one scripted answer
  // serves both.
  EXPECT_EQ(static_cast<HRESULT>(0x80040034), acme->update(connection));
  EXPECT_EQ("Tolvern.Customer.1", vault_test::errorSource());  // reading the information takes it
  EXPECT_EQ(static_cast<HRESULT>(0x80040034), acme->update(connection));
  EXPECT_EQ("Failed to Update Customer Acme Two (parent id:0)", description());
  const auto lines = loggedLines("update.log");
  EXPECT_EQ((std::vector<std::string>{"Detected update Customer 5", "Failed to Update Customer Acme Two (parent id:0)",
                                      "Request failed for update Customer 5."}),
            std::vector<std::string>(lines.end() - 3, lines.end()));
  platform::ScopedBstr kept;
  ASSERT_EQ(S_OK, acme->get_Name(kept.receive()));
  EXPECT_EQ("Acme Two", kept.utf8());
  EXPECT_EQ(E_POINTER, acme->update(nullptr));
  acme->Release();
}

TEST_F(ObjectUpdateTest, EachRoutineSendsItsChangeOrRaisesItsCode) {
  vaultVersion(7, 0, 0);
  makeManager();
  struct Case {
    const char* name;
    std::uint32_t procedure;  // the change request
    // Held as a callable because each row runs twice, first accepted and then refused.
    std::function<HRESULT()> update;
    std::uint32_t code;
    const char* text;
  };
  // The rows capture these pointers and records by reference, so the objects are released only
  // after the loop and the last checks.
  CComputer* computer = new CComputer;
  DIVA::DIVALocationComputer computerRecord;
  computerRecord.id = 21;
  computerRecord.name = "host1";
  computer->fill(computerRecord);
  CUser* user = new CUser;
  DIVA::DIVAAccountUser userRecord;
  userRecord.id = 71;
  userRecord.accountId = 61;
  userRecord.name = "ann";
  user->fill(userRecord);
  CLocation* location = new CLocation;
  DIVA::DIVACustomerLocation locationRecord;
  locationRecord.id = 11;
  locationRecord.customerId = 1;
  locationRecord.name = "HQ";
  location->fill(locationRecord, "ABCDE");
  DIVA::DIVAComputerTask task;
  task.id = 31;
  task.name = "daily";
  DIVA::DIVATaskSafeset safeset;
  safeset.SynchNum = 41;
  DIVA::DIVAReplicationGlobalConfigNto1 satellite;
  // Wraps a change routine that has no object class in front of it, so that it fits the same table
  // as the update methods.
  const auto routine = [&](int type, unsigned parent, unsigned id, auto change, auto& record) {
    // The returned lambda outlives this call, so type, parent, id and change are copied into it.
    // The record stays a reference to the test's own variable, which lives until the test ends.
    return [&, type, parent, id, change] {
      return runUpdate(connection, type, parent, id, "Test",
                       [&](DIVA::DIVAInterface::DIVAInterface2& s, unsigned p) { change(s, p, record); });
    };
  };
  // The location's text shows its customer, 1, as the parent, while the user's shows 0 although
  // its account is 61. The safeset's text leaves out the parent 31 it was given, and the satellite
  // row has its own code and a text without name or id.
  const Case cases[] = {
      {"computer", DIVA::DIVA_CHANGECOMPUTER, [&] { return computer->update(connection); }, 0x80040034,
       "Failed to Update computer host1 (parent id:0)"},
      {"user", DIVA::DIVA_CHANGEUSER, [&] { return user->update(connection); }, 0x80040034,
       "Failed to Update User ann (parent id:0)"},
      {"location", DIVA::DIVA_CHANGELOCATION, [&] { return location->update(connection, VARIANT_FALSE); }, 0x80040034,
       "Failed to Update Location HQ (parent id:1)"},
      {"task", DIVA::DIVA_CHANGETASK, routine(OTE_TASK, 0, 31, changeTask, task), 0x80040034,
       "Failed to Update Task daily (parent id:0)"},
      {"safeset", DIVA::DIVA_CHANGESAFESET, routine(OTE_SAFESET, 31, 41, changeSafeset, safeset), 0x80040034,
       "Failed to Update Safeset 41"},
      {"satellite", DIVA::DIVA_REPL_UPDATE_SATELLITE,
       routine(OTE_SATELLITE_CFG, 0, 3, changeSatelliteConfig, satellite), 0x80040048,
       "Failed to update satellite replication config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S_OK, c.update()) << c.name << ": " << description();
    const auto sent = callsOf(c.procedure);
    // The accepted run must have sent the change exactly once. The answer set next then affects
    // only the second run.
    ASSERT_EQ(1u, sent.size()) << c.name;
    // The location change answers the location's id before its status.
    service->setAnswers(c.procedure,
                        {values(c.procedure == DIVA::DIVA_CHANGELOCATION ? std::vector<std::string>{"0", "-1"}
                                                                         : std::vector<std::string>{"-1"})});
    EXPECT_EQ(static_cast<HRESULT>(c.code), c.update()) << c.name;
    EXPECT_EQ(c.text, description()) << c.name;
    // The last line is the closing request line, so the error text is the one before it.
    EXPECT_EQ(c.text, loggedLines("update.log").end()[-2]) << c.name;
  }
  // The change code and ids as sent.
  EXPECT_EQ("2", callsOf(DIVA::DIVA_CHANGECOMPUTER)[0].argument.back());
  // Index 0 picks the accepted run's request; the refused one follows it.
  EXPECT_EQ("21", callsOf(DIVA::DIVA_CHANGECOMPUTER)[0].argument.front());
  EXPECT_EQ("2", callsOf(DIVA::DIVA_CHANGELOCATION)[0].argument.back());
  EXPECT_EQ("11", callsOf(DIVA::DIVA_CHANGELOCATION)[0].argument.front());
  // The task row's id and the safeset row's parent are both 31, so this value alone does not tell
  // which row sent the request.
  EXPECT_EQ("31", callsOf(DIVA::DIVA_SET_TASK_ID)[0].argument.front()) << "7.0 vaults are told the task first";
  computer->Release();
  user->Release();
  location->Release();
}

TEST_F(ObjectUpdateTest, TheTaskIdIsSetOnlyFromVault550) {
  DIVA::DIVATaskSafeset safeset;
  // Gives 5.4.9 and 5.5.0, the two sides of the limit.
  for (std::uint32_t minor : {4u, 5u}) {
    vaultVersion(5, minor, minor == 4 ? 9 : 0);
    EXPECT_EQ(S_OK,
              runUpdate(connection, OTE_SAFESET, 12, 7, "Test",
                        [&](DIVA::DIVAInterface::DIVAInterface2& s, unsigned p) { changeSafeset(s, p, safeset); }));
  }
  // The first entry is the whole 5.4.9 update. The other two are the 5.5.0 update, where the task
  // id has to arrive before the change.
  EXPECT_EQ((std::vector<std::uint32_t>{DIVA::DIVA_CHANGESAFESET, DIVA::DIVA_SET_TASK_ID, DIVA::DIVA_CHANGESAFESET}),
            order({DIVA::DIVA_CHANGESAFESET, DIVA::DIVA_SET_TASK_ID}));
}

TEST_F(ObjectUpdateTest, ALocationCodeIsTheCustomersOwnOrANewOne) {
  vaultVersion(7, 0, 1);
  CLocation* location = new CLocation;
  DIVA::DIVACustomerLocation record;
  record.id = 11;
  record.customerId = 1;
  record.billingId = 3;
  record.name = "HQ";
  // The location starts with billing id 3 and the text OLDCODE, so a change of id in the requests
  // below can only come from the lookup or from a newly created code.
  location->fill(record, "OLDCODE");
  // The customer's codes, one page then an empty one, for each read.
  const std::vector<Answer> codes = {values({"2", "1",
                                             "7\x1f"
                                             "1\x1f"
                                             "ABCDE\x1e"
                                             "8\x1f"
                                             "1\x1f"
                                             "abcdef"}),
                                     values({"0", "1", ""})};
  // Count 2 and status 1 are followed by two records, 0x1E between records and 0x1F between
  // fields: id 7 is ABCDE and id 8 is abcdef.
  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CUSTOMER, codes);
  platform::ScopedBstr owned(std::string("abcdef"));
  ASSERT_EQ(S_OK, location->put_BillingCode(owned.get()));
  EXPECT_EQ(S_OK, location->update(connection, 1)) << "1 is no VARIANT_TRUE: the code is not looked at";
  EXPECT_TRUE(callsOf(DIVA::DIVA_GET_BILLING_BY_CUSTOMER).empty());
  // The third word is the billing id. It is still the stored 3 although the code's text has
  // already been changed.
  EXPECT_EQ("3", callsOf(DIVA::DIVA_CHANGELOCATION).back().argument[2]);
  EXPECT_EQ(S_OK, location->update(connection, VARIANT_TRUE));
  EXPECT_EQ("8", callsOf(DIVA::DIVA_CHANGELOCATION).back().argument[2]) << "the exact text's id";
  EXPECT_TRUE(callsOf(DIVA::DIVA_CREATE_BILLING_CODE).empty());

  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CUSTOMER, codes);
  // The new code's id comes first and the status second, so 42 is the id that the location change
  // must then carry.
  service->setAnswers(DIVA::DIVA_CREATE_BILLING_CODE, {values({"42", "1"})});
  platform::ScopedBstr fresh(std::string("ABCDEF"));  // differs from "abcdef" in case only
  ASSERT_EQ(S_OK, location->put_BillingCode(fresh.get()));
  EXPECT_EQ(S_OK, location->update(connection, VARIANT_TRUE));
  // The code is created with its text and the customer's id, 1, not the location's id, 11.
  EXPECT_EQ((std::vector<std::string>{"ABCDEF", "1"}), callsOf(DIVA::DIVA_CREATE_BILLING_CODE).back().argument);
  EXPECT_EQ("42", callsOf(DIVA::DIVA_CHANGELOCATION).back().argument[2]);

  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CUSTOMER, codes);
  service->setAnswers(DIVA::DIVA_CREATE_BILLING_CODE, {values({"0", "-1"})});
  platform::ScopedBstr other(std::string("NEWCODE"));
  ASSERT_EQ(S_OK, location->put_BillingCode(other.get()));
  // The code is the general one for a failed update; only the text says that creating the billing
  // code was what failed.
  EXPECT_EQ(static_cast<HRESULT>(0x80040034), location->update(connection, VARIANT_TRUE));
  EXPECT_EQ("Failed to Create Billing Code for HQ", description());

  platform::ScopedBstr bad(std::string("AB-CD"));
  // The setter accepts the hyphen; the text is checked only when an update with VARIANT_TRUE uses
  // it.
  ASSERT_EQ(S_OK, location->put_BillingCode(bad.get()));
  const std::size_t changes = callsOf(DIVA::DIVA_CHANGELOCATION).size();
  EXPECT_EQ(static_cast<HRESULT>(0x8004001E), location->update(connection, VARIANT_TRUE));
  EXPECT_EQ("The Location (Billing) code contains non-alphanumeric characters", description());
  // The bad text is refused before any location change goes out, so the stored location stays as
  // it was.
  EXPECT_EQ(changes, callsOf(DIVA::DIVA_CHANGELOCATION).size());
  location->Release();
}

TEST_F(ObjectUpdateTest, GroupNamesMustBeTheVaultsIgnoringCase) {
  vaultVersion(7, 0, 0);
  service->setAnswers(DIVA::DIVA_GET_ARCHIVE_STORAGE_GROUPS, {values({"arch1\x1f", "1"})});
  service->setAnswers(DIVA::DIVA_GET_SECONDARY_STORAGE_GROUPS, {values({"sec1\x1f\x1f"
                                                                        "75\x1f"
                                                                        "512",
                                                                        "1"})});
  CUser* user = new CUser;
  DIVA::DIVAAccountUser record;
  record.id = 71;
  record.name = "ann";
  // Differs from the vault's arch1 only in case, as Sec1 does from sec1, so the update passes only
  // if both comparisons ignore case.
  record.archivePath = "ARCH1";
  record.secondaryGroup = "Sec1";
  user->fill(record);
  EXPECT_EQ(S_OK, user->update(connection)) << description();
  CAccount* account = new CAccount;
  DIVA::DIVAAccount accountRecord;
  accountRecord.id = 61;
  accountRecord.name = "acct";
  accountRecord.archivePath = "arch2";
  account->fill(accountRecord, {});
  // Unknown archive groups give this code for accounts and for tasks alike, while an unknown
  // secondary group gives 0x80040036. The text names the object and the group.
  EXPECT_EQ(static_cast<HRESULT>(0x80040037), account->update(connection));
  EXPECT_EQ("Invalid Account Property Archive Group:arch2", description());
  platform::ScopedBstr group(std::string("sec2"));
  ASSERT_EQ(S_OK, user->put_SecondaryGroup(group.get()));
  // The user's archive group is still valid, so the refusal can only come from the new secondary
  // group.
  EXPECT_EQ(static_cast<HRESULT>(0x80040036), user->update(connection));
  EXPECT_EQ("Invalid User Property Secondary Group:sec2", description());
  DIVA::DIVAComputerTask task;
  task.archivePath = "nowhere";
  EXPECT_EQ(static_cast<HRESULT>(0x80040037),
            runUpdate(connection, OTE_TASK, 0, 31, "Test",
                      [&](DIVA::DIVAInterface::DIVAInterface2& s, unsigned p) { changeTask(s, p, task); }));
  EXPECT_EQ("Invalid task Property Archive Group:nowhere", description());
  // The one user change is from the accepted update. The refusals came before anything was sent.
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_CHANGEUSER).size());
  EXPECT_TRUE(callsOf(DIVA::DIVA_CHANGE_CUSTOMER_ACCOUNT).empty());
  user->Release();
  account->Release();
}

TEST_F(ObjectUpdateTest, ModeChecksRunOnlyWhenAModeDiffersFromTheStoredOne) {
  vaultVersion(7, 0, 0);
  // Active On and base On: types [Active, Base]; mode 4 fails the check on the active type.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"1", "0", "0", "1", "0"})});
  // Builds the stored account's answer with the operating mode as its last word, so the calls
  // below differ only in that value.
  const auto stored = [](const char* mode) {
    return values({"1", "61", "0", "0", "~", "acct", "~", "~", "1", "~", "~", "~", "", mode});
  };
  CAccount* account = new CAccount;
  DIVA::DIVAAccount record;
  record.id = 61;
  record.name = "acct";
  record.operatingMode = 4;
  account->fill(record, {Replication_Active, Replication_Base_Vault});
  service->setAnswers(DIVA::DIVA_GET_ACCOUNT_BY_ID, {stored("4")});
  // The stored mode is 4 as well, so the check is skipped and a mode it would refuse goes through
  // unchanged.
  EXPECT_EQ(S_OK, account->update(connection)) << description();
  EXPECT_EQ("61", lastArgument(DIVA::DIVA_GET_ACCOUNT_BY_ID).at(0));
  service->setAnswers(DIVA::DIVA_GET_ACCOUNT_BY_ID, {stored("0")});
  // Stored 0 against requested 4 is a difference, so the check runs and refuses. The count below
  // stays at the one change from the accepted update.
  EXPECT_EQ(static_cast<HRESULT>(0x80040042), account->update(connection));
  EXPECT_EQ("[Bypass Satellite] mode is not supported in 1:1 replication", description());
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_CHANGE_CUSTOMER_ACCOUNT).size());
  service->setAnswers(DIVA::DIVA_GET_ACCOUNT_BY_ID, {values({"-1"})});
  // Without the stored account there is no mode to compare with, so the update fails instead of
  // going on unchecked.
  EXPECT_EQ(static_cast<HRESULT>(0x80040001), account->update(connection));
  EXPECT_EQ("Failed to get Account 61", description());

  DIVA::DIVAComputerTask task;
  task.id = 31;
  task.operatingMode = 4;
  // Captures the task by reference, so a mode set later is used by the next call.
  const auto updateTask = [&] {
    return runUpdate(connection, OTE_TASK, 0, 31, "Test",
                     [&](DIVA::DIVAInterface::DIVAInterface2& s, unsigned p) { changeTask(s, p, task); });
  };
  EXPECT_EQ(static_cast<HRESULT>(0x80040042), updateTask()) << "stored mode 0";
  // The task's answer carries its status at the end, where -1 makes the read fail.
  service->setAnswers(
      DIVA::DIVA_GETTASKBYID,
      {values({"31", "0", "0", "~", "~", "~", "~", "0", "50", "", "0", "0", "0", "0", "~", "0", "-1"})});
  task.operatingMode = 0;
  // The stored task is read whatever mode is asked for: mode 0 matches the stored mode of the call
  // before, yet the failed read still ends the update.
  EXPECT_EQ(static_cast<HRESULT>(0x80040001), updateTask());
  EXPECT_EQ("Failed to get Task 31", description());
  account->Release();
}

// CI has no ThreadSanitizer build: this one was run by hand under
// -fsanitize=thread (three runs, no report) when the update log's lock came in.
TEST_F(ObjectUpdateTest, EightThreadsUpdatingAtOnceLeaveWholeLines) {
  vaultVersion(7, 0, 0);
  // Made before the threads start, so every line they log already has the type name that the
  // pattern below expects.
  makeManager();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is copied because it goes on changing while the threads run.
    threads.emplace_back([this, t] {
      // Each thread has a customer of its own, with ids 100 to 107, so the threads share the
      // connection, the service and the log but no data object.
      CCustomer* one = customer(100 + static_cast<std::uint32_t>(t), "many");
      for (int i = 0; i < 5; ++i) EXPECT_EQ(S_OK, one->update(connection));
      one->Release();
    });
  }
  // The log is read only after all threads have ended, when no line can still be on its way.
  for (std::thread& t : threads) t.join();
  const auto lines = loggedLines("update.log");
  // Two head lines plus 8 threads times 5 updates make 42.
  ASSERT_EQ(2u + 40u, lines.size());
  std::map<std::string, int> seen;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // regex_match must cover the whole line, so a line cut short or run together with another
    // fails.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("Detected update Customer 10[0-7]"))) << lines[i];
    ++seen[lines[i]];
  }
  EXPECT_EQ(8u, seen.size());
  // Five lines for each of the eight ids rules out a lost line made up for by a doubled one, which
  // the total alone would not show.
  for (const auto& line : seen) EXPECT_EQ(5, line.second) << line.first;
}

TEST_F(ObjectUpdateTest, InitFillsTheVaultsReplicationTypes) {
  vaultVersion(7, 0, 0);
  CAccount* account = new CAccount;
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"0", "1", "0", "0", "0"})});
  ASSERT_EQ(S_OK, account->init(connection));
  EXPECT_EQ(std::vector<VaultReplicationType>{Replication_Passive}, account->replicationTypes());
  OperatingModeType mode{};
  // With one replication type there is only one mode to give, so the property can be read without
  // naming a type.
  EXPECT_EQ(S_OK, account->get_OperatingMode(&mode));
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"1", "0", "0", "1", "0"})});
  ASSERT_EQ(S_OK, account->init(connection));
  // The second init replaces the list: Passive from the first answer is gone, and the two new
  // types come in the order Active, Base.
  EXPECT_EQ((std::vector<VaultReplicationType>{Replication_Active, Replication_Base_Vault}),
            account->replicationTypes());
  // With two types the property cannot tell which mode is meant and refuses. The call below
  // succeeds because it names the type.
  EXPECT_EQ(static_cast<HRESULT>(0x8004005E), account->get_OperatingMode(&mode));
  EXPECT_EQ("Invalid property operation on account", description());
  EXPECT_EQ(S_OK, account->getOperatingMode(Replication_Base_Vault, &mode));
  connection->put_Port(1);  // nothing listens there
  EXPECT_EQ(static_cast<HRESULT>(0x80040008), account->init(connection));
  EXPECT_EQ("Tolvern.Account.1", vault_test::errorSource());
  account->Release();
}

}  // namespace
