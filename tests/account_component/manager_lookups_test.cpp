// The manager's lookups, existence checks, vault services and online
// storage locations against the stand-in management service.

#include <gtest/gtest.h>

#include <sstream>

#include "account_component/account.h"
#include "account_component/customer.h"
#include "account_component/manager.h"
#include "account_component/replication_satellite_config.h"
#include "account_component/storage_location.h"
#include "foundation/password_encryptor.h"
#include "platform/safe_array.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernVaultTest;

// Numbers used directly to script answers and count calls: 257 and 259 are direct lookups by name,
// which older vaults are not asked, and 249 and 250 read and set the maintenance switch.
constexpr std::uint32_t kCustomerByShortName = 257;
constexpr std::uint32_t kAccountUserByName = 259;
constexpr std::uint32_t kGetMaintenance = 249;
constexpr std::uint32_t kSetMaintenance = 250;

// The mark goes between parts, not after the last, so empty parts keep their positions. The tests
// pass 0x1F between fields and 0x1E between records.
std::string joined(const std::vector<std::string>& parts, const char* mark) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? mark : "") + parts[i];
  return text;
}
// Thirteen fields, with the name at index 4, the short name at 9 and the id at 12, counted from 0.
std::string customer(const std::string& id, const std::string& name, const std::string& shortName) {
  return joined({"", "", "", "", name, "", "", "", "", shortName, "", "", id}, "\x1f");
}
// A row's default values with some replaced ("~" the empty text).
std::vector<std::string> defaults(const std::string& row, const std::vector<std::pair<std::size_t, std::string>>& set) {
  // The row is split at white space, which can't express an empty value, hence the "~".
  // Replacements go by index from 0 and aren't range checked, so each index has to lie inside the
  // row.
  std::vector<std::string> values;
  std::istringstream in(row);
  for (std::string token; in >> token;) values.push_back(token == "~" ? "" : token);
  for (const auto& s : set) values[s.first] = s.second;
  return values;
}
// 29 values, index 0 to 28. The tests below use 21 for the single replication switch, 26 for the
// N:1 switch and 28, the last, for the status of the read.
const char kConfigRow[] = "n1 2547 12547 u1 d1 p1 1 1 1092616192 0 ~ ~ 127 1 n2 1 u2 d2 p2 2547 12547 1 x 0 0 0 0 0 0";
// Starts like the row above but runs to 56 values, index 0 to 55. Index 28 is the entry's id, 29
// its customer id and 55 the status. The space before the closing quote of the first literal
// matters: without it two values would merge and shift all that follow.
const char kSatelliteRow[] =
    "n1 2547 12547 u1 d1 p1 1 1 1092616192 0 ~ ~ 127 1 n2 1 u2 d2 p2 2547 12547 1 x 0 0 0 0 0 "
    "0 0 ~ 0 ~ ~ ~ ~ 5 1 -1 -1 -1 ~ ~ 0 0 96 5 PTCP 0 0 -1 ~ 0 0 ~ 0";
// An entry of the satellite list: id and customer id, the rest empty.
std::string satelliteEntry(int id, int customerId) {
  // After the two ids comes one field per letter of the type string: s and t give an empty field,
  // the other letters a 0. The 23 letters make 25 fields in all.
  std::vector<std::string> f = {std::to_string(id), std::to_string(customerId)};
  for (char type : std::string("shstst"
                               "wwwwwttwwwwswwwsw"))
    f.push_back(type == 's' || type == 't' ? "" : "0");
  return joined(f, "\x1f");
}

// The base fixture supplies the manager, the connection and the scripted service; this one adds
// the text and role set-up shared by the lookups.
class ManagerLookupsTest : public vault_test::TolvernManagerTest {
 protected:
  // Callers keep the result in a local, because the manager is given only the raw pointer from
  // get().
  static platform::ScopedBstr text(const std::string& value) { return platform::ScopedBstr(value); }
  // Replaces the role answer, so a test can turn the same vault into another kind halfway:
  // roles(0, 1, 0, 1) is a passive base vault, roles(0, 0, 1, 0) a satellite.
  void roles(int active, int passive, int satellite, int base) {
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES,
                        {values({std::to_string(active), std::to_string(passive), std::to_string(satellite),
                                 std::to_string(base), "0"})});
  }
};

TEST_F(ManagerLookupsTest, TheCustomerCheckAsksNewerVaultsAndWalksOlderOnes) {
  struct Case {
    std::uint32_t major, minor, build;
    bool asks;
  };
  // The cut-off is per minor version, not one running order: 6.2 asks from build 2 and 6.3 from
  // build 1, so 6.3.0 still walks the list although 6.2.2 already asks.
  const Case cases[] = {{6, 2, 1, false}, {6, 2, 2, true}, {6, 3, 0, false}, {6, 3, 1, true}, {7, 0, 0, true}};
  // The leading 1 says the customer was found; the same thirteen customer fields follow, so here
  // each index is one higher.
  service->setAnswers(kCustomerByShortName,
                      {values({"1", "", "", "", "", "Acme", "", "", "", "", "ACME", "", "", "5"})});
  for (const Case& c : cases) {
    vaultVersion(c.major, c.minor, c.build);
    service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {values({customer("5", "Acme", "ACME"), "1"}), values({"", "1"})});
    // Calls pile up over the cases, so each case compares with the counts taken just before its
    // own call.
    const std::size_t asked = callsOf(kCustomerByShortName).size();
    const std::size_t walked = callsOf(DIVA::DIVA_CUSTOMERLIST).size();
    VARIANT_BOOL found = VARIANT_FALSE;
    auto name = text("ACME");
    ASSERT_EQ(S_OK, manager->customerExists(connection, name.get(), &found));
    EXPECT_EQ(VARIANT_TRUE, found);
    EXPECT_EQ(c.asks ? asked + 1 : asked, callsOf(kCustomerByShortName).size()) << c.minor << c.build;
    // A walk on these 6.x vaults costs a single list call even though the page answers 1; reading
    // on until an empty page belongs to the 5.4 vaults of the next test.
    EXPECT_EQ(c.asks ? walked : walked + 1, callsOf(DIVA::DIVA_CUSTOMERLIST).size()) << c.minor << c.build;
  }
  const auto lines = logLines();
  // Guards the index below, which would wrap around with fewer than two lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("Detected customer short name check request...R1", lines[lines.size() - 2]);
  EXPECT_EQ("Customer short name ACME was found R1.", lines.back());
}

// Walks customers, locations, accounts and users of a vault that isn't asked directly. Account and
// user names match in any case, while the customer short name has to match exactly.
TEST_F(ManagerLookupsTest, OlderVaultsAreWalkedIgnoringCaseAndEveryPageIsRead) {
  vaultVersion(5, 4, 0);  // lists in batches
  // A walk moves on through the scripted pages, so the tree is set again before each lookup. The
  // ids chain customer 5 to location 11, account 61 and user 71, and customer 4 comes first, on a
  // page of its own. An empty page closes each list.
  const auto tree = [&] {
    service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {values({customer("4", "Other", "OTH"), "1"}),
                                                  values({customer("5", "Acme", "ACME"), "1"}), values({"", "1"})});
    service->setAnswers(DIVA::DIVA_LOCATIONLIST,
                        {values({joined({"11", "5", "0", "HQ", "", "", "", "", "", "", "", "", "", ""}, "\x1f"), "1"}),
                         values({"", "1"})});
    service->setAnswers(
        DIVA::DIVA_CUSTOMERLOCATION_ACCOUNTLIST,
        {values({joined({"61", "11", "0", "", "Sales", "", "", "1", "", "", "", "", "0"}, "\x1f"), "1"}),
         values({"", "1"})});
    service->setAnswers(
        DIVA::DIVA_USERLIST,
        {values({joined({"71", "61", "Ann", "", "", "1", "", "999", "", ""}, "\x1f"), "1"}), values({"", "1"})});
  };
  tree();
  VARIANT_BOOL found = VARIANT_FALSE;
  auto account = text("SALES");
  auto user = text("ann");
  ASSERT_EQ(S_OK, manager->accountAndUserExists(connection, account.get(), user.get(), &found));
  EXPECT_EQ(VARIANT_TRUE, found);
  // The log repeats the caller's spelling, SALES/ann, not the stored Sales and Ann.
  EXPECT_EQ("Account and user name SALES/ann was found R1.", logLines().back());
  auto nobody = text("bob");
  tree();
  ASSERT_EQ(S_OK, manager->accountAndUserExists(connection, account.get(), nobody.get(), &found));
  // The flag was left true by the lookup before, so the call has to write false itself: a matching
  // account alone isn't enough without its user.
  EXPECT_EQ(VARIANT_FALSE, found);
  EXPECT_TRUE(callsOf(kAccountUserByName).empty());

  IDispatch* object = nullptr;
  tree();
  ASSERT_EQ(S_OK, manager->getAccountByName(connection, account.get(), &object));
  ULONG id = 0;
  static_cast<CAccount*>(object)->get_Id(&id);
  EXPECT_EQ(61u, id);
  object->Release();

  // A customer on the second page is found.
  auto acme = text("ACME");
  tree();
  ASSERT_EQ(S_OK, manager->getCustomerByShortName(connection, acme.get(), &object));
  static_cast<CCustomer*>(object)->get_Id(&id);
  EXPECT_EQ(5u, id);
  object->Release();
  // Only the case differs from the stored ACME, and that is enough for the customer lookup to
  // fail. For the account lookup further down the same text is simply a name that no account has.
  auto missing = text("acme");
  // The pointer still holds the released customer; clearing it lets the check below show that a
  // failed lookup hands over no object.
  object = nullptr;
  tree();
  EXPECT_EQ(static_cast<HRESULT>(0x8004005D), manager->getCustomerByShortName(connection, missing.get(), &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ("Failed to find the customer", description());
  tree();
  EXPECT_EQ(static_cast<HRESULT>(0x8004005B), manager->getAccountByName(connection, missing.get(), &object));
  EXPECT_EQ("Failed to get account with name 'acme'", description());
}

TEST_F(ManagerLookupsTest, CodeChecksFirstVaultAndGuidLookups) {
  vaultVersion(7, 0, 0);
  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CODE, {values({"0", "1"})});
  // Starts as true, so the check proves that the call writes false when the code isn't found.
  VARIANT_BOOL found = VARIANT_TRUE;
  ASSERT_EQ(S_OK, manager->billingCodeExists(connection, nullptr, &found));
  EXPECT_EQ(VARIANT_FALSE, found);
  EXPECT_EQ("", lastArgument(DIVA::DIVA_GET_BILLING_BY_CODE)[0]) << "a null code is the empty one";
  // The two spaces are right: the empty code stands between them.
  EXPECT_EQ("location code  was not found R1.", logLines().back());
  EXPECT_EQ(E_POINTER, manager->billingCodeExists(connection, nullptr, nullptr));

  // A list read with success but holding no vault gives 0x80040057, while a failing status, -1
  // below, gives 0x80040012. The two cases have to stay distinct.
  service->setAnswers(DIVA::DIVA_VAULTLIST, {values({"", "1"})});
  IDispatch* vault = nullptr;
  EXPECT_EQ(static_cast<HRESULT>(0x80040057), manager->getFirstVault(connection, &vault));
  EXPECT_EQ("Unexpected number of vaults in the list.", description());
  service->setAnswers(DIVA::DIVA_VAULTLIST, {values({"", "-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040012), manager->getFirstVault(connection, &vault));
  service->setAnswers(DIVA::DIVA_VAULTLIST,
                      {values({joined({"3", "{V}", "host", "", "", "", "0", "0"}, "\x1f"), "1"})});
  // Active and base: the vault record itself has no say in the role checked below, which comes
  // from this separate answer.
  roles(1, 0, 0, 1);
  ASSERT_EQ(S_OK, manager->getFirstVault(connection, &vault));
  RoleState state = Off;
  IVault2* asVault = nullptr;
  // The role is read through IVault2, which holds its own reference, so both pointers are
  // released.
  ASSERT_EQ(S_OK, vault->QueryInterface(IID_IVault2, reinterpret_cast<void**>(&asVault)));
  ASSERT_EQ(S_OK, asVault->get_BaseRoleState(&state));
  EXPECT_EQ(On, state);
  asVault->Release();
  vault->Release();

  auto guid = text("{T}");
  IDispatch* task = nullptr;
  // Index 19, the last value, is the row's status. Setting it to 0 turns the default row into a
  // task that wasn't found.
  service->setAnswers(DIVA::DIVA_GETTASKBYGUID,
                      {values(defaults("0 0 0 ~ ~ ~ ~ ~ ~ 0 43 0 ~ 0 0 0 0 ~ 0 1", {{19, "0"}}))});
  EXPECT_EQ(static_cast<HRESULT>(0x80040052), manager->getTaskByGuid(connection, guid.get(), &task));
  service->setAnswers(DIVA::DIVA_GETTASKBYGUID, {values({})});  // the row's default: status 1
  ASSERT_EQ(S_OK, manager->getTaskByGuid(connection, guid.get(), &task));
  task->Release();
  // A row of zeros and empty texts is taken as no computer at all, and the lookup fails instead of
  // returning an empty object.
  service->setAnswers(253, {values({"0", "", "0", "", "", "", "", "", "", "", "0", "", "0", "0"})});
  IDispatch* computer = nullptr;
  EXPECT_EQ(static_cast<HRESULT>(0x80040053), manager->getComputerByGuid(connection, guid.get(), &computer));
  EXPECT_EQ("Failed to find the computer", description());
}

TEST_F(ManagerLookupsTest, TheSatelliteConfigurationByRole) {
  vaultVersion(7, 0, 0);
  // Customer 8 has entry 3 and customer 9 entry 4. A base vault first looks up the entry by
  // customer here, then reads it by its id: asked for 9, it has to send 4 as the first argument.
  service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITES_VECTOR,
                      {values({joined({satelliteEntry(3, 8), satelliteEntry(4, 9)}, "\x1e"), "0"})});
  service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITE, {values(defaults(kSatelliteRow, {{28, "4"}, {29, "9"}}))});
  roles(0, 1, 0, 1);  // a passive base vault
  IDispatch* object = nullptr;
  ASSERT_EQ(S_OK, manager->getSatelliteConfiguration(connection, 9, &object));
  auto* config = static_cast<CReplicationSatelliteConfig*>(object);
  UINT id = 0;
  config->get_Id(&id);
  EXPECT_EQ(4u, id);
  EXPECT_EQ("4", lastArgument(DIVA::DIVA_REPL_GET_SATELLITE)[0]);
  ASSERT_EQ(S_OK, config->put_RetentionDays(3)) << "read on a base vault";
  // The setter's success doesn't mean the change can be stored: update still fails on this passive
  // base vault.
  EXPECT_EQ(static_cast<HRESULT>(0x80040060), config->update(connection));
  object->Release();

  // No entry for the customer: an empty object.
  ASSERT_EQ(S_OK, manager->getSatelliteConfiguration(connection, 77, &object));
  static_cast<CReplicationSatelliteConfig*>(object)->get_Id(&id);
  EXPECT_EQ(0u, id);
  object->Release();

  // A satellite reads its own entry.
  roles(0, 0, 1, 0);
  // The customer id plays no part on a satellite: 77 has no entry, yet the read succeeds and asks
  // for id 0.
  ASSERT_EQ(S_OK, manager->getSatelliteConfiguration(connection, 77, &object));
  EXPECT_EQ("0", lastArgument(DIVA::DIVA_REPL_GET_SATELLITE)[0]);
  // What was read on a satellite refuses the change already in the setter, unlike the object read
  // on the base vault above.
  EXPECT_EQ(static_cast<HRESULT>(0x80040046), static_cast<CReplicationSatelliteConfig*>(object)->put_RetentionDays(3));
  object->Release();
  // An entry that cannot be read is not handed over as empty.
  service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITE, {values(defaults(kSatelliteRow, {{55, "-1"}}))});
  object = nullptr;
  EXPECT_EQ(static_cast<HRESULT>(0x80040001), manager->getSatelliteConfiguration(connection, 77, &object));
  EXPECT_EQ(nullptr, object);

  // A vault that is only active has neither role, so the call is refused with an error of its own.
  roles(1, 0, 0, 0);
  EXPECT_EQ(static_cast<HRESULT>(0x80040049), manager->getSatelliteConfiguration(connection, 77, &object));
  EXPECT_EQ("Provided vault is neither BAV nor Satellite", description());
  EXPECT_TRUE(logLines().empty()) << "lookups write no lines";
}

TEST_F(ManagerLookupsTest, MaintenanceAndReplicationServices) {
  vaultVersion(6, 1, 0);
  struct Case {
    VARIANT_BOOL asked;
    const char* setResult;
    std::vector<std::string> readBack;  // empty: the read fails
    HRESULT result;
    const char* text;
  };
  // When the set fails with -3, the switch is read back to choose the error. If it now holds what
  // was asked, the setting was saved and only the pending jobs remain, 0x80040069; if not, the
  // save failed, 0x80040068. The last row's read fails too, with status -1, which leaves the
  // general text.
  const Case cases[] = {
      {VARIANT_TRUE, "0", {"1", "0"}, S_OK, ""},
      {VARIANT_TRUE,
       "-3",
       {"1", "0"},
       static_cast<HRESULT>(0x80040069),
       "Maintenance settings saved. Failed to cancel the pending maintenance jobs., error=-3"},
      {VARIANT_TRUE,
       "-3",
       {"0", "0"},
       static_cast<HRESULT>(0x80040068),
       "Failed to save maintenance settings., error=-3"},
      {VARIANT_FALSE,
       "-3",
       {"0", "-1"},
       static_cast<HRESULT>(0x80040068),
       "Failed to set Maintenance status, error=-3"},
  };
  for (const Case& c : cases) {
    service->setAnswers(kSetMaintenance, {values({c.setResult})});
    service->setAnswers(kGetMaintenance, {values(c.readBack)});
    EXPECT_EQ(c.result, manager->setMaintenanceStatus(connection, c.asked)) << c.text;
    if (FAILED(c.result)) {
      EXPECT_EQ(c.text, description());
    }
    // The switch travels as 1 or 0, not as the numeric value of VARIANT_TRUE, which is -1.
    EXPECT_EQ(c.asked ? "1" : "0", lastArgument(kSetMaintenance)[0]);
  }
  service->setAnswers(kGetMaintenance, {values({"1", "-4"})});
  VARIANT_BOOL on = VARIANT_FALSE;
  EXPECT_EQ(static_cast<HRESULT>(0x80040067), manager->getMaintenanceStatus(connection, &on));
  EXPECT_EQ("Failed to get Maintenance status, error=-4", description());

  // Replication: a 6.x vault keeps one switch for both kinds.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_STATUS, {values({"0"})});  // active
  service->setAnswers(DIVA::DIVA_SET_REPLICATION_CONFIG, {values({"1"})});
  ASSERT_EQ(S_OK, manager->setReplServiceStatus(connection, Replication_Active, VARIANT_FALSE));
  // The stored switch is inverted: turning the service off sends 1.
  EXPECT_EQ("1", lastArgument(DIVA::DIVA_SET_REPLICATION_CONFIG)[21]);
  EXPECT_EQ(static_cast<HRESULT>(0x80040064),
            manager->getReplServiceStatus(connection, Replication_Satellite_Vault, &on));
  // 7.x: the N:1 switch for a base vault; a base-only vault has no satellite type.
  vaultVersion(7, 0, 0);
  roles(0, 0, 0, 1);
  ASSERT_EQ(S_OK, manager->setReplServiceStatus(connection, Replication_Base_Vault, VARIANT_FALSE));
  const auto sent = lastArgument(DIVA::DIVA_SET_REPLICATION_CONFIG);
  // Index 26 is the N:1 switch, sent as 1 for off. Index 21 is 1 because the configuration read
  // beforehand says so, and 27 stays 0: the call sends the whole configuration back with one value
  // changed.
  EXPECT_EQ((std::vector<std::string>{"1", "1", "0"}), (std::vector<std::string>{sent[21], sent[26], sent[27]}))
      << "only the N:1 switch is set; the single one stays as read";
  EXPECT_EQ(static_cast<HRESULT>(0x80040064),
            manager->getReplServiceStatus(connection, Replication_Satellite_Vault, &on));
  // The inversion holds for reading as well: 1 at index 26 comes back as VARIANT_FALSE.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_CONFIG, {values(defaults(kConfigRow, {{26, "1"}}))});
  ASSERT_EQ(S_OK, manager->getReplServiceStatus(connection, Replication_Base_Vault, &on));
  EXPECT_EQ(VARIANT_FALSE, on);
  // Index 28 is the status of the read, so -2 there fails the query with 0x80040065.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_CONFIG, {values(defaults(kConfigRow, {{28, "-2"}}))});
  EXPECT_EQ(static_cast<HRESULT>(0x80040065), manager->getReplServiceStatus(connection, Replication_Base_Vault, &on));
  // Brings back the default row. Setting reads the configuration first, so the failing row above
  // would otherwise get in the way before the set's own -1 could give 0x80040066.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_CONFIG, {values({})});
  service->setAnswers(DIVA::DIVA_SET_REPLICATION_CONFIG, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040066),
            manager->setReplServiceStatus(connection, Replication_Base_Vault, VARIANT_TRUE));

  // stopProcess takes a process object only.
  EXPECT_EQ(static_cast<HRESULT>(0x80040002), manager->stopProcess(connection, connection));
  EXPECT_EQ(E_POINTER, manager->stopProcess(connection, nullptr));
}

}  // namespace
