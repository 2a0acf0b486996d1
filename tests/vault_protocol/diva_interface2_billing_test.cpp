// Billing codes through DIVAInterface2, against the stand-in management
// service in its own process.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVABillingItem;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

// The list is taken by value so it can be moved into the answer, whose other members stay empty or
// false.
Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }

const std::string kExactly5 = "The Location (Billing) code does not contain exactly 5 characters";
const std::string kFrom5To20 = "The Location (Billing) code does not contain between 5 and 20 characters";
const std::string kCharacters = "The Location (Billing) code contains non-alphanumeric characters";

using DIVAInterface2BillingTest = vault_test::ManagementApiTest;

// Up to 7.0.0 a code must have exactly 5 characters, from 7.0.1 on 5 to 20; the character rule
// holds for both. Each row is run through the two checks and then through create and update, which
// must agree with them.
TEST_F(DIVAInterface2BillingTest, CodeRulesFollowTheProgramVersion) {
  struct Case {
    std::uint16_t major, minor, build;
    std::string code;
    std::string reason;  // empty: valid
  };
  // One character over the upper limit. Its substr(1) is 20 characters long, the longest code
  // still accepted.
  const std::string letters21(21, 'A');
  // Length is counted in bytes, so "AB\xE9" "12" passes the rule of 5 and fails only on its
  // characters. The literal is split because the digits after \xE9 would otherwise be read as part
  // of the escape.
  const Case cases[] = {
      {7, 0, 0, "AB123", ""},
      {7, 0, 0, "AB1234", kExactly5},
      {7, 0, 1, "AB1234", ""},
      {7, 0, 1, letters21, kFrom5To20},
      {7, 0, 1, letters21.substr(1), ""},
      {7, 0, 1, "AB12", kFrom5To20},
      {6, 9, 9, "", kExactly5},
      {8, 0, 0, "", kFrom5To20},
      {7, 1, 0, "ab-1234", kCharacters},
      {6, 9, 9, "AB-12", kCharacters},
      {6, 9, 9, "AB\xE9" "12", kCharacters},
      {6, 9, 9, "AB\xE9" "1", kExactly5},  // both rules fail: the length is reported
      {8, 0, 0, "A B12", kCharacters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build) + " '" +
                 c.code + "'");
    auto vault = connect(5724, c.major, c.minor, c.build);
    // A valid code must leave the message as it was, so it starts with a text no rule produces.
    std::string message = "untouched";
    EXPECT_EQ(c.reason.empty(), vault->isBillingCodeValid(c.code, message));
    EXPECT_EQ(c.reason.empty() ? "untouched" : c.reason, message);
    // The length check alone ignores the characters: at 7.1.0 "ab-1234" passes here with its 7
    // characters, though isBillingCodeValid refuses it for the hyphen.
    EXPECT_EQ(c.reason != kExactly5 && c.reason != kFrom5To20, vault->isBillingCodeLengthValid(c.code));

    // A refused code is answered -2 here, with nothing sent.
    const std::size_t created = callsOf(DIVA::DIVA_CREATE_BILLING_CODE).size();
    // Both counts are taken before the calls and compared as differences, so calls recorded for
    // earlier rows do not matter.
    const std::size_t updated = callsOf(DIVA::DIVA_UPDATE_BILLING_CODE).size();
    unsigned billingId = 55;
    // The reply is the new id, then the status. It is set for refused codes too, so an id of 9
    // after a refusal would show that the call went out.
    service->setAnswers(DIVA::DIVA_CREATE_BILLING_CODE, {values({"9", "1"})});
    EXPECT_EQ(c.reason.empty() ? 1 : -2, vault->CreateBillingCode(c.code, 3, &billingId));
    // A refusal on the client's side leaves the caller's id at 55.
    EXPECT_EQ(c.reason.empty() ? 9u : 55u, billingId);
    EXPECT_EQ(c.reason.empty() ? 1 : -2, vault->UpdateBillingCode(4, c.code));
    EXPECT_EQ(created + (c.reason.empty() ? 1 : 0), callsOf(DIVA::DIVA_CREATE_BILLING_CODE).size());
    EXPECT_EQ(updated + (c.reason.empty() ? 1 : 0), callsOf(DIVA::DIVA_UPDATE_BILLING_CODE).size());
  }
}

// Values and status are kept apart here: the last value of each reply set in this test is the
// method's return value, and the ones before it go to the out parameters even when the status is
// negative.
TEST_F(DIVAInterface2BillingTest, ArgumentOrdersAndReturnedValues) {
  auto vault = connect();
  unsigned billingId = 5;
  service->setAnswers(DIVA::DIVA_CREATE_BILLING_CODE, {values({"0", "-4"})});
  EXPECT_EQ(-4, vault->CreateBillingCode("AB123", 12, &billingId));
  EXPECT_EQ(0u, billingId);  // what the vault sent, on a refusal too
  EXPECT_EQ((std::vector<std::string>{"AB123", "12"}), lastArgument(DIVA::DIVA_CREATE_BILLING_CODE));

  // An update sends the id before the code, while a create sends the code first.
  EXPECT_EQ(1, vault->UpdateBillingCode(13, "CD456"));
  EXPECT_EQ((std::vector<std::string>{"13", "CD456"}), lastArgument(DIVA::DIVA_UPDATE_BILLING_CODE));
  EXPECT_EQ(1, vault->DeleteBillingCode(14));
  EXPECT_EQ(std::vector<std::string>{"14"}, lastArgument(DIVA::DIVA_DELETE_BILLING_CODE));

  service->setAnswers(DIVA::DIVA_GET_BILLING_CODE, {values({"21", "EF789", "-1"})});
  unsigned customerId = 0;
  std::string code;
  // The status -1 does not stop the customer id and the code from being handed over.
  EXPECT_EQ(-1, vault->GetBillingCode(15, &customerId, &code));
  EXPECT_EQ(21u, customerId);
  EXPECT_EQ("EF789", code);
  EXPECT_EQ(std::vector<std::string>{"15"}, lastArgument(DIVA::DIVA_GET_BILLING_CODE));

  // Looked up unchecked: the vault's answer for an unknown code.
  billingId = 8;
  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CODE, {values({"0", "-1"})});
  // The hyphen would fail isBillingCodeValid, yet the text is sent as it stands. The id changes
  // from 8 to the 0 in the reply.
  EXPECT_EQ(-1, vault->GetBillingByCode("no-such", &billingId));
  EXPECT_EQ(0u, billingId);
  EXPECT_EQ(std::vector<std::string>{"no-such"}, lastArgument(DIVA::DIVA_GET_BILLING_BY_CODE));
}

TEST_F(DIVAInterface2BillingTest, ListsCarryTheStatusBeforeTheRecords) {
  auto vault = connect(5724, 5, 5, 0);
  // The old entry must be gone after the first fetch, since a list is replaced and not added to.
  std::list<DIVABillingItem> items{{1, 1, "stale"}};
  // Procedure 75 always goes to the vault; 79 and 76 take the shortcut.
  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CUSTOMER, {values({"2", "3", "31\x1f" "7\x1f" "AB123\x1e" "32\x1f" "7\x1f" "CD456"})});
  // The reply reads count 2, status 3, then the records, so the return value is 3 while the list
  // gets 2 entries. Within a record \x1f parts the fields, and \x1e parts the records.
  EXPECT_EQ(3, vault->GetBillingByCustomer(0, 7, &items));
  EXPECT_EQ((std::vector<std::string>{"0", "7"}), lastArgument(DIVA::DIVA_GET_BILLING_BY_CUSTOMER));
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(32u, items.back().billingId);
  EXPECT_EQ(7u, items.back().customerId);
  EXPECT_EQ("CD456", items.back().code);

  // With 0 as first argument this version gets its answer without a call: status 0 and an emptied
  // list.
  EXPECT_EQ(0, vault->GetUnassociatedBillingCodes(0, &items));
  EXPECT_TRUE(items.empty());
  std::list<DIVA::DIVACustomerLocation> locations(1);
  EXPECT_EQ(0, vault->GetBillingLocations(0, 31, &locations));
  EXPECT_TRUE(locations.empty());
  EXPECT_TRUE(callsOf(DIVA::DIVA_GET_UNASSOCIATED_CODES).empty());
  EXPECT_TRUE(callsOf(DIVA::DIVA_GET_BILLING_LOCATIONS).empty());

  service->setAnswers(DIVA::DIVA_GET_BILLING_LOCATIONS,
                      {values({"1", "1", "40\x1f" "7\x1f" "31\x1f" "site\x1fphone\x1fmail"})});
  // With 1 as first argument the same method does send, and the reply's record fills the list.
  EXPECT_EQ(1, vault->GetBillingLocations(1, 31, &locations));
  EXPECT_EQ((std::vector<std::string>{"1", "31"}), lastArgument(DIVA::DIVA_GET_BILLING_LOCATIONS));
  ASSERT_EQ(1u, locations.size());
  EXPECT_EQ(40u, locations.front().id);
  EXPECT_EQ(31u, locations.front().billingId);
  EXPECT_EQ("site", locations.front().name);
  EXPECT_EQ("mail", locations.front().email);

  // A count the bytes cannot hold fails before anything is made; one just
  // beyond the records sent keeps what was read.
  service->setAnswers(DIVA::DIVA_GET_UNASSOCIATED_CODES, {values({"1000000", "1", "33\x1f" "0\x1f" "GH012"})});
  // One million records are announced, but the bytes of only one follow.
  EXPECT_THROW(vault->GetUnassociatedBillingCodes(1, &items), std::exception);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(std::vector<std::string>{"1"}, lastArgument(DIVA::DIVA_GET_UNASSOCIATED_CODES));
  service->setAnswers(DIVA::DIVA_GET_UNASSOCIATED_CODES, {values({"2", "-1", "33\x1f" "0\x1f" "GH012"})});
  // Two records are announced and one is there: GH012 is added, then reading the second one
  // throws. A caller that catches this is left with a partly filled list.
  EXPECT_THROW(vault->GetUnassociatedBillingCodes(1, &items), std::exception);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("GH012", items.front().code);
}

}  // namespace
