// Accounts and users through DIVAInterface2, against the stand-in
// management service in its own process.

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <list>
#include <string>
#include <vector>

#include "platform/window_messages.h"
#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVAAccount;
using DIVA::DIVAAccountUser;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }
// Words are written as signed decimals, so 0xFFFFFFFF becomes "-1", the same form as the negative
// statuses in the answers.
std::string n(std::uint32_t x) { return std::to_string(static_cast<std::int32_t>(x)); }

// Fills the fields with values that tell them apart: account("a", 10) has ids 10, 11 and 12 and
// the name "aname". Two fields swapped on the wire therefore show up as a difference. The property
// sets stay empty, and the mode is 7.
DIVAAccount account(const std::string& p, std::uint32_t base) {
  DIVAAccount a;
  a.workPath = p + "work";
  a.raidPath = p + "raid";
  a.id = base;
  a.locationId = base + 1;
  a.vaultId = base + 2;
  a.firstText = p + "first";
  a.name = p + "name";
  a.description = p + "desc";
  a.archivePath = p + "arch";
  a.active = 1;
  a.secondText = p + "second";
  a.thirdText = p + "third";
  a.secondaryGroup = p + "group";
  a.operatingMode = 7;
  return a;
}
// Follows the same scheme as account(): user("u", 30) has id 30, account id 31 and the name
// "uname".
DIVAAccountUser user(const std::string& p, std::uint32_t base) {
  DIVAAccountUser u;
  u.workPath = p + "work";
  u.raidPath = p + "raid";
  u.id = base;
  u.accountId = base + 1;
  u.name = p + "name";
  u.password = p + "pw";
  u.description = p + "desc";
  u.active = 1;
  u.archivePath = p + "arch";
  u.restrictionType = 2;
  u.restrictionValue = p + "node";
  u.secondaryGroup = p + "group";
  return u;
}

// The test's own writers: the records' wire order at protocol v, as the
// stand-in reads it (a property-set list flattened by its separators).
std::vector<std::string> accountWire(const DIVAAccount& a, std::uint32_t v, const std::string& mode) {
  // The order of the appends is the wire order, so the version checks below cannot be rearranged.
  // At 5710 the list has 6 + 2 + 2 + 1 + 1 = 12 fields, with the mode last at index 11.
  std::vector<std::string> out = {n(a.id), n(a.locationId), n(a.vaultId), a.firstText, a.name, a.description};
  if (v < 5700) out.insert(out.end(), {a.workPath, a.raidPath});
  out.insert(out.end(), {a.archivePath, n(a.active)});
  if (v >= 4110) out.insert(out.end(), {a.secondText, a.thirdText});
  if (v >= 5500) out.push_back(a.secondaryGroup);
  if (v >= 5722) {
    // Byte 1f divides a set's name, keys and values, and byte 1e divides entries and sets. Sets
    // "first" {1: "2", 3: "1"} and "second" {1: "5"} give first 1f 1 1f 2 1e 3 1f 1 1e second 1f 1
    // 1f 5. Keys come out in ascending order because the properties are a std::map.
    std::string sets;
    for (std::size_t i = 0; i < a.propertySets.size(); ++i) {
      sets += (i ? "\x1e" : "") + a.propertySets[i].name;
      std::string entries;
      for (const auto& entry : a.propertySets[i].properties)
        entries += (entries.empty() ? "" : "\x1e") + std::to_string(entry.first) + "\x1f" + entry.second;
      sets += "\x1f" + entries;
    }
    // Added even when there are no sets, because the field itself belongs to the record from 5722
    // on.
    out.push_back(sets);
  }
  // The caller passes the mode, since the value sent does not always come from the record's
  // operatingMode.
  if (v >= 5705) out.push_back(mode);
  return out;
}
// The paths and the secondary group change at the same versions as in the account record. That
// gives 11 fields at 5499, 12 at 5500 and 10 at 5700.
std::vector<std::string> userWire(const DIVAAccountUser& u, std::uint32_t v) {
  std::vector<std::string> out = {n(u.id), n(u.accountId), u.name, u.password, u.description, n(u.active)};
  if (v < 5700) out.insert(out.end(), {u.workPath, u.raidPath});
  out.insert(out.end(), {u.archivePath, n(u.restrictionType), u.restrictionValue});
  if (v >= 5500) out.push_back(u.secondaryGroup);
  return out;
}
// Joins a record to the words that stand before or after it in a call or a reply. The first list
// is taken by value, so the caller's list is unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DIVAInterface2AccountsTest : public vault_test::ManagementApiTest {
 protected:
  // Goes through the whole record of calls and lets later matches overwrite earlier ones, so a
  // test can repeat a procedure and still see its newest argument. If there was no such call the
  // test is marked as failed and the result is empty.
  std::vector<std::string> lastArgument(std::uint32_t procedure) {
    std::vector<std::string> found;
    bool seen = false;
    for (const auto& call : service->calls())
      if (call.procedure == procedure) {
        // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(call.decoded) << procedure;
        found = call.argument, seen = true;
      }
    EXPECT_TRUE(seen) << procedure;
    return found;
  }
  // Tells whether a call reached the service at all, which lastArgument() cannot do without
  // failing the test.
  std::size_t count(std::uint32_t procedure) {
    std::size_t c = 0;
    for (const auto& call : service->calls()) c += call.procedure == procedure;
    return c;
  }
};

// Each version at which a record changes stands next to the one just below it: 4110, 5500, 5700,
// 5705 and 5722. 5710 lies between two of them.
const std::uint32_t kAccountVersions[] = {4109, 4110, 5499, 5500, 5699, 5700, 5704, 5705, 5710, 5721, 5722};

// For each version, two records are sent and compared with the test's own writer, then one is read
// back and compared with what that version is able to carry.
TEST_F(DIVAInterface2AccountsTest, AccountRecordAtEachGateBothWays) {
  DIVAAccount withSets = account("a", 10);
  // Key 1 holds "2" in the first set and "5" in the second, and the record's own mode is 7. The
  // mode that arrives therefore shows which source was used.
  withSets.propertySets = {{"first", {{3, "1"}, {1, "2"}}}, {"second", {{1, "5"}}}};
  DIVAAccount withoutSets = account("b", 20);
  for (std::uint32_t v : kAccountVersions) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    DIVAAccount sent = withSets;
    EXPECT_EQ(1, vault->ChangeVaultAccount(&sent, 2));
    // Up to 5721 the mode comes from key 1 of the first set.
    EXPECT_EQ(with(accountWire(withSets, v, v >= 5722 ? "7" : "2"), {"2"}),
              lastArgument(DIVA::DIVA_CHANGE_VAULT_ACCOUNT));
    // Without property sets the record's own mode is sent, at any version that carries one.
    sent = withoutSets;
    EXPECT_EQ(1, vault->ChangeCustomerAccount(&sent, 3));
    EXPECT_EQ(with(accountWire(withoutSets, v, "7"), {"3"}), lastArgument(DIVA::DIVA_CHANGE_CUSTOMER_ACCOUNT));

    // The reply: what the version leaves off stays default.
    service->setAnswers(DIVA::DIVA_GET_ACCOUNT_BY_ID, {values(with({"-2"}, accountWire(withoutSets, v, "7")))});
    // Starts with other contents, so a field that is neither decoded nor reset would keep its
    // "old" text and fail the comparison.
    DIVAAccount got = account("old", 99);
    EXPECT_EQ(-2, vault->GetDivaAccountById(20, got));
    DIVAAccount expected = withoutSets;
    if (v >= 5700) expected.workPath = expected.raidPath = "";
    if (v < 4110) expected.secondText = expected.thirdText = "";
    if (v < 5500) expected.secondaryGroup = "";
    if (v < 5705) expected.operatingMode = 0;
    // 5699 is used for comparing because its layout has the paths, both extra texts and the
    // secondary group. It has no mode, so the "x" is not written and the mode is compared
    // separately.
    EXPECT_EQ(accountWire(expected, 5699, "x"), accountWire(got, 5699, "x"));
    EXPECT_EQ(expected.operatingMode, got.operatingMode);
  }
}

TEST_F(DIVAInterface2AccountsTest, AModeThatIsNoNumberFailsBeforeSending) {
  // 5710 lies in the range from 5705 to 5721, where the mode is sent and is taken from the
  // property sets.
  auto vault = connect(5710);
  DIVAAccount a = account("a", 1);
  a.propertySets = {{"set", {{1, "fast"}}}};
  // The cast's failure leaves the call wrapper with its text.
  try {
    vault->ChangeVaultAccount(&a, 2);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("bad lexical cast")) << e.what();
  }
  // The conversion failed while the argument was being built, so nothing was sent and the same
  // connection can go on to the next call.
  EXPECT_EQ(0u, count(DIVA::DIVA_CHANGE_VAULT_ACCOUNT));
  // A first set without key 1 sends 0.
  a.propertySets = {{"set", {{3, "1"}}}, {"other", {{1, "4"}}}};
  EXPECT_EQ(1, vault->ChangeVaultAccount(&a, 2));
  // Index 11 is the mode: at 5710 it follows six leading fields, the archive path, the active
  // flag, two texts and the secondary group.
  EXPECT_EQ("0", lastArgument(DIVA::DIVA_CHANGE_VAULT_ACCOUNT).at(11));
  // Called directly, the conversion throws its own exception type. Through the wrapper above only
  // the text can be relied on.
  EXPECT_THROW(DIVA::operatingModeToSend({{"set", {{1, "fast"}}}}, 0), boost::bad_lexical_cast);
}

// Reads the same record back in two ways: GetUserById() converts it into a data object,
// getAccountUserByName() fills the wire structure itself.
TEST_F(DIVAInterface2AccountsTest, UserRecordAtEachGateBothWays) {
  EXPECT_EQ(999u, DIVAAccountUser{}.restrictionType);
  const DIVAAccountUser u = user("u", 30);
  for (std::uint32_t v : {5499u, 5500u, 5699u, 5700u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    DIVAAccountUser sent = u;
    EXPECT_EQ(1, vault->ChangeAccountUser(&sent, 1));
    EXPECT_EQ(with(userWire(u, v), {"1"}), lastArgument(DIVA::DIVA_CHANGEUSER));

    service->setAnswers(DIVA::DIVA_GET_USER_BY_ID, {values(with({"1"}, userWire(u, v)))});
    // The data object uses other names for some fields: accountId arrives as vaultAccountId and
    // archivePath as archiveGroup.
    DataObjects::UserDataObject object;
    EXPECT_EQ(1, vault->GetUserById(30, object));
    EXPECT_EQ(30u, object.id);
    EXPECT_EQ(31u, object.vaultAccountId);
    EXPECT_EQ("uname", object.name);
    EXPECT_EQ("upw", object.password);
    EXPECT_EQ("udesc", object.description);
    EXPECT_EQ("uarch", object.archiveGroup);
    EXPECT_EQ(1u, object.isActive);
    EXPECT_EQ(2u, object.restrictionTypeId);
    EXPECT_EQ("unode", object.restrictionValue);
    EXPECT_EQ(v >= 5500 ? "ugroup" : "", object.secondaryGroup);

    service->setAnswers(DIVA::DIVA_GET_ACCOUNTUSER_BY_NAME, {values(with({"-1"}, userWire(u, v)))});
    DIVAAccountUser got;
    // The record is decoded in spite of the negative status, as the checks on its fields show.
    EXPECT_EQ(-1, vault->getAccountUserByName("acct", "uname", got));
    EXPECT_EQ((std::vector<std::string>{"acct", "uname"}), lastArgument(DIVA::DIVA_GET_ACCOUNTUSER_BY_NAME));
    // From 5700 on the path is not on the wire and stays empty. The data object is not checked for
    // it, so this is tested on the wire structure.
    EXPECT_EQ(v < 5700 ? "uwork" : "", got.workPath);
    EXPECT_EQ("unode", got.restrictionValue);
  }
}

TEST_F(DIVAInterface2AccountsTest, AccountByIdConvertsIntoTheDataObject) {
  auto vault = connect(5722);
  const DIVAAccount a = account("a", 40);
  // The mode in the answer is 6 while account() sets 7, so the check further down can only pass
  // with the value from the wire.
  service->setAnswers(DIVA::DIVA_GET_ACCOUNT_BY_ID, {values(with({"1"}, accountWire(a, 5722, "6")))});
  DataObjects::VaultAccountDataObject object;
  // Set beforehand to show that the conversion leaves the field alone and does not clear it.
  object.creationDate = 77;
  EXPECT_EQ(1, vault->GetAccountById(40, object));
  EXPECT_EQ(40u, object.id);
  EXPECT_EQ(41u, object.customerLocationId);
  EXPECT_EQ(42u, object.vaultId);
  EXPECT_EQ("aname", object.shortName);
  EXPECT_EQ("afirst", object.extraText);
  EXPECT_EQ("adesc", object.description);
  EXPECT_EQ("aarch", object.archiveGroup);
  EXPECT_EQ("agroup", object.secondaryGroup);
  EXPECT_EQ(1u, object.isActive);
  EXPECT_EQ(6u, object.operatingMode);
  EXPECT_EQ(77, object.creationDate);  // not carried
}

TEST_F(DIVAInterface2AccountsTest, PropertySetsFromTheWire) {
  auto vault = connect(5722);
  // One account whose list holds one set with keys 3 and 1 (1 twice: the
  // first is kept), written byte by byte.
  auto word = [](std::uint32_t w) {
    return std::string{static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                       static_cast<char>(w)};
  };
  // A length word and then the bytes, without padding, as strings are laid out in the calls.
  auto text = [&](const std::string& s) { return word(static_cast<std::uint32_t>(s.size())) + s; };
  // Status 1, then ids 5, 6 and 7 and the texts. The work and raid paths are left out because the
  // version is above 5699.
  std::string body = word(1) + word(5) + word(6) + word(7) + text("f") + text("n") + text("d") + text("ar") +
                     word(1) + text("2") + text("3") + text("g");
  // One set named "set" with three entries: 3 is "0", 1 is "4" and 1 again is "9".
  body += word(1) + text("set") + word(3) + word(3) + text("0") + word(1) + text("4") + word(1) + text("9");
  body += word(8);
  service->setAnswers(DIVA::DIVA_GET_ACCOUNT_BY_NAME, {ManagementService::raw(body)});
  DIVAAccount got;
  // The decoder has to replace this list. If it appended to it, the size check below would find
  // two sets.
  got.propertySets = {{"stale", {}}};
  EXPECT_EQ(1, vault->getAccountByName("n", got));
  ASSERT_EQ(1u, got.propertySets.size());
  EXPECT_EQ("set", got.propertySets[0].name);
  EXPECT_EQ((std::map<unsigned, std::string>{{1, "4"}, {3, "0"}}), got.propertySets[0].properties);
  // The mode follows the sets directly, so reading 8 here shows that the list was consumed to its
  // last byte, the dropped duplicate included.
  EXPECT_EQ(8u, got.operatingMode);
  EXPECT_EQ("g", got.secondaryGroup);
}

// The colon is added only for a server older than 5.5.0, and only on the wire. The caller's
// records change in one respect: they receive their new ids when the status is 1.
TEST_F(DIVAInterface2AccountsTest, CreateAccountAndUserEndsArchivePathsWithAColonBelow550) {
  struct Case {
    std::uint16_t minor, build;
    std::string status;
  };
  // An older server that succeeds, the first version without the colon, and an older server that
  // reports failure.
  for (const Case& c : {Case{4, 9, "1"}, Case{5, 0, "1"}, Case{4, 9, "0"}}) {
    SCOPED_TRACE(std::to_string(c.minor) + "." + std::to_string(c.build) + " status " + c.status);
    auto vault = connect(5724, 5, c.minor, c.build);
    DIVAAccount a = account("a", 0);
    a.archivePath = "ARCH";
    DIVAAccountUser u = user("u", 5);
    // Already ends in a colon, so it must not get a second one.
    u.archivePath = "ARCH:";
    // The reply carries the new account id, the new user id and then the status.
    service->setAnswers(DIVA::DIVA_CREATE_ACCOUNT_AND_USER, {values({"71", "72", c.status})});
    EXPECT_EQ(std::stol(c.status), vault->CreateAccountAndUser(3, 4, &a, &u));
    const bool old = c.minor < 5;
    DIVAAccount sentA = a;
    sentA.archivePath = old ? "ARCH:" : "ARCH";
    DIVAAccountUser sentU = u;
    sentU.archivePath = "ARCH:";
    // These copies were made after the call, which may have stored 71 and 72 in the originals, so
    // the ids that were really sent are put back for the comparison.
    sentA.id = 0, sentU.id = 5;
    EXPECT_EQ(with(with({"3", "4"}, accountWire(sentA, 5724, "7")), userWire(sentU, 5724)),
              lastArgument(DIVA::DIVA_CREATE_ACCOUNT_AND_USER));
    EXPECT_EQ("ARCH", a.archivePath);  // the caller's record keeps its path
    // After a failure the ids in the reply are ignored and the records keep their own.
    EXPECT_EQ(c.status == "1" ? 71u : 0u, a.id);
    EXPECT_EQ(c.status == "1" ? 72u : 5u, u.id);
  }
  // An empty path stays empty.
  auto vault = connect(5724, 5, 4, 9);
  DIVAAccount a = account("a", 0);
  a.archivePath.clear();
  DIVAAccountUser u = user("u", 0);
  u.archivePath.clear();
  vault->CreateAccountAndUser(1, 2, &a, &u);
  const auto argument = lastArgument(DIVA::DIVA_CREATE_ACCOUNT_AND_USER);
  // Two words come before the account record, and at 5724 the archive path is its field 6, since
  // the record has no work and raid paths.
  EXPECT_EQ("", argument.at(2 + 6));
}

TEST_F(DIVAInterface2AccountsTest, ListsPasswordAndTheAsynchronousUserList) {
  auto vault = connect(5724, 5, 5, 0);
  // The lists start with an entry so that the checks can tell a cleared list from one that was not
  // touched.
  std::list<DIVAAccount> accounts{account("old", 1)};
  std::list<DIVAAccountUser> users{user("old", 1)};
  // This call and the next one return 0 and empty their lists without reaching the service, which
  // the count further down confirms.
  EXPECT_EQ(0, vault->VaultAccountList(0, 1, &accounts));
  EXPECT_EQ(0, vault->AccountUserList(0, 1, &users));
  EXPECT_TRUE(accounts.empty());
  EXPECT_TRUE(users.empty());
  const DIVAAccount a = account("a", 50);
  // An empty list with the result -1: the list is still cleared, and the negative number reaches
  // the caller unchanged.
  service->setAnswers(DIVA::DIVA_CUSTOMERLOCATION_ACCOUNTLIST, {values({"", "-1"})});
  accounts = {a};
  EXPECT_EQ(-1, vault->CustomerLocationAccountList(1, 9, &accounts));
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ((std::vector<std::string>{"1", "9"}), lastArgument(DIVA::DIVA_CUSTOMERLOCATION_ACCOUNTLIST));
  // Has to stand before the asynchronous call below, which uses DIVA_USERLIST itself and would
  // raise the count.
  EXPECT_EQ(0u, count(DIVA::DIVA_VAULT_ACCOUNTLIST) + count(DIVA::DIVA_USERLIST));

  DIVA::DIVAPassword password{"n3w"};
  EXPECT_EQ(1, vault->ChangePassword(password));
  EXPECT_EQ(std::vector<std::string>{"n3w"}, lastArgument(DIVA::DIVA_CHANGE_PASSWORD));

  HWND window = platform::create_message_window();
  const DIVAAccountUser u = user("u", 60);
  std::string element;
  // One list element is the user's fields joined by byte 1f. They are written for 5724, the
  // version this vault was connected with.
  for (const auto& field : userWire(u, 5724)) element += (element.empty() ? "" : "\x1f") + field;
  service->setAnswers(DIVA::DIVA_USERLIST, {values({element, "4"})});
  vault->AccountUserListAsync(0, 61, window, 1300);
  MSG message{};
  // The message says that the reply has arrived, so the receive below has something to read.
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  // The 4 is the number sent after the list. It is not the count of entries, since the list holds
  // only one.
  EXPECT_EQ(4, vault->AccountUserListReceive(users));
  // Fatal, because front() on an empty list is undefined.
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ(userWire(u, 5724), userWire(users.front(), 5724));
  EXPECT_EQ((std::vector<std::string>{"0", "61"}), lastArgument(DIVA::DIVA_USERLIST));
  // The connection is released before the window that its messages were sent to.
  vault.reset();
  platform::destroy_message_window(window);
}

}  // namespace
