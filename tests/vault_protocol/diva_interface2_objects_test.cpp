// Customers and locations through DIVAInterface2, against the stand-in
// management service in its own process.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_messages.h"
#include "tests/support/management_api_test.h"
#include "tests/support/management_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVACustomer;
using DIVA::DIVACustomerLocation;
using DIVA::DivaClientEnum;
using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

// An answer with the given values in wire order and nothing else set. Where the status stands
// among them depends on the procedure.
Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }

// The separator goes between fields only, so two fields give one separator and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, separator) : "") + fields[i];
  return out;
}

// Every field set apart: "<prefix><field>", ids from `base`.
DIVACustomer customer(const std::string& p, std::uint32_t base) {
  // Each text is different, so a swapped pair of fields shows up in a comparison: customer("a",
  // 10) has id 10, name "aname" and short name "ashort".
  return DIVACustomer{base,        p + "name",  p + "short",   p + "phone", p + "mail",    p + "address", p + "city",
                      p + "postal", p + "state", p + "country", p + "url",   p + "contact", p + "notes"};
}
// The three ids are consecutive, so location("l", 30) has id 30, customer 31 and billing 32, and
// none can stand in for another.
DIVACustomerLocation location(const std::string& p, std::uint32_t base) {
  return DIVACustomerLocation{base,        base + 1,  base + 2,     p + "name", p + "phone",
                              p + "mail",  p + "address", p + "city", p + "postal", p + "state",
                              p + "country", p + "url", p + "contact", p + "notes"};
}

// Wire orders, typed from the protocol's description.
std::vector<std::string> wire(const DIVACustomer& c) {
  // The id is the first member but the last value on the wire. The test with the short reply
  // relies on this.
  return {c.address, c.city, c.contactPerson, c.country,   c.name, c.email,          c.notes,
          c.phone,   c.postalCode, c.shortName, c.state, c.url,  std::to_string(c.id)};
}
std::vector<std::string> wire(const DIVACustomerLocation& l) {
  // A location travels with its three ids first, unlike a customer.
  return {std::to_string(l.id), std::to_string(l.customerId), std::to_string(l.billingId), l.name, l.phone,
          l.email, l.address, l.city, l.postalCode, l.state, l.country, l.url, l.contactPerson, l.notes};
}
// Takes the first list by value and returns the extended copy, so the caller's list is not
// changed.
template <class R>
std::vector<std::string> concat(std::vector<std::string> a, const R& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares through wire(), which covers all thirteen fields, so a mismatch prints both records in
// full.
void expectSame(const DIVACustomer& a, const DIVACustomer& b) { EXPECT_EQ(wire(a), wire(b)); }
void expectSame(const DIVACustomerLocation& a, const DIVACustomerLocation& b) { EXPECT_EQ(wire(a), wire(b)); }

using DIVAInterface2ObjectsTest = vault_test::ManagementApiTest;

// A first argument of 0 asks for the next batch. From 5.5.0 on the client returns 0 and an empty
// list without a call, while older vaults are asked. The rows 5.4.9 and 5.5.0 mark the border.
TEST_F(DIVAInterface2ObjectsTest, NextBatchIsAnsweredLocallyFromProgramVersion55) {
  struct Case {
    std::uint16_t major, minor, build;
    bool sent;
  };
  for (const Case c : {Case{5, 4, 9, true}, Case{5, 5, 0, false}, Case{5, 5, 99, false}, Case{6, 0, 0, false},
                       Case{5, 1, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build));
    // Replaced for each case so that the call counts below start from zero. The password has to be
    // set again, since the new service does not have it.
    service = std::make_unique<ManagementService>();
    service->setPassword("secret");
    auto vault = connect(5724, c.major, c.minor, c.build);
    // An empty list with status 7, and 8 for the locations. These numbers can come only from the
    // service, so a returned 0 shows the local answer.
    service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {values({"", "7"})});
    service->setAnswers(DIVA::DIVA_LOCATIONLIST, {values({"", "8"})});
    // The old entries show that the list is emptied on both paths, even when no call is made.
    std::list<DIVACustomer> customers{customer("old", 1)};
    std::list<DIVACustomerLocation> locations{location("old", 1)};
    EXPECT_EQ(c.sent ? 7 : 0, vault->CustomerList(0, &customers));
    EXPECT_EQ(c.sent ? 8 : 0, vault->CustomerLocationList(0, 12, &locations));
    EXPECT_TRUE(customers.empty());
    EXPECT_TRUE(locations.empty());
    EXPECT_EQ(c.sent ? 1u : 0u, callsOf(DIVA::DIVA_CUSTOMERLIST).size());
    ASSERT_EQ(c.sent ? 1u : 0u, callsOf(DIVA::DIVA_LOCATIONLIST).size());
    if (c.sent) {
      EXPECT_EQ((std::vector<std::string>{"0", "12"}), lastArgument(DIVA::DIVA_LOCATIONLIST));
    }
    // A first batch is always asked for.
    EXPECT_EQ(7, vault->CustomerList(1, &customers));
    EXPECT_EQ(std::vector<std::string>{"1"}, lastArgument(DIVA::DIVA_CUSTOMERLIST));
  }
}

TEST_F(DIVAInterface2ObjectsTest, ListsReplaceTheCallersEntriesWithTheBatch) {
  auto vault = connect();
  const DIVACustomer a = customer("a", 10), b = customer("b", 20);
  // Records are separated by 0x1e and fields by 0x1f, and the status comes last. It is -3 here,
  // and the batch is stored all the same.
  service->setAnswers(DIVA::DIVA_CUSTOMERLIST,
                      {values({joined(wire(a), '\x1f') + "\x1e" + joined(wire(b), '\x1f'), "-3"})});
  std::list<DIVACustomer> customers{customer("old", 1)};
  EXPECT_EQ(-3, vault->CustomerList(1, &customers));
  ASSERT_EQ(2u, customers.size());
  expectSame(a, customers.front());
  expectSame(b, customers.back());

  const DIVACustomerLocation l = location("l", 30);
  service->setAnswers(DIVA::DIVA_LOCATIONLIST, {values({joined(wire(l), '\x1f'), "1"})});
  std::list<DIVACustomerLocation> locations{location("old", 1), location("old", 2)};
  EXPECT_EQ(1, vault->CustomerLocationList(1, 77, &locations));
  ASSERT_EQ(1u, locations.size());
  expectSame(l, locations.front());
  EXPECT_EQ((std::vector<std::string>{"1", "77"}), lastArgument(DIVA::DIVA_LOCATIONLIST));
}

TEST_F(DIVAInterface2ObjectsTest, AShortListReplyKeepsTheEntriesDecodedSoFar) {
  auto vault = connect();
  const DIVACustomer a = customer("a", 10);
  // Count 2, one whole record, then the reply ends.
  std::string body("\0\0\0\x02", 4);
  // The twelve texts without the id, which is the last value on the wire and is added below as the
  // word 10.
  std::vector<std::string> texts = wire(a);
  texts.pop_back();
  // Writes each text as a length word and its bytes: "aname" becomes 00 00 00 05 and five
  // characters. Only the lowest byte of the length is filled in, which is enough for texts under
  // 256 characters.
  for (const auto& text : texts) body += std::string("\0\0\0", 3) + static_cast<char>(text.size()) + text;
  body += std::string("\0\0\0\x0a", 4);
  service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {ManagementService::raw(body)});
  std::list<DIVACustomer> customers{customer("old", 1)};
  // The second record is missing, so decoding throws, but by then the old entry is gone and the
  // first record is in the list. A caller that catches this must not take the list as unchanged.
  EXPECT_THROW(vault->CustomerList(1, &customers), std::exception);
  ASSERT_EQ(1u, customers.size());
  expectSame(a, customers.front());
}

TEST_F(DIVAInterface2ObjectsTest, ChangeSendsTheActionBeforeACustomerAndAfterALocation) {
  auto vault = connect();
  DIVACustomer c = customer("c", 5);
  service->setAnswers(DIVA::DIVA_CHANGECUSTOMER, {values({"-9"})});
  EXPECT_EQ(-9, vault->ChangeCustomer(&c, 2));
  // Compared with a freshly built customer, because the vault object was given a pointer to c and
  // could have changed it.
  EXPECT_EQ(concat({"2"}, wire(customer("c", 5))), lastArgument(DIVA::DIVA_CHANGECUSTOMER));

  // Vaults from 5000 on answer with the id before the status; 4999 answers with the status alone.
  for (std::uint32_t v : {4999u, 5000u}) {
    SCOPED_TRACE(v);
    vault = connect(v);
    DIVACustomerLocation l = location("l", 40);
    service->setAnswers(DIVA::DIVA_CHANGELOCATION, {values(v >= 5000 ? std::vector<std::string>{"321", "-1"}
                                                                     : std::vector<std::string>{"-1"})});
    EXPECT_EQ(-1, vault->ChangeCustomerLocation(&l, 1));
    // The action comes last, after the fourteen location fields, while a customer's comes first.
    EXPECT_EQ(concat(wire(location("l", 40)), std::vector<std::string>{"1"}), lastArgument(DIVA::DIVA_CHANGELOCATION));
    // Written back whatever the status; 0 from a vault that sends no id.
    EXPECT_EQ(v >= 5000 ? 321u : 0u, l.id);
    // Only the id is taken from the reply, so the other fields keep what the caller sent.
    EXPECT_EQ("lname", l.name);
  }
}

TEST_F(DIVAInterface2ObjectsTest, CreateCustomerAndLocationSendsTheModeFrom5500AndKeepsIdsOnSuccessOnly) {
  struct Case {
    std::uint32_t protocol;
    std::string status;
    bool stored;
  };
  // The ids are stored for the statuses 1 and 2 and left alone for 0 and -4, so a positive status
  // counts as success.
  for (const Case& c : {Case{5499, "1", true}, Case{5500, "1", true}, Case{5500, "0", false},
                       Case{5500, "-4", false}, Case{5500, "2", true}}) {
    SCOPED_TRACE(std::to_string(c.protocol) + " status " + c.status);
    auto vault = connect(c.protocol);
    DIVACustomer cu = customer("c", 0);
    DIVACustomerLocation lo = location("l", 3);
    // A returned id of 0 is stored as well.
    service->setAnswers(DIVA::DIVA_CREATE_CUSTOMER_AND_LOCATION, {values({"55", "0", c.status})});
    EXPECT_EQ(std::stol(c.status), vault->CreateCustomerAndLocation(&cu, &lo, DIVA::CreateLocationOnly));
    auto expected = concat(wire(customer("c", 0)), wire(location("l", 3)));
    // The mode, CreateLocationOnly with the value 2, follows the 13 customer and 14 location
    // fields as the 28th value. Below 5500 it is not sent.
    if (c.protocol >= 5500) expected.push_back("2");
    EXPECT_EQ(expected, lastArgument(DIVA::DIVA_CREATE_CUSTOMER_AND_LOCATION));
    EXPECT_EQ(c.stored ? 55u : 0u, cu.id);
    // On failure both records keep the ids they came with, 0 and 3, so the caller can tell that
    // nothing was assigned.
    EXPECT_EQ(c.stored ? 0u : 3u, lo.id);
  }
}

TEST_F(DIVAInterface2ObjectsTest, FetchesConvertTheRecordWhateverTheStatus) {
  auto vault = connect();
  const DIVACustomer c = customer("c", 61);
  // Here the status comes first and the record after it, the opposite of the list replies.
  service->setAnswers(DIVA::DIVA_GET_CUSTOMER_BY_ID, {values(concat({"-2"}, wire(c)))});
  DataObjects::CustomerDataObject customerObject;
  customerObject.replicated = 4;
  // The object is filled in although the status is -2, so the caller has to check the status
  // before using the fields.
  EXPECT_EQ(-2, vault->GetCustomerById(61, customerObject));
  EXPECT_EQ(std::vector<std::string>{"61"}, lastArgument(DIVA::DIVA_GET_CUSTOMER_BY_ID));
  EXPECT_EQ(61u, customerObject.id);
  EXPECT_EQ("cname", customerObject.name);
  EXPECT_EQ("cshort", customerObject.shortName);
  EXPECT_EQ("cphone", customerObject.phone);
  EXPECT_EQ("cmail", customerObject.email);
  EXPECT_EQ("caddress", customerObject.address);
  EXPECT_EQ("ccity", customerObject.city);
  EXPECT_EQ("cpostal", customerObject.postalCode);
  EXPECT_EQ("cstate", customerObject.state);
  EXPECT_EQ("ccountry", customerObject.country);
  EXPECT_EQ("curl", customerObject.url);
  EXPECT_EQ("ccontact", customerObject.contactPerson);
  EXPECT_EQ("cnotes", customerObject.note);
  EXPECT_EQ(4, customerObject.replicated);  // not carried, kept

  const DIVACustomerLocation l = location("l", 70);
  service->setAnswers(DIVA::DIVA_GET_CUSTOMERLOCATION_BY_ID, {values(concat({"1"}, wire(l)))});
  DataObjects::LocationDataObject locationObject;
  EXPECT_EQ(1, vault->GetCustomerLocationById(70, locationObject));
  EXPECT_EQ(70u, locationObject.id);
  // The three ids 70, 71 and 72 show that customer and billing are not exchanged in the
  // conversion.
  EXPECT_EQ(71u, locationObject.customerId);
  EXPECT_EQ(72u, locationObject.billingId);
  EXPECT_EQ("lname", locationObject.name);
  EXPECT_EQ("lphone", locationObject.phone);
  EXPECT_EQ("lnotes", locationObject.note);
  EXPECT_EQ("lcontact", locationObject.contactPerson);

  // An unknown short name: the vault's status and its (empty) record.
  DIVACustomer found = customer("old", 9);
  service->setAnswers(DIVA::DIVA_GET_CUSTOMER_BY_SHORT_NAME, {values({"-1"})});
  EXPECT_EQ(-1, vault->GetCustomerByShortName("nobody", found));
  EXPECT_EQ(std::vector<std::string>{"nobody"}, lastArgument(DIVA::DIVA_GET_CUSTOMER_BY_SHORT_NAME));
  // The previous contents, id 9 and the "old" texts, are overwritten, so a failed lookup does not
  // leave an earlier customer in place.
  expectSame(DIVACustomer{}, found);
  service->setAnswers(DIVA::DIVA_GET_CUSTOMER_BY_SHORT_NAME, {values(concat({"1"}, wire(c)))});
  EXPECT_EQ(1, vault->GetCustomerByShortName("cshort", found));
  expectSame(c, found);

  service->setAnswers(DIVA::DIVA_LOCATIONEXISTS, {values({"0"})});
  EXPECT_EQ(0, vault->LocationExists("site"));
  EXPECT_EQ(std::vector<std::string>{"site"}, lastArgument(DIVA::DIVA_LOCATIONEXISTS));
}

TEST_F(DIVAInterface2ObjectsTest, AsynchronousLocationListThroughTheWindowQueue) {
  HWND window = platform::create_message_window();
  {
    auto vault = connect(5499, 5, 4, 0);
    std::list<DIVACustomerLocation> locations;
    // On this older vault both halves of the asynchronous form throw, and no list call reaches the
    // service.
    EXPECT_THROW(vault->CustomerLocationListAsync(1, 3, window, 1200), DIVA::DIVAClient::DIVACommError);
    EXPECT_THROW(vault->CustomerLocationListReceive(locations), DIVA::DIVAClient::DIVACommError);
    EXPECT_TRUE(callsOf(DIVA::DIVA_LOCATIONLIST).empty());
  }
  auto vault = connect(5724, 6, 0, 0);
  const DIVACustomerLocation l = location("l", 30);
  // Prepared before the request is started, because the reply may be fetched as soon as the next
  // call is made.
  service->setAnswers(DIVA::DIVA_LOCATIONLIST, {values({joined(wire(l), '\x1f'), "5"})});
  // No shortcut: flag 0 is sent on a 6.0 vault.
  vault->CustomerLocationListAsync(0, 3, window, 1200);
  MSG message{};
  // The message reports that the reply has arrived. Its number is the one passed with the request,
  // which lets a window tell several requests apart.
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  EXPECT_EQ(1200u, message.message);
  std::list<DIVACustomerLocation> locations{location("old", 1)};
  // The second half hands over the batch and the status, 5, and replaces the old entry just as the
  // synchronous call does.
  EXPECT_EQ(5, vault->CustomerLocationListReceive(locations));
  ASSERT_EQ(1u, locations.size());
  expectSame(l, locations.front());
  EXPECT_EQ((std::vector<std::string>{"0", "3"}), lastArgument(DIVA::DIVA_LOCATIONLIST));
  // The vault goes first, so the window it was given still exists while it shuts down.
  vault.reset();
  platform::destroy_message_window(window);
}

}  // namespace
