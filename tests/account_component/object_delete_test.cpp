// The manager's deletes and enableObject against the stand-in management
// service: one call on current vaults, the depth-first walk on old ones,
// the submitted jobs, and the operation log's lines.

#include <gtest/gtest.h>

#include "account_component/manager.h"
#include "account_component/simple_config_file.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernVaultTest;

// Adds a helper for paged list answers to the inherited manager, connection and service. A test
// sets the vault version first, because the version decides which requests a delete sends. It then
// scripts answers by procedure, calls the manager, and compares the recorded requests, the error
// text and the log lines.
class ObjectDeleteTest : public vault_test::TolvernManagerTest {
 protected:
  // A list page of one record, then empty pages.
  void onePage(std::uint32_t procedure, const std::string& element) {
    // Each page ends with the status word "1", and an empty first word marks the page without a
    // record. A list scripted this way is requested twice, once for the record and once to find
    // the end, so it shows up twice in the expected orders.
    service->setAnswers(procedure, {values({element, "1"}), values({"", "1"})});
  }
};

// The filter for the order checks: a request whose procedure is not listed here goes unnoticed by
// them. It holds the single delete call as well as the list and change calls, so a test for one
// path also shows that the other was not taken.
const std::vector<std::uint32_t> kObjectCalls = {
    DIVA::DIVA_DELETE_OBJECT,       DIVA::DIVA_LOCATIONLIST,   DIVA::DIVA_COMPUTERLIST, DIVA::DIVA_TASKLIST,
    DIVA::DIVA_SAFESETLIST,         DIVA::DIVA_CHANGESAFESET,  DIVA::DIVA_CHANGETASK,   DIVA::DIVA_CHANGECOMPUTER,
    DIVA::DIVA_CHANGELOCATION,      DIVA::DIVA_CHANGECUSTOMER, DIVA::DIVA_USERLIST,     DIVA::DIVA_CHANGEUSER,
    DIVA::DIVA_CHANGE_VAULT_ACCOUNT};

TEST_F(ObjectDeleteTest, CurrentVaultsDeleteInOneCall) {
  vaultVersion(6, 0, 0);
  EXPECT_EQ(S_OK, manager->deleteCustomer(connection, 7));
  // Comparing the whole sequence also proves that no list or change request went along with the
  // delete.
  EXPECT_EQ(std::vector<std::uint32_t>{DIVA::DIVA_DELETE_OBJECT}, order(kObjectCalls));
  // The first word is the object type and the second the id: 2 for a customer here, 7 for a user
  // below, and 3 for a location in a later test.
  EXPECT_EQ((std::vector<std::string>{"2", "7"}), lastArgument(DIVA::DIVA_DELETE_OBJECT));
  EXPECT_EQ(S_OK, manager->deleteUser(connection, 61, 71));
  // The parent, account 61, is not part of the request; the type and the user's own id are enough.
  EXPECT_EQ((std::vector<std::string>{"7", "71"}), lastArgument(DIVA::DIVA_DELETE_OBJECT));
  service->setAnswers(DIVA::DIVA_DELETE_OBJECT, {values({"-1"})});
  // The code belongs to the kind of object refused, not to the method called: the location test
  // gets this same code when a computer inside the location is refused.
  EXPECT_EQ(static_cast<HRESULT>(0x8004002C), manager->deleteComputer(connection, 11, 21));
  EXPECT_EQ("Failed to delete Computer 21 (parent id:11)", description());
  // An accepted delete leaves only its detection line. A refused one adds the error text and a
  // closing line, and that closing line ends in a period.
  EXPECT_EQ((std::vector<std::string>{"Detected delete Customer 7 request...R1", "Detected delete User 71 request...R1",
                                      "Detected delete Computer 21 request...R1",
                                      "Failed to delete Computer 21 (parent id:11)",
                                      "Request failed for delete Computer 21 request...R1."}),
            logLines());
  EXPECT_EQ(E_POINTER, manager->deleteCustomer(nullptr, 7));
}

TEST_F(ObjectDeleteTest, OldVaultsDeleteTheChildrenFirstDepthFirst) {
  vaultVersion(5, 1, 0);
  // The literals are split after the separator on purpose. A hex escape takes in every hex digit
  // that follows, so "\x1f" directly followed by "1" would be read as one longer escape. The
  // record is location 11 of customer 1.
  onePage(DIVA::DIVA_LOCATIONLIST,
          "11\x1f"
          "1\x1f"
          "0" +
              std::string(11, '\x1f'));
  // Computer 21 in location 11. Here "g" and "host" may follow the escape directly, since neither
  // g nor h is a hex digit.
  onePage(DIVA::DIVA_COMPUTERLIST,
          "21\x1fg\x1f"
          "11\x1fhost" +
              std::string(6, '\x1f') +
              "\x1f"
              "0\x1f\x1f"
              "0");
  // Task 31, whose third field names computer 21; that id must come back in the task's change
  // request below.
  onePage(DIVA::DIVA_TASKLIST,
          "31\x1f"
          "0\x1f"
          "21\x1f"
          "daily\x1f\x1f\x1f\x1f"
          "1\x1f"
          "50\x1f\x1f"
          "0\x1f"
          "0\x1f"
          "0\x1f"
          "0\x1f\x1f"
          "0");
  // State, number, three numbers, the time, four sizes, peripheral, no file name, five retention words, the flag.
  const std::string safeset =
      "1\x1f"
      "41\x1f"
      "0\x1f"
      "0\x1f"
      "0\x1f" +
      std::string(40, '0') + "\x1f" +
      "0\x1f"
      "0\x1f"
      "0\x1f"
      "0\x1f"
      "0\x1f"
      "\x1f"
      "0\x1f"
      "0\x1f"
      "0\x1f"
      "0\x1f"
      "0\x1f"
      "0";
  onePage(DIVA::DIVA_SAFESETLIST, safeset);
  EXPECT_EQ(S_OK, manager->deleteCustomer(connection, 1)) << description();
  // Both pages of a level are read before the walk goes down, which gives eight list calls. The
  // five changes then climb back from the safeset to the customer, so no parent is deleted while
  // its child still exists.
  EXPECT_EQ((std::vector<std::uint32_t>{DIVA::DIVA_LOCATIONLIST, DIVA::DIVA_LOCATIONLIST, DIVA::DIVA_COMPUTERLIST,
                                        DIVA::DIVA_COMPUTERLIST, DIVA::DIVA_TASKLIST, DIVA::DIVA_TASKLIST,
                                        DIVA::DIVA_SAFESETLIST, DIVA::DIVA_SAFESETLIST, DIVA::DIVA_CHANGESAFESET,
                                        DIVA::DIVA_CHANGETASK, DIVA::DIVA_CHANGECOMPUTER, DIVA::DIVA_CHANGELOCATION,
                                        DIVA::DIVA_CHANGECUSTOMER}),
            order(kObjectCalls));
  // Each with change code 3 and the ids the children's records gave.
  EXPECT_EQ("41", lastArgument(DIVA::DIVA_CHANGESAFESET).at(1));
  // The place of the change code differs by procedure: last for safesets and computers, but first
  // for customers, whose id comes last instead.
  EXPECT_EQ("3", lastArgument(DIVA::DIVA_CHANGESAFESET).back());
  EXPECT_EQ("31", lastArgument(DIVA::DIVA_CHANGETASK).front());
  EXPECT_EQ("21", lastArgument(DIVA::DIVA_CHANGETASK).at(2));
  EXPECT_EQ("3", lastArgument(DIVA::DIVA_CHANGECOMPUTER).back());
  EXPECT_EQ("11", lastArgument(DIVA::DIVA_CHANGELOCATION).front());
  EXPECT_EQ("1", lastArgument(DIVA::DIVA_CHANGELOCATION).at(1));
  EXPECT_EQ("3", lastArgument(DIVA::DIVA_CHANGECUSTOMER).front());
  EXPECT_EQ("1", lastArgument(DIVA::DIVA_CHANGECUSTOMER).back());
  EXPECT_TRUE(callsOf(DIVA::DIVA_DELETE_OBJECT).empty());

  // A child's failure ends the walk with its own code; nothing above it goes.
  onePage(DIVA::DIVA_SAFESETLIST, safeset);
  service->setAnswers(DIVA::DIVA_CHANGESAFESET, {values({"-1"})});
  // The walk above has already sent a task change, so the check compares counts before and after
  // rather than expecting none.
  const std::size_t tasks = callsOf(DIVA::DIVA_CHANGETASK).size();
  // The delete was asked for a task, yet the code and text are those of safeset 41, the child that
  // was refused.
  EXPECT_EQ(static_cast<HRESULT>(0x80040030), manager->deleteTask(connection, 21, 31));
  EXPECT_EQ("Failed to delete safeset 41", description());
  EXPECT_EQ(tasks, callsOf(DIVA::DIVA_CHANGETASK).size());

  onePage(DIVA::DIVA_USERLIST,
          "71\x1f"
          "61\x1f"
          "ann\x1f\x1f\x1f"
          "1\x1f\x1f"
          "999\x1f\x1f");
  EXPECT_EQ(S_OK, manager->deleteAccount(connection, 11, 61)) << description();
  const std::vector<std::string> user = lastArgument(DIVA::DIVA_CHANGEUSER);
  // Stops the test before user[0] and user[1] are read from a shorter argument. Only the first two
  // words and the last are compared; those between are left open.
  ASSERT_LE(2u, user.size());
  EXPECT_EQ((std::vector<std::string>{"71", "61", "3"}), (std::vector<std::string>{user[0], user[1], user.back()}));
  service->setAnswers(DIVA::DIVA_CHANGE_VAULT_ACCOUNT, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040031), manager->deleteAccount(connection, 11, 62));
  EXPECT_EQ("Failed to delete Account 62 for location 11", description());
}

TEST_F(ObjectDeleteTest, ALocationGoesInOneCallOrAfterItsComputers) {
  vaultVersion(6, 0, 0);
  EXPECT_EQ(S_OK, manager->deleteLocation(connection, 1, 11)) << description();
  EXPECT_EQ(std::vector<std::uint32_t>{DIVA::DIVA_DELETE_OBJECT}, order(kObjectCalls));
  EXPECT_EQ((std::vector<std::string>{"3", "11"}), lastArgument(DIVA::DIVA_DELETE_OBJECT));
  service->setAnswers(DIVA::DIVA_DELETE_OBJECT, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x8004002F), manager->deleteLocation(connection, 1, 12));
  EXPECT_EQ("Failed to delete Location 12 (parent id:1)", description());
  EXPECT_EQ(E_POINTER, manager->deleteLocation(nullptr, 1, 11));

  // Older vaults: each computer (its tasks first), then the location with
  // its customer, change code 3.
  vaultVersion(5, 1, 0);
  const std::string computer =
      "21\x1fg\x1f"
      "11\x1fhost" +
      std::string(6, '\x1f') +
      "\x1f"
      "0\x1f\x1f"
      "0";
  // The calls made on the 6.0 vault are still recorded, so the next check has to start counting
  // here; order() would bring in the earlier DIVA_DELETE_OBJECT calls too.
  const std::size_t before = service->calls().size();
  const auto callsSince = [&] {
    std::vector<std::uint32_t> seen;
    const auto calls = service->calls();
    for (std::size_t i = before; i < calls.size(); ++i)
      for (std::uint32_t p : kObjectCalls)
        if (calls[i].procedure == p) seen.push_back(p);
    return seen;
  };
  onePage(DIVA::DIVA_COMPUTERLIST, computer);
  EXPECT_EQ(S_OK, manager->deleteLocation(connection, 1, 11)) << description();
  // The task list has no scripted record in this test, so it is asked for once and no safeset list
  // follows. The computer goes as soon as it is known to have no tasks, and the location goes
  // last.
  EXPECT_EQ((std::vector<std::uint32_t>{DIVA::DIVA_COMPUTERLIST, DIVA::DIVA_COMPUTERLIST, DIVA::DIVA_TASKLIST,
                                        DIVA::DIVA_CHANGECOMPUTER, DIVA::DIVA_CHANGELOCATION}),
            callsSince());
  EXPECT_EQ("11", callsOf(DIVA::DIVA_COMPUTERLIST).front().argument.at(1));
  EXPECT_EQ("21", lastArgument(DIVA::DIVA_TASKLIST).at(1));
  EXPECT_EQ("21", lastArgument(DIVA::DIVA_CHANGECOMPUTER).front());
  EXPECT_EQ("3", lastArgument(DIVA::DIVA_CHANGECOMPUTER).back());
  const std::vector<std::string> location = lastArgument(DIVA::DIVA_CHANGELOCATION);
  ASSERT_LE(3u, location.size());
  EXPECT_EQ((std::vector<std::string>{"11", "1", "3"}),
            (std::vector<std::string>{location[0], location[1], location.back()}));

  // The location's own refusal, and a computer's, which leaves the location.
  service->setAnswers(DIVA::DIVA_CHANGELOCATION, {values({"13", "-1"})});
  // The location change answers two words, the id 13 and then the status -1, so its refusal is
  // scripted with both.
  EXPECT_EQ(static_cast<HRESULT>(0x8004002F), manager->deleteLocation(connection, 2, 13));
  EXPECT_EQ("Failed to delete Location 13 (parent id:2)", description());
  onePage(DIVA::DIVA_COMPUTERLIST, computer);
  service->setAnswers(DIVA::DIVA_CHANGECOMPUTER, {values({"-1"})});
  const std::size_t locations = callsOf(DIVA::DIVA_CHANGELOCATION).size();
  EXPECT_EQ(static_cast<HRESULT>(0x8004002C), manager->deleteLocation(connection, 1, 11));
  EXPECT_EQ("Failed to delete Computer 21 (parent id:11)", description());
  EXPECT_EQ(locations, callsOf(DIVA::DIVA_CHANGELOCATION).size());
  const auto lines = logLines();
  ASSERT_LE(3u, lines.size());
  // The first and last lines name the location that was asked for, the middle one the computer
  // that failed. The size check above keeps lines.end() - 3 inside the vector.
  EXPECT_EQ((std::vector<std::string>{"Detected delete Location 11 request...R1",
                                      "Failed to delete Computer 21 (parent id:11)",
                                      "Request failed for delete Location 11 request...R1."}),
            std::vector<std::string>(lines.end() - 3, lines.end()));
}

TEST_F(ObjectDeleteTest, SafesetsAreDeletedByASubmittedJobFromVault550) {
  // 5.4.9 and 5.5.0 lie on either side of the limit. The error text runs the last two numbers
  // together, giving 5.49.
  vaultVersion(5, 4, 9);
  EXPECT_EQ(static_cast<HRESULT>(0x80040034), manager->deleteSafeSet(connection, 12, 7));
  EXPECT_EQ("unsupported version 5.49", description());
  vaultVersion(5, 5, 0);
  EXPECT_EQ(S_OK, manager->deleteSafeSet(connection, 12, 7));
  // The parent 12 and the safeset 7 go into the command text in the order of the method's
  // parameters.
  EXPECT_EQ((std::vector<std::string>{"5", "qomigrat delete 12 7", "QO_BATCH"}), lastArgument(DIVA::DIVA_SUBMITCMD));
  service->setAnswers(DIVA::DIVA_SUBMITCMD, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040030), manager->deleteSafeSet(connection, 12, 7));
  EXPECT_EQ("Failed to delete safeset 7", description());
  EXPECT_EQ("Detected delete Safeset 7 request...R1", logLines().front());
}

TEST_F(ObjectDeleteTest, ALocationCodeIsDeletedThroughAParameterFileOnlyWhenUnused) {
  vaultVersion(7, 0, 0);
  // Each answer holds a record count, a status and the records. Code 6 is the only unused one, and
  // the second page, with count 0, ends the list.
  const std::vector<Answer> unused = {values({"1", "1",
                                              "6\x1f"
                                              "0\x1f"
                                              "XXXXX"}),
                                      values({"0", "1", ""})};
  service->setAnswers(DIVA::DIVA_GET_UNASSOCIATED_CODES, unused);
  // Code 5 is missing from the unused list, so it counts as used. The refusal must come before a
  // parameter file is saved or a job submitted.
  EXPECT_EQ(static_cast<HRESULT>(0x80040035), manager->deleteBillingCode(connection, 5));
  EXPECT_EQ("BillingCode 5 is used.", description());
  EXPECT_TRUE(callsOf(DIVA::DIVA_SUBMITCMD).empty());
  EXPECT_TRUE(callsOf(DIVA::DIVA_FILESAVEBYID).empty());

  service->setAnswers(DIVA::DIVA_GET_UNASSOCIATED_CODES, unused);
  service->setAnswers(DIVA::DIVA_SUBMITCMD, {values({"1"})});
  EXPECT_EQ(S_OK, manager->deleteBillingCode(connection, 6)) << description();
  const auto saves = callsOf(DIVA::DIVA_FILESAVEBYID);
  ASSERT_EQ(2u, saves.size());
  EXPECT_EQ("6", saves[0].argument[0]);
  EXPECT_EQ("0", saves[0].argument[1]);
  const std::string name = saves[0].argument[2];
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // name is not fixed, which is why it is taken from the request and reused in the command
  // expected below.
  EXPECT_EQ(0u, name.rfind("MigrateDelete.", 0)) << name;
  EXPECT_EQ("BILLINGCODE=6\r\nCOMMAND=DELETE\r\nCONFIGVERSION=3\r\nCONTENT_VERSION=1\r\n", saves[0].argument[5]);
  EXPECT_EQ((std::vector<std::string>{"5", "QoMigrat param=\"QO_CONF:" + name + "\" -purge_param_file", "QO_BATCH"}),
            lastArgument(DIVA::DIVA_SUBMITCMD));

  service->setAnswers(DIVA::DIVA_GET_UNASSOCIATED_CODES, unused);
  service->setAnswers(DIVA::DIVA_SUBMITCMD, {values({"0"})});
  // The code is the same as for a used code; only the text tells a failed job from a refusal. A
  // submit status of 0 counts as failure here, as -1 does for safesets.
  EXPECT_EQ(static_cast<HRESULT>(0x80040035), manager->deleteBillingCode(connection, 6));
  EXPECT_EQ("Failed to delete BillingCode 6 (parent id:0)", description());
}

TEST_F(ObjectDeleteTest, EnableObjectSendsTheFlagForVariantTrueAlone) {
  vaultVersion(7, 0, 0);
  struct Case {
    // VARIANT_TRUE is -1, so the plain 1 of the third case equals neither constant. It must be
    // sent and logged as a disable.
    VARIANT_BOOL enable;
    const char* word;
    const char* sent;
  } cases[] = {{VARIANT_TRUE, "enable", "1"}, {VARIANT_FALSE, "disable", "0"}, {1, "disable", "0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(S_OK, manager->enableObject(connection, OTE_CUSTOMER, 3, c.enable));
    EXPECT_EQ((std::vector<std::string>{"2", "3", c.sent, "1", "0"}), lastArgument(DIVA::DIVA_ENABLE_OBJECT));
    EXPECT_EQ(std::string("Detected ") + c.word + " Customer 3 request...R1", logLines().back());
  }
  service->setAnswers(DIVA::DIVA_ENABLE_OBJECT, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040032), manager->enableObject(connection, OTE_ACCOUNT, 8, VARIANT_TRUE));
  EXPECT_EQ("Invalid parameter(s). Failed to modify object 8 enable/disable state", description());
  // Unlike the closing line of a failed delete, this one has no "for" and no final period.
  EXPECT_EQ("Request failed enable Account 8 request...R1", logLines().back());
  EXPECT_EQ(E_POINTER, manager->enableObject(nullptr, OTE_ACCOUNT, 8, VARIANT_TRUE));
}

}  // namespace
