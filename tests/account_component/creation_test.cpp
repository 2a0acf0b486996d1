// The manager's creations against the stand-in management service: checks
// in order, creation by vault version, the rollback of what was made, the
// audit and log lines; a user added to an account; satellites.

#include <gtest/gtest.h>

#include <regex>

#include "account_component/account.h"
#include "account_component/customer.h"
#include "account_component/location.h"
#include "account_component/manager.h"
#include "account_component/user.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "tests/support/injected_file_failures.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernManagerTest;

constexpr std::uint32_t kOnlineGroups = DIVA::DIVA_GET_ONLINE_STORAGE_GROUPS;
constexpr std::uint32_t kWorkareaGroups = DIVA::DIVA_GET_WORKAREA_STORAGE_GROUPS;
constexpr std::uint32_t kLogicals = DIVA::DIVA_GET_LOGICALS;
// From vault version 5.5 on this is called twice, first for the customer and then for its
// location, so the number alone does not tell which of them was made.
constexpr std::uint32_t kCreateCustomer = 69;
constexpr std::uint32_t kCreateCode = DIVA::DIVA_CREATE_BILLING_CODE;
constexpr std::uint32_t kDeleteCode = DIVA::DIVA_DELETE_BILLING_CODE;
constexpr std::uint32_t kCreateAccount = DIVA::DIVA_CREATE_ACCOUNT_AND_USER;
constexpr std::uint32_t kUserByName = DIVA::DIVA_GET_ACCOUNTUSER_BY_NAME;
// The filter for order(), which leaves out lookups such as kUserByName. DIVA_LOCATIONLIST only
// reads, but it is listed because it is a step in the creation sequence of the 5.1 and 5.4 vaults.
const std::vector<std::uint32_t> kMaking = {kCreateCustomer,
                                            kCreateCode,
                                            DIVA::DIVA_LOCATIONLIST,
                                            DIVA::DIVA_CHANGELOCATION,
                                            kCreateAccount,
                                            DIVA::DIVA_CHANGEUSER,
                                            DIVA::DIVA_CHANGE_CUSTOMER_ACCOUNT,
                                            kDeleteCode,
                                            DIVA::DIVA_CHANGECUSTOMER};

// Empty parts keep their place: SG01, an empty text, 0 and 0 give four fields with three marks. In
// the answers below \x1f stands between fields and \x1e between records.
std::string joined(const std::vector<std::string>& parts, const char* mark) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? mark : "") + parts[i];
  return text;
}

struct Version {
  std::uint32_t major, minor;
};

// Gives a test four filled client objects and a service whose answers vault() sets; create() then
// runs a whole creation. The objects come from new, so the fixture owns one reference to each and
// gives it back in its destructor.
class CreationTest : public TolvernManagerTest {
 protected:
  void SetUp() override {
    TolvernManagerTest::SetUp();
    // The colons matter: EachVersionCreatesItsWayAndAudits checks which versions are sent the
    // areas with them, without them or not at all.
    setText(&IVaultConnection::put_DefaultWorkArea, "QO_WORK1:");
    setText(&IVaultConnection::put_DefaultRaidArea, "SG01:");
    DIVA::DIVACustomer c;
    c.name = "Acme";
    c.shortName = "ACME";
    c.email = "it@acme";
    customer->fill(c);
    DIVA::DIVACustomerLocation l;
    l.name = "HQ";
    // The code is passed beside the record; the billing code is later created from it.
    location->fill(l, "ABCDE");
    DIVA::DIVAAccount a;
    a.name = "sales";
    account->fill(a, {});
    DIVA::DIVAAccountUser u;
    u.name = "ann";
    u.password = "pw";
    user->fill(u);
  }
  ~CreationTest() override {
    // Each object is named through one interface, since a class that reaches IUnknown along
    // several bases has no single conversion to it.
    for (IUnknown* o :
         std::initializer_list<IUnknown*>{static_cast<ICustomer*>(customer), static_cast<ILocation*>(location),
                                          static_cast<IAccount4*>(account), static_cast<IUser*>(user)})
      o->Release();
  }
  // A vault of `v` that knows the areas and holds nothing of the new client.
  // Protocol 5600: the paths still travel.
  void vault(Version v) {
    // The protocol version is the same for each vault here; the major and minor numbers are what
    // choose the way of creation.
    service->setVersions(5600, v.major, v.minor, 0);
    const std::string group = joined({"SG01", "", "0", "0"}, "\x1f");
    service->setAnswers(kOnlineGroups, {values({group, "1"})});
    // The area comes back in lower case while the connection holds QO_WORK1:, so a version that
    // looks it up here must match without regard to case.
    service->setAnswers(kWorkareaGroups, {values({joined({"qo_work1", ""}, "\x1f"), "1"})});
    service->setAnswers(
        kLogicals,
        {values({"0", joined({joined({"QO_WORK1", "C:\\w"}, "\x1f"), joined({"SG01", "C:\\r"}, "\x1f")}, "\x1e")}),
         values({"0", ""})});
    // This answer and the next two let the name checks pass: no user of that name, where 1 would
    // report one, billing code id 0, where the refusal case uses 8, and an empty customer list.
    service->setAnswers(kUserByName, {values({"0"})});
    service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CODE, {values({"0", "1"})});
    service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {values({"", "1"})});
    service->setAnswers(DIVA::DIVA_CHANGELOCATION, {values({"11", "1"})});
    // The fields are the customer's id, the location's id and a status. The one answer serves both
    // calls where the location is made by this procedure too.
    service->setAnswers(kCreateCustomer, {values({"5", "11", "1"})});
    service->setAnswers(kCreateCode, {values({"9", "1"})});
    // The 5.1 and 5.4 sequences look for the new customer's location here. One record, location 11
    // of customer 5, is what they need; two make the creation fail.
    service->setAnswers(DIVA::DIVA_LOCATIONLIST,
                        {values({joined({"11", "5", "0", "HQ", "", "", "", "", "", "", "", "", "", ""}, "\x1f"), "1"}),
                         values({"", "1"})});
    // Two vaults, ids 3 and 4. The account must go to the first, which is seen as 3 in the first
    // field of the account's call.
    service->setAnswers(DIVA::DIVA_VAULTLIST, {values({joined({joined({"3", "{V}", "h", "", "", "", "0", "0"}, "\x1f"),
                                                               joined({"4", "{W}", "h", "", "", "", "0", "0"}, "\x1f")},
                                                              "\x1e"),
                                                       "1"})});
    // 61 is the new account and 71 the new user; one call makes both.
    service->setAnswers(kCreateAccount, {values({"61", "71", "1"})});
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"0", "0", "0", "0", "0"})});
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_STATUS, {values({"9"})});  // no role
  }
  HRESULT create() { return manager->Create(connection, customer, location, account, user); }

  CCustomer* customer = new CCustomer;
  CLocation* location = new CLocation;
  CAccount* account = new CAccount;
  CUser* user = new CUser;
};

// Three differences are covered. The 5.1 and 5.4 vaults have the location looked up and then
// changed to carry the new billing code. From 5.5 on the location is made by a second customer
// call instead. From 6.1 on the areas are no longer sent.
TEST_F(CreationTest, EachVersionCreatesItsWayAndAudits) {
  struct Case {
    Version version;
    std::vector<std::uint32_t> calls;
    const char* work;  // the paths the account and user get
    const char* raid;
  };
  // The colons go one after the other: 5.1 gets both, 5.4 keeps the one of the work area, 5.5 and
  // 6.0 get neither, and from 6.1 on the paths are empty.
  const Case cases[] = {
      {{5, 1},
       {kCreateCustomer, kCreateCode, DIVA::DIVA_LOCATIONLIST, DIVA::DIVA_CHANGELOCATION, kCreateAccount},
       "QO_WORK1:",
       "SG01:"},
      {{5, 4},
       {kCreateCustomer, kCreateCode, DIVA::DIVA_LOCATIONLIST, DIVA::DIVA_CHANGELOCATION, kCreateAccount},
       "QO_WORK1:",
       "SG01"},
      {{5, 5}, {kCreateCustomer, kCreateCode, kCreateCustomer, kCreateAccount}, "QO_WORK1", "SG01"},
      {{6, 0}, {kCreateCustomer, kCreateCode, kCreateCustomer, kCreateAccount}, "QO_WORK1", "SG01"},
      {{6, 1}, {kCreateCustomer, kCreateCode, kCreateCustomer, kCreateAccount}, "", ""},
      {{6, 2}, {kCreateCustomer, kCreateCode, kCreateCustomer, kCreateAccount}, "", ""},
      {{7, 0}, {kCreateCustomer, kCreateCode, kCreateCustomer, kCreateAccount}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    // A new service per version, so that order(kMaking) holds the calls of this creation alone.
    // The password and the port belong to the service and have to be set again with it.
    service = std::make_unique<vault_test::ManagementService>();
    service->setPassword("secret");
    connection->put_Port(static_cast<SHORT>(service->port()));
    vault(c.version);
    ASSERT_EQ(S_OK, create()) << description();
    EXPECT_EQ(c.calls, order(kMaking));
    const auto made = lastArgument(kCreateAccount);
    EXPECT_EQ("3", made[0]) << "the first vault";
    EXPECT_EQ("11", made[1]) << "the new location";
    const auto sentCode = lastArgument(kCreateCode);
    EXPECT_EQ("ABCDE", sentCode[0]);
    EXPECT_EQ("5", sentCode[1]);
    EXPECT_EQ((std::vector<std::string>{c.work, c.raid, c.work, c.raid}),
              (std::vector<std::string>{made[8], made[9], made[21], made[22]}))
        << "the account's and the user's paths";
    // True for 5.1 and 5.4, whose sequences change the location separately. 9 is the id that
    // kCreateCode answered.
    if (c.version.major < 6 && c.version.minor < 5) {
      EXPECT_EQ("9", lastArgument(DIVA::DIVA_CHANGELOCATION)[2]) << "the location gets its new code";
    }
  }
  // The audit and the log grow over all the cases, so back() is the line of the last one, 7.0. Its
  // request number is still R1, so the number does not count on from creation to creation.
  const auto audit = loggedLines("Nuv Account Manager.csv");
  ASSERT_GE(audit.size(), 3u);
  EXPECT_NE(std::string::npos,
            audit.back().find("\"R1\", \"127.0.0.1\", \"ACME\", \"sales\", \"ann\", \"ABCDE\", \"it@acme\""));
  EXPECT_EQ(
      "Account successfully created R1 for Vault=127.0.0.1; CustomerShortName=\"ACME\"; AccountName=\"sales\", "
      "UserName=\"ann\".",
      logLines().back());
}

TEST_F(CreationTest, RefusalsInCheckOrderCreateNothing) {
  struct Case {
    const char* name;
    Version version;
    // Runs after vault() and spoils one of the good answers, or the location's code, so that the
    // other checks still pass.
    std::function<void()> arrange;
    HRESULT code;
    // Null where the message is not compared, which the loop also uses to recognise the code
    // format case.
    const char* text;
  };
  const Case cases[] = {
      {"areas",
       {6, 1},
       [&] {
         service->setAnswers(kOnlineGroups, {values({"", "1"})});
       },
       static_cast<HRESULT>(0x8004000A),
       "Invalid parameter(s). At least one of the logicals does not exist.(work=\"QO_WORK1\", raid=\"SG01\")"},
      {"areas, failed call",
       {5, 1},
       [&] {
         // On 5.1 the areas are looked up through the logicals. A status of -1 there ends in the
         // same refusal as an area that is not listed.
         service->setAnswers(kLogicals, {values({"-1", ""})});
       },
       static_cast<HRESULT>(0x8004000A),
       "Invalid parameter(s). At least one of the logicals does not exist.(work=\"QO_WORK1\", raid=\"SG01\")"},
      {"same name on a walked vault",
       {6, 1},
       [&] {
         // The full name matches but the short name is OTHER. On 6.1 that is enough to refuse,
         // while the 7.0 vault at the end of this test accepts the same answer.
         service->setAnswers(
             DIVA::DIVA_CUSTOMERLIST,
             {values({joined({"", "", "", "", "Acme", "", "", "", "", "OTHER", "", "", "4"}, "\x1f"), "1"})});
       },
       static_cast<HRESULT>(0x8004000B),
       "Invalid parameter(s). Customer with same name or shortname already exists.(customerName=\"Acme\", "
       "customerShortName=\"ACME\")"},
      {"code format", {7, 0}, [&] { location->fill({}, "AB"); }, static_cast<HRESULT>(0x8004001E), nullptr},
      {"code exists",
       {7, 0},
       [&] {
         service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CODE, {values({"8", "1"})});
       },
       static_cast<HRESULT>(0x8004000C),
       "Invalid parameter(s). Same location code already exists.(locationCode=\"ABCDE\")"},
      {"account exists",
       {7, 0},
       [&] { service->setAnswers(kUserByName, {values({"1"})}); },
       static_cast<HRESULT>(0x8004000D),
       "Invalid parameter(s). Account with same name already exists.(accountName=\"sales\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault(c.version);
    c.arrange();
    // One service serves all the cases and its calls add up, so the counts are compared before and
    // after.
    const std::size_t before = order(kMaking).size();
    const std::size_t codeLookups = callsOf(DIVA::DIVA_GET_BILLING_BY_CODE).size();
    EXPECT_EQ(c.code, create());
    if (c.text) {
      EXPECT_EQ(c.text, description());
    }
    // AB is refused for its form alone, so the vault must not have been asked whether the code
    // exists.
    if (!c.text) {
      EXPECT_EQ(codeLookups, callsOf(DIVA::DIVA_GET_BILLING_BY_CODE).size()) << "refused before asking";
    }
    EXPECT_EQ(before, order(kMaking).size()) << "nothing made or deleted";
    // The code format case leaves AB in the location; filling it again gives the next case a valid
    // code.
    DIVA::DIVACustomerLocation hq;
    hq.name = "HQ";
    location->fill(hq, "ABCDE");
  }
  // A name that is new as a short name passes a 7.0 vault's lookup.
  vault({7, 0});
  service->setAnswers(DIVA::DIVA_CUSTOMERLIST,
                      {values({joined({"", "", "", "", "Acme", "", "", "", "", "OTHER", "", "", "4"}, "\x1f"), "1"})});
  EXPECT_EQ(S_OK, create());
}

TEST_F(CreationTest, AFailureAtEachStepUndoesWhatExistsInReverse) {
  struct Case {
    const char* name;
    Version version;
    // The procedure whose answer is replaced. An empty answer marks the location case, where the
    // same procedure has to succeed once and then fail.
    std::uint32_t failing;
    std::vector<std::string> answer;
    std::vector<std::uint32_t> undone;
    HRESULT code;
  };
  // A last field of -1 is a failed call. The account case undoes three things, since the one call
  // for account and user failed and left neither. Two locations or an empty vault list fail the
  // creation although the calls themselves succeed with 1. The location records are written as
  // adjacent literals because a hex escape takes in all the hex digits after it: \x1f5 would be a
  // single escape.
  const Case cases[] = {
      {"customer", {7, 0}, kCreateCustomer, {"0", "0", "-1"}, {}, static_cast<HRESULT>(0x8004000F)},
      {"code", {7, 0}, kCreateCode, {"0", "-1"}, {DIVA::DIVA_CHANGECUSTOMER}, static_cast<HRESULT>(0x8004000F)},
      {"location",
       {7, 0},
       kCreateCustomer,
       {},
       {kDeleteCode, DIVA::DIVA_CHANGECUSTOMER},
       static_cast<HRESULT>(0x8004000F)},
      {"account and user",
       {6, 0},
       kCreateAccount,
       {"0", "0", "-1"},
       {DIVA::DIVA_CHANGELOCATION, kDeleteCode, DIVA::DIVA_CHANGECUSTOMER},
       static_cast<HRESULT>(0x80040013)},
      {"two locations on 5.4",
       {5, 4},
       DIVA::DIVA_LOCATIONLIST,
       {joined({"11\x1f"
                "5\x1f"
                "0\x1fHQ" +
                    std::string(10, '\x1f'),
                "12\x1f"
                "5\x1f"
                "0\x1fX" +
                    std::string(10, '\x1f')},
               "\x1e"),
        "1"},
       {DIVA::DIVA_CHANGELOCATION, kDeleteCode, DIVA::DIVA_CHANGECUSTOMER},
       static_cast<HRESULT>(0x80040011)},
      {"empty vault list",
       {7, 0},
       DIVA::DIVA_VAULTLIST,
       {"", "1"},
       {DIVA::DIVA_CHANGELOCATION, kDeleteCode, DIVA::DIVA_CHANGECUSTOMER},
       static_cast<HRESULT>(0x80040012)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault(c.version);
    if (c.answer.empty()) {  // the customer is made, its location is not
      // The first answer makes customer 5, the second refuses the location, so customer 5 and
      // billing code 9 are left to undo.
      service->setAnswers(c.failing, {values({"5", "0", "1"}), values({"0", "0", "-1"})});
    } else {
      service->setAnswers(c.failing, {values(c.answer)});
    }
    // Calls from the earlier cases are still recorded. The loop below passes over this many before
    // it starts to collect.
    const std::size_t made = order(kMaking).size();
    EXPECT_EQ(c.code, create());
    // The deletes among the calls made after this creation began.
    std::vector<std::uint32_t> undone;
    std::size_t seen = 0;
    for (const auto& call : service->calls()) {
      if (std::find(kMaking.begin(), kMaking.end(), call.procedure) == kMaking.end()) continue;
      if (seen++ < made) continue;
      // The billing code has a delete procedure of its own. The other procedures carry the
      // operation in their argument, where 3 is a deletion: first field in DIVA_CHANGECUSTOMER,
      // last field in the rest. An argument that was not decoded, or is empty, counts as no
      // deletion.
      const bool deletes = call.procedure == kDeleteCode ||
                           (call.decoded && !call.argument.empty() &&
                            ((call.procedure == DIVA::DIVA_CHANGECUSTOMER && call.argument.front() == "3") ||
                             (call.procedure != DIVA::DIVA_CHANGECUSTOMER && call.argument.back() == "3")));
      if (deletes) undone.push_back(call.procedure);
    }
    EXPECT_EQ(c.undone, undone);
  }
  // An audit file that cannot be written fails the call after everything
  // was made: all five are undone, the user first.
  vault({7, 0});
  platform::ScopedBstr audit(std::string("C:\\missing\\audit.csv"));
  manager->put_AuditFileName(audit.get());
  EXPECT_NE(S_OK, create());
  const auto calls = order(kMaking);
  ASSERT_GE(calls.size(), 9u);
  // Four calls that make and five that undo. The account and user came from one call but take two
  // to remove, DIVA_CHANGEUSER and then DIVA_CHANGE_CUSTOMER_ACCOUNT.
  EXPECT_EQ((std::vector<std::uint32_t>{kCreateCustomer, kCreateCode, kCreateCustomer, kCreateAccount,
                                        DIVA::DIVA_CHANGEUSER, DIVA::DIVA_CHANGE_CUSTOMER_ACCOUNT,
                                        DIVA::DIVA_CHANGELOCATION, kDeleteCode, DIVA::DIVA_CHANGECUSTOMER}),
            std::vector<std::uint32_t>(calls.end() - 9, calls.end()));
  // Puts the usual file back, so that the failure below comes from the account's creation and not
  // from the audit.
  platform::ScopedBstr restored(std::string("Nuv Account Manager.csv"));
  manager->put_AuditFileName(restored.get());
  // A failing undo says so with its id; the others still run.
  vault({6, 0});
  service->setAnswers(kCreateAccount, {values({"0", "0", "-1"})});
  // The delete of code 9 fails as well. The result stays that of the first failure, and the failed
  // undo adds a line to the description with the id in brackets.
  service->setAnswers(kDeleteCode, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040013), create());
  EXPECT_EQ("Failed to create account/user.\nFailed to rollback created location code.(9)", description());
  EXPECT_EQ("Request failed R1.", logLines().back());
}

TEST_F(CreationTest, OperatingModesAreCheckedOnlyWhenOneIsAsked) {
  vault({6, 1});
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_STATUS, {values({"0"})});  // an active vault
  EXPECT_EQ(S_OK, create()) << description();
  vault({6, 1});
  // vault() has just set the status back to 9, so the active status has to be given again.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_STATUS, {values({"0"})});
  DIVA::DIVAAccount a;
  a.name = "sales";
  account->fill(a, {Replication_Active});
  // The account now asks for a paused mode, which an active vault refuses; in the first creation
  // no mode was asked and the same status did no harm.
  ASSERT_EQ(S_OK, account->setOperatingMode(Replication_Active, PausedReplication));
  const std::size_t made = order(kMaking).size();
  EXPECT_EQ(static_cast<HRESULT>(0x80040042), create());
  const auto calls = order(kMaking);
  // made is the index of the first new call. The mode is checked after the customer exists, so
  // this refusal has to pass through the rollback, which ends with the customer.
  EXPECT_EQ(kCreateCustomer, calls[made]) << "refused after the customer was made, and undone";
  EXPECT_EQ(DIVA::DIVA_CHANGECUSTOMER, calls.back());
}

TEST_F(CreationTest, TheAuditLineQuotesItsFieldsUnderANewFilesHeader) {
  vault({7, 0});
  DIVA::DIVACustomer c;
  c.name = "Acme";
  // A quote inside a field is doubled in the audit line: A"C is written as A""C.
  c.shortName = "A\"C";
  c.email = "line\nfeed";
  customer->fill(c);
  ASSERT_EQ(S_OK, create()) << description();
  // Read as one text, since the e-mail field contains a line end and so spreads over two lines of
  // the file.
  const std::string audit = vault_test::file_contents(vault_test::root() + "/drives/c/cwd/Nuv Account Manager.csv");
  EXPECT_NE(std::string::npos, audit.find("\"CustomerShortName\", \"AccountName\""));
  EXPECT_NE(std::string::npos, audit.find("\"R1\", \"127.0.0.1\", \"A\"\"C\", \"sales\", \"ann\", \"ABCDE\", \"line"))
      << audit;
  const std::size_t field = audit.find("\"line");
  // field + 5 is just behind the opening quote and the word line. Skipping line end characters
  // from there must lead straight to feed, whichever form of line end was written.
  EXPECT_EQ(audit.find("feed\"", field), audit.find_first_not_of("\r\n", field + 5))
      << "the line end stays inside its field";
}

TEST_F(CreationTest, AFailureBeforeTheVaultIsAskedDeletesNothing) {
  vault({7, 0});
  // A connection in the user's place is an object of the wrong kind and gives 0x80040006; a null
  // user gives E_POINTER instead.
  EXPECT_EQ(static_cast<HRESULT>(0x80040006), manager->Create(connection, customer, location, account, connection));
  EXPECT_TRUE(order(kMaking).empty());
  EXPECT_EQ(E_POINTER, manager->Create(connection, customer, location, account, nullptr));
}

TEST_F(CreationTest, AUserJoinsAnAccountFoundOnAnyPage) {
  vault({5, 4});
  service->setAnswers(DIVA::DIVA_CHANGEUSER, {values({"71"})});
  // Three pages of one account each, with ids 60, 61 and 62, before the empty one. Names are
  // compared with their case, so Sales on the second page must not end the search.
  service->setAnswers(DIVA::DIVA_VAULT_ACCOUNTLIST,
                      {values({joined({"60", "11", "3", "", "other", "", "", "", "", "1", "", "", ""}, "\x1f"), "1"}),
                       values({joined({"61", "11", "3", "", "Sales", "", "", "", "", "1", "", "", ""}, "\x1f"), "1"}),
                       values({joined({"62", "11", "3", "", "sales", "", "", "", "", "1", "", "", ""}, "\x1f"), "1"}),
                       values({"", "1"})});
  service->setAnswers(DIVA::DIVA_CHANGEUSER, {values({"71"})});
  ASSERT_EQ(S_OK, manager->CreateUser(connection, account, user)) << description();
  const auto sent = lastArgument(DIVA::DIVA_CHANGEUSER);
  EXPECT_EQ("62", sent[1]) << "the exact name, on page 3";
  EXPECT_EQ("1", sent.back()) << "an addition";
  // The user gets its paths in the form that 5.4 uses in a full creation: the colon stays on the
  // work area and is dropped from the raid area.
  EXPECT_EQ("QO_WORK1:", sent[6]);
  EXPECT_EQ("SG01", sent[7]);
  EXPECT_EQ("User successfully created R1 for Vault=127.0.0.1; AccountName=\"sales\", UserName=\"ann\".",
            logLines().back());
  EXPECT_NE(std::string::npos,
            loggedLines("Nuv Account Manager.csv").back().find("\"R1\", \"127.0.0.1\", \"sales\", \"ann\""));

  // Only other cases of the name: refused before anything is made.
  vault({5, 4});
  // The empty page ends the search. With Sales alone found the call fails, and the count taken
  // below shows that no user was sent.
  service->setAnswers(DIVA::DIVA_VAULT_ACCOUNTLIST,
                      {values({joined({"61", "11", "3", "", "Sales", "", "", "", "", "1", "", "", ""}, "\x1f"), "1"}),
                       values({"", "1"})});
  const std::size_t changes = callsOf(DIVA::DIVA_CHANGEUSER).size();
  EXPECT_EQ(static_cast<HRESULT>(0x80040013), manager->CreateUser(connection, account, user));
  EXPECT_EQ(changes, callsOf(DIVA::DIVA_CHANGEUSER).size());

  // An existing user.
  vault({7, 0});
  // 1 reports that the name is taken, where vault() answers 0.
  service->setAnswers(kUserByName, {values({"1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x8004000E), manager->CreateUser(connection, account, user));
  EXPECT_EQ("Invalid parameter(s). User with same name already exists.(userName=\"ann\")", description());
}

TEST_F(CreationTest, TheUserIsDeletedAgainWhenTheAuditFails) {
  vault({7, 0});
  service->setAnswers(DIVA::DIVA_VAULT_ACCOUNTLIST,
                      {values({joined({"61", "11", "3", "", "sales", "", "", "", "", "1", "", "", ""}, "\x1f"), "1"})});
  service->setAnswers(DIVA::DIVA_CHANGEUSER, {values({"71"})});
  platform::ScopedBstr audit(std::string("C:\\missing\\audit.csv"));
  manager->put_AuditFileName(audit.get());
  EXPECT_NE(S_OK, manager->CreateUser(connection, account, user));
  // Adding and deleting go through the same procedure and differ in the last field, 1 and 3, so
  // the count alone would not prove the undo.
  const auto changes = callsOf(DIVA::DIVA_CHANGEUSER);
  ASSERT_EQ(2u, changes.size());
  EXPECT_EQ("1", changes[0].argument.back());
  EXPECT_EQ("3", changes[1].argument.back()) << "undone";
}

}  // namespace

namespace {

// Prepares a 7.0 vault with the base role, a customer with id 5 under the short name ACME, and a
// satellite call that answers id 12. Tests change one answer at a time from there.
class SatelliteCreationTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    vaultVersion(7, 0, 0);
    roles(0, 0, 0, 1);
    service->setAnswers(kCustomerByShortName,
                        {values({"1", "", "", "", "", "Acme", "", "", "", "", "ACME", "", "", "5"})});
    service->setAnswers(DIVA::DIVA_REPL_UPDATE_SATELLITE, {values({"12"})});
    service->setAnswers(DIVA::DIVA_REPL_DELETE_SATELLITE, {values({"1"})});
  }
  // The arguments follow the order of the fields in the answer; its fifth field stays 0.
  void roles(int active, int passive, int satellite, int base) {
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES,
                        {values({std::to_string(active), std::to_string(passive), std::to_string(satellite),
                                 std::to_string(base), "0"})});
  }
  // Hides the create() of the base fixture, so that in these tests a creation is that of a
  // satellite. The returned string is freed here, and key becomes empty when none came back.
  HRESULT create(ULONG hours, std::string* key = nullptr) {
    platform::ScopedBstr name(std::string("ACME"));
    BSTR otrk = nullptr;
    const HRESULT hr = manager->createSatellite(connection, name.get(), hours, Regular, &otrk);
    if (key) *key = otrk ? platform::utf8_from_bstr(otrk) : std::string();
    SysFreeString(otrk);
    return hr;
  }
  static constexpr std::uint32_t kCustomerByShortName = 257;
};

TEST_F(SatelliteCreationTest, ExpiryChecksAndTheNewEntry) {
  // Both bounds are tried from either side; 2160 hours are 90 days. The row with 2161 stands last
  // because the description checked after the loop is that of the latest failure.
  const std::pair<ULONG, HRESULT> expiries[] = {
      {0, static_cast<HRESULT>(0x8004003F)}, {1, S_OK}, {2160, S_OK}, {2161, static_cast<HRESULT>(0x8004003F)}};
  for (const auto& e : expiries) EXPECT_EQ(e.second, create(e.first)) << e.first;
  EXPECT_EQ("Expiry period (2161) is not between 1 and 2160 hours.", description());

  isotime before;
  // The time is taken on both sides of the call, since the hour or the day may turn while it runs.
  // The expiry has to agree with one of the two.
  dat_lcltime(&before);
  dat_addhours(&before, 48);
  std::string key;
  ASSERT_EQ(S_OK, create(48, &key));
  isotime after;
  dat_lcltime(&after);
  dat_addhours(&after, 48);
  EXPECT_TRUE(std::regex_match(key, std::regex("[^-]{5}-[^-]{5}"))) << key;
  const auto sent = lastArgument(DIVA::DIVA_REPL_UPDATE_SATELLITE);
  EXPECT_EQ("5", sent[29]) << "the customer";
  EXPECT_EQ(key, sent[32]);
  EXPECT_EQ("1", sent[13]) << "warm replication";
  EXPECT_EQ("1", sent[23]) << "the further flag";
  // Hex text: the zone takes characters 0 to 7, the year 8 to 15, the month 16 and 17, the day 18
  // and 19, the hour 20 and 21. The year 2012 would read 000007dc.
  const std::string expiry = sent[33];  // zone word, year word, then a byte each
  const int year = std::stoi(expiry.substr(8, 8), nullptr, 16);
  const int day = std::stoi(expiry.substr(18, 2), nullptr, 16);
  const int hour = std::stoi(expiry.substr(20, 2), nullptr, 16);
  EXPECT_TRUE((year == before.year && day == before.day && hour == before.hour) ||
              (year == after.year && day == after.day && hour == after.hour))
      << expiry;
  for (const std::string& line : logLines()) EXPECT_EQ(std::string::npos, line.find(key)) << "the key is not logged";
  EXPECT_EQ("Satellite successfully created R1 for CustomerShortName=\"ACME\" Expiry=\"48 Hours\".", logLines().back());
}

TEST_F(SatelliteCreationTest, RefusalsAndTheVaultsAnswers) {
  // An id of 0 in the last field stands for a customer that was not found, where SetUp answers 5.
  service->setAnswers(kCustomerByShortName, {values({"1", "", "", "", "", "", "", "", "", "", "", "", "", "0"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040019), create(5));
  EXPECT_EQ("Customer with name ACME does not exists. ", description());
  // Runs the set-up again to bring back the customer with id 5 that the case above replaced.
  SetUp();
  // An existing satellite. Its first field is the id 3 that the message names, and its second
  // holds 5, the id of the customer ACME.
  std::vector<std::string> entry = {"3", "5", "",  "0", "",  "",  "", "",  "0", "0", "0", "0", "0",
                                    "",  "",  "0", "0", "0", "0", "", "0", "0", "0", "",  "0"};
  service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITES_VECTOR, {values({joined(entry, "\x1f"), "0"})});
  EXPECT_EQ(static_cast<HRESULT>(0x8004003E), create(5));
  EXPECT_EQ("Customer with name ACME has been associated with satellite (3). ", description());
  // Emptied again, or the creations below would stop at the satellite that already exists.
  service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITES_VECTOR, {values({"", "0"})});

  service->setAnswers(DIVA::DIVA_REPL_UPDATE_SATELLITE, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x8004003A), create(5));
  // Unlike -1, this answer lets the creation succeed, so a negative number is not a failure in
  // itself.
  service->setAnswers(DIVA::DIVA_REPL_UPDATE_SATELLITE, {values({"-2"})});
  EXPECT_EQ(S_OK, create(5)) << "-2 is no failure";

  // A satellite-only vault: refused before anything else is asked.
  roles(0, 0, 1, 0);
  // Taken before the refused calls, so that an unchanged count shows the role check comes ahead of
  // the customer's lookup.
  const std::size_t asked = callsOf(kCustomerByShortName).size();
  EXPECT_EQ(static_cast<HRESULT>(0x80040038), create(5));
  EXPECT_EQ(static_cast<HRESULT>(0x80040038), manager->deleteSatellite(connection, 7));
  EXPECT_EQ(asked, callsOf(kCustomerByShortName).size());
  EXPECT_TRUE(callsOf(DIVA::DIVA_REPL_DELETE_SATELLITE).empty());

  // With the base role back the deletion reaches the vault, and its -1 is reported with the id
  // that was asked for.
  roles(0, 0, 0, 1);
  service->setAnswers(DIVA::DIVA_REPL_DELETE_SATELLITE, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040051), manager->deleteSatellite(connection, 7));
  EXPECT_EQ("Failed to delete satellite with id: 7", description());
  EXPECT_EQ(E_POINTER, manager->deleteSatellite(nullptr, 7));
  BSTR otrk = nullptr;
  EXPECT_EQ(E_POINTER, manager->createSatellite(connection, nullptr, 5, Regular, nullptr));
  EXPECT_EQ(nullptr, otrk);
}

TEST_F(SatelliteCreationTest, AFailureAfterTheEntryExistsDeletesIt) {
  // The vault has already answered id 12 when this failure comes, so the entry has to be deleted
  // again and the caller must get no key.
  vault_test::injectFileFailures("FlushFileBuffers=112");  // the log's close at the end fails
  std::string key = "unchanged";
  EXPECT_NE(S_OK, create(5, &key));
  EXPECT_EQ("", key) << "no key for a failed creation";
  ASSERT_EQ(1u, callsOf(DIVA::DIVA_REPL_DELETE_SATELLITE).size());
  EXPECT_EQ("12", lastArgument(DIVA::DIVA_REPL_DELETE_SATELLITE)[0]);

  // The injected failure is still in force, and now the undo fails too.
  service->setAnswers(DIVA::DIVA_REPL_DELETE_SATELLITE, {values({"-1"})});
  EXPECT_NE(S_OK, create(5));
  vault_test::injectFileFailures("");
  const std::string text = description();
  // 42 is the length of the expected ending, a line feed and 41 characters. The first failure's
  // own text before it is not compared. A description shorter than that would make substr throw.
  EXPECT_EQ("\nFailed to rollback created satellite.(12)", text.substr(text.size() - 42)) << text;
}

}  // namespace
