// Vaults and the calls on objects of any kind through DIVAInterface2,
// against the stand-in management service in its own process.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVAVault;
using DIVA::ObjectStateMap;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;
using DIVAInterface2VaultsTest = vault_test::ManagementApiTest;

// Sets only the answer's list of values and leaves its other members empty or false.
Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }
// Prints the number as a signed 32-bit one, so 4294967295 comes out as "-1".
std::string n(std::uint32_t x) { return std::to_string(static_cast<std::int32_t>(x)); }

DIVAVault vault(const std::string& p, std::uint32_t base) {
  // Each text carries the prefix and its own ending, such as "vguid" and "vhost", so exchanged
  // fields or vaults show up in a comparison. The date and time are the same for every vault.
  return DIVAVault{base, p + "guid", p + "host", p + "domain", p + "address", 20261213, 235959, p + "desc"};
}

// The test's own writers, in wire order at protocol v.
std::vector<std::string> vaultWire(const DIVAVault& x, std::uint32_t v) {
  // Wire order is not the order of the initialisers above: the description follows the guid, and
  // the domain precedes the host name. vault("v", 10) gives 10, vguid, vdesc, vdomain, vhost,
  // vaddress.
  std::vector<std::string> out = {n(x.id), x.guid, x.description, x.domain, x.hostName, x.networkAddress};
  if (v >= 5711) out.insert(out.end(), {n(x.creationDate), n(x.creationTime)});
  return out;
}
std::string joined(const std::vector<std::string>& fields, char separator) {
  std::string out;
  // The separator depends on the index, not on the text so far, so an empty first field still
  // keeps its place. An empty list gives an empty text.
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, separator) : "") + fields[i];
  return out;
}
// Written at 5711, so the date and time take part in the comparison whatever version the client
// speaks.
std::vector<std::string> allOf(const DIVAVault& x) { return vaultWire(x, 5711); }
// Map entries as the stand-in reads and writes them.
std::string mapWire(const std::vector<std::vector<std::uint32_t>>& entries, std::uint32_t v) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += '\x1e';
    out += n(entry[0]) + '\x1f' + n(entry[1]) + '\x1f' + n(entry[2]);
    // Entries in the tests have four numbers: type, id and two states. Below 5703 the last is left
    // out here, so one table serves both versions.
    if (v >= 5703) out += '\x1f' + n(entry[3]);
  }
  return out;
}

TEST_F(DIVAInterface2VaultsTest, VaultRecordAtEachGateBothWays) {
  const DIVAVault x = vault("v", 10), y = vault("w", 11);
  for (std::uint32_t v : {5710u, 5711u}) {
    SCOPED_TRACE(v);
    auto client = connect(v);
    // ChangeVault takes a pointer to a non-const record, so it gets a copy and the expected text
    // is made from the untouched x.
    DIVAVault sent = x;
    EXPECT_EQ(1, client->ChangeVault(&sent, 2));
    std::vector<std::string> expected = vaultWire(x, v);
    expected.push_back("2");
    EXPECT_EQ(expected, lastArgument(DIVA::DIVA_CHANGEVAULT));

    service->setAnswers(DIVA::DIVA_VAULTLIST,
                        {values({joined(vaultWire(x, v), '\x1f') + '\x1e' + joined(vaultWire(y, v), '\x1f'), "-2"})});
    std::list<DIVAVault> vaults{vault("old", 1)};
    // The result is -2 and the list is still replaced: the old vault is gone and the two answered
    // ones are there.
    EXPECT_EQ(-2, client->VaultList(1, &vaults));
    EXPECT_EQ(std::vector<std::string>{"1"}, lastArgument(DIVA::DIVA_VAULTLIST));
    ASSERT_EQ(2u, vaults.size());
    DIVAVault expectedY = y;
    // At 5710 the answer has no date or time, and both must read as 0.
    if (v < 5711) expectedY.creationDate = expectedY.creationTime = 0;
    EXPECT_EQ(allOf(expectedY), allOf(vaults.back()));
  }
  // The next batch on a 5.5 vault: answered here.
  auto client = connect(5724, 5, 5, 0);
  std::list<DIVAVault> vaults{vault("old", 1)};
  const std::size_t before = callsOf(DIVA::DIVA_VAULTLIST).size();
  EXPECT_EQ(0, client->VaultList(0, &vaults));
  EXPECT_TRUE(vaults.empty());
  EXPECT_EQ(before, callsOf(DIVA::DIVA_VAULTLIST).size());
}

TEST_F(DIVAInterface2VaultsTest, EnableDeleteAndOneObjectsStateAt5702And5703) {
  for (std::uint32_t v : {5702u, 5703u}) {
    SCOPED_TRACE(v);
    auto client = connect(v);
    // The last argument reaches the wire as 2, and only from 5703. At 5702 the call succeeds
    // without it.
    EXPECT_EQ(1, client->EnableObject(COPY_TASK, 42, 0, 1, DIVA_SET_OPERATING_MODE_KEEP_REDIRECTED));
    std::vector<std::string> expected = {"5", "42", "0", "1"};
    if (v >= 5703) expected.push_back("2");
    EXPECT_EQ(expected, lastArgument(DIVA::DIVA_ENABLE_OBJECT));

    // Both states are replaced, the second with 0 from an old vault; also
    // with a refusal.
    service->setAnswers(DIVA::DIVA_GET_OBJECT_STATE, {values(v >= 5703 ? std::vector<std::string>{"4", "2", "-1"}
                                                                       : std::vector<std::string>{"4", "-1"})});
    // The 9s appear in no answer, so a state that was left alone would be noticed.
    ObjectDisabilityState state{9, 9};
    EXPECT_EQ(-1, client->GetObjectState(COPY_ACCOUNT, 7, 1, state));
    EXPECT_EQ((std::vector<std::string>{"6", "7", "1"}), lastArgument(DIVA::DIVA_GET_OBJECT_STATE));
    EXPECT_EQ(4, state.enabledState);
    EXPECT_EQ(v >= 5703 ? 2 : 0, state.operatingModeState);

    EXPECT_EQ(1, client->DeleteObject(COPY_BILLING_CODE, 8));
    // The first 8 is the object type and the second the id.
    EXPECT_EQ((std::vector<std::string>{"8", "8"}), lastArgument(DIVA::DIVA_DELETE_OBJECT));
  }
}

TEST_F(DIVAInterface2VaultsTest, ObjectStateMapBothWaysAt5702And5703) {
  for (std::uint32_t v : {5702u, 5703u}) {
    SCOPED_TRACE(v);
    auto client = connect(v);
    service->setAnswers(DIVA::DIVA_GET_OBJECT_STATES, {values({})});
    ObjectStateMap states;
    // An answer without values gives an empty map and the result 1.
    EXPECT_EQ(1, client->GetObjectStates(states));
    EXPECT_EQ(std::vector<std::string>{""}, lastArgument(DIVA::DIVA_GET_OBJECT_STATES));  // the count 0

    // Sent in map order, by type and then by id.
    states = {{{COPY_TASK, 3}, {1, 2}}, {{COPY_CUSTOMER, 9}, {2, 1}}, {{COPY_TASK, 1}, {4, 4}}};
    // The vault's map: the task twice (the first is kept), an unknown type.
    service->setAnswers(DIVA::DIVA_GET_OBJECT_STATES,
                        {values({mapWire({{5, 1, 2, 1}, {5, 1, 4, 4}, {99, 6, 0, 0}}, v), "-3"})});
    EXPECT_EQ(-3, client->GetObjectStates(states));
    // At 5703 the customer, type 2, leads, followed by tasks 1 and 3, although the map was written
    // with task 3 first.
    EXPECT_EQ(std::vector<std::string>{mapWire({{2, 9, 2, 1}, {5, 1, 4, 4}, {5, 3, 1, 2}}, v)},
              lastArgument(DIVA::DIVA_GET_OBJECT_STATES));
    // Task 1 keeps 2, 1 from its first entry, not 4, 4 from the second. Its second state is 0 at
    // 5702, where it is not sent. Type 99 stays as a key, and the entries sent with the call are
    // gone.
    const ObjectStateMap expected = {{{COPY_TASK, 1}, {2, v >= 5703 ? 1 : 0}},
                                     {{static_cast<CopyObjectType>(99), 6}, {0, 0}}};
    EXPECT_TRUE(expected == states);
  }
}

}  // namespace
