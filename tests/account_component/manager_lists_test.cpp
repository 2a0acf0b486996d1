// The manager's lists against the stand-in management service: paging and
// its failures, one table over the lists; what each list adds to its items;
// the frame's log lines.

#include <gtest/gtest.h>

#include <functional>

#include "account_component/account.h"
#include "account_component/collection_impl.h"
#include "account_component/customer.h"
#include "account_component/location.h"
#include "account_component/manager.h"
#include "account_component/safeset.h"
#include "account_component/task.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;
using vault_test::TolvernVaultTest;

// The number stands here directly, unlike the named DIVA procedures; the path step scripts its
// answer and counts its calls under it.
constexpr std::uint32_t kTaskPathProcedure = 252;

// One record's values, and a page of records.
std::string fields(const std::vector<std::string>& values) {
  // Values are joined with 0x1F between them and none at the end, so an empty value still holds
  // its place: {"5", "", "x"} becomes 5, two separators, x. Positions matter, which is why the
  // rows below spell out their empty fields.
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "\x1f" : "") + values[i];
  return text;
}
std::string records(const std::vector<std::string>& elements) {
  // Records are joined with 0x1E one level above the fields. No elements give the empty text,
  // which is how an empty page is sent.
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i ? "\x1e" : "") + elements[i];
  return text;
}

// The base fixture supplies the manager, the connection and the scripted service; the helpers here
// read any of the returned collections through ICollection.
class ManagerListsTest : public vault_test::TolvernManagerTest {
 protected:
  static LONG count(ICollection* collection) {
    // Starting at -1 keeps a call that leaves the count unset from passing as an empty list.
    LONG n = -1;
    EXPECT_EQ(S_OK, collection->get_Count(&n));
    return n;
  }
  template <class Item>
  static Item* item(ICollection* collection, LONG position) {
    // The position counts from 0, as the checks below show: item 0 is the first record sent,
    // whatever its key.
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = position;
    IDispatch* found = nullptr;
    EXPECT_EQ(S_OK, collection->get_Item(index, &found));
    found->Release();  // the collection keeps it
    // The pointer is borrowed, so use it before the collection is released. The cast is unchecked:
    // Item has to be the class which that list really creates.
    return static_cast<Item*>(found);
  }
};

// Each list: its request, one record with an id, and the call.
struct ListCase {
  // The name goes into the trace, so a failure inside the shared loop tells which list it belongs
  // to.
  const char* name;
  std::uint32_t procedure;
  // Builds a full record around the id, placed in the field that the list uses as its key; the
  // paging test compares that key with keyAt.
  std::function<std::string(int id)> record;
  // Hides the differing parent ids and method names behind one signature, so a single loop can
  // drive every list.
  std::function<HRESULT(CManager*, IDispatch*, ICollection**)> call;
  bool billing;   // the page's count and status come first
  bool safesets;  // every failing page fails the list
};

// The safeset update test takes kLists[6] by position, so the safesets have to stay the seventh
// entry. Where a record carries its parent's id, it matches the parent given in the call, such as
// 11 for accounts and 61 for users.
const ListCase kLists[] = {
    {"locations", DIVA::DIVA_LOCATIONLIST,
     [](int id) {
       return fields({std::to_string(id), "1", "0", "HQ", "", "", "", "", "", "", "", "", "", ""});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getLocationList(v, 1, c); }, false, false},
    {"accounts", DIVA::DIVA_CUSTOMERLOCATION_ACCOUNTLIST,
     [](int id) {
       return fields({std::to_string(id), "11", "0", "", "acct", "", "", "1", "", "", "", "", "0"});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getAccountList(v, 11, c); }, false, false},
    {"users", DIVA::DIVA_USERLIST,
     [](int id) {
       return fields({std::to_string(id), "61", "ann", "", "", "1", "", "999", "", ""});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getUserList(v, 61, c); }, false, false},
    {"computers", DIVA::DIVA_COMPUTERLIST,
     [](int id) {
       return fields({std::to_string(id), "g", "11", "host", "", "", "", "", "", "", "0", "", "0"});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getComputerList(v, 11, c); }, false, false},
    {"tasks", DIVA::DIVA_TASKLIST,
     [](int id) {
       return fields(
           {std::to_string(id), "0", "21", "daily", "{G}", "", "", "1", "50", "", "0", "0", "0", "0", "", "0"});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getTaskList(v, 21, c); }, false, false},
    {"billing codes", DIVA::DIVA_GET_BILLING_BY_CUSTOMER,
     [](int id) {
       return fields({std::to_string(id), "1", "CODE" + std::to_string(id)});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getBillingCodeList(v, 1, c); }, true, false},
    {"safesets", DIVA::DIVA_SAFESETLIST,
     [](int id) {
       // Here the id is the second field, not the first: safesets are keyed by their synch number.
       return fields({"1", std::to_string(id), "0", "0", "0", std::string(40, '0'), "0", "0", "0", "0", "0", "f", "8",
                      "0", "0", "0", "0", "0", "0"});
     },
     [](CManager* m, IDispatch* v, ICollection** c) { return m->getSafesetList(v, 31, c); }, false, true},
};

// Builds one answer in the layout the list expects. For two records and status 1, billing codes
// get "2", "1", records, while the other lists get records, "1".
vault_test::RpcStandinProcess::Answer page(const ListCase& list, const std::vector<std::string>& elements,
                                           const std::string& status) {
  if (list.billing)
    return vault_test::ManagementService::Answer{
        {std::to_string(elements.size()), status, records(elements)}, {}, false, {}};
  return vault_test::ManagementService::Answer{{records(elements), status}, {}, false, {}};
}

// Runs four rounds on each list: complete paging, a failing second page, a failing first page and
// an empty parent. setAnswers replaces the script before each round, so a round doesn't depend on
// answers left by the one before.
TEST_F(ManagerListsTest, PagingAndItsFailuresOverEveryList) {
  vaultVersion(5, 4, 0);  // a vault that sends its lists in batches
  for (const ListCase& list : kLists) {
    SCOPED_TRACE(list.name);
    const std::string ok = "1";
    // Calls add up over the whole test, so the checks below index from this offset. For billing
    // codes it may already be above zero when their turn comes.
    const std::size_t before = callsOf(list.procedure).size();  // the location list reads codes too
    // Two pages, then an empty one: every record in order.
    service->setAnswers(list.procedure, {page(list, {list.record(1), list.record(2)}, ok),
                                         page(list, {list.record(3)}, ok), page(list, {}, ok)});
    ICollection* collection = nullptr;
    ASSERT_EQ(S_OK, list.call(manager, connection, &collection));
    EXPECT_EQ(3, count(collection));
    // keyAt takes a position: the third key is 3, so the record of the second page was appended
    // after the two of the first.
    EXPECT_EQ(3u, static_cast<CCollectionImpl*>(collection)->keyAt(2));
    collection->Release();
    const auto calls = callsOf(list.procedure);
    // Two pages with records and one without make three calls. All three carry status 1, so it is
    // the empty page that ends the reading.
    ASSERT_EQ(before + 3, calls.size());
    // The first argument tells the opening request from a continuation: 1 on the first call, 0 on
    // the next.
    EXPECT_EQ("1", calls[before].argument[0]);
    EXPECT_EQ("0", calls[before + 1].argument[0]);

    // The second page fails: the first is kept, but not for safesets.
    service->setAnswers(list.procedure, {page(list, {list.record(1), list.record(2)}, ok), page(list, {}, "-1")});
    // Cleared because the pointer still holds the released collection; the null check below then
    // shows that a failed call hands nothing over.
    collection = nullptr;
    const HRESULT second = list.call(manager, connection, &collection);
    if (list.safesets) {
      EXPECT_EQ(static_cast<HRESULT>(0x80040059), second);
      EXPECT_EQ("Failed to get safeset list", description());
      EXPECT_EQ(nullptr, collection);
    } else {
      ASSERT_EQ(S_OK, second);
      EXPECT_EQ(2, count(collection));
      collection->Release();
    }

    // The first page fails: an empty collection, but not for safesets.
    service->setAnswers(list.procedure, {page(list, {}, list.safesets ? "-99" : "-1")});
    collection = nullptr;
    const HRESULT first = list.call(manager, connection, &collection);
    if (list.safesets) {
      EXPECT_EQ(static_cast<HRESULT>(0x80040059), first);
      EXPECT_EQ("Task has uncommitted transaction(s) and is pending recovery", description());
    } else {
      ASSERT_EQ(S_OK, first);
      // For these lists a failed first page looks just like an empty parent, S_OK with no items,
      // so a caller can't tell the two apart by the result.
      EXPECT_EQ(0, count(collection));
      collection->Release();
    }

    // An empty parent.
    service->setAnswers(list.procedure, {page(list, {}, list.billing ? "1" : "0")});
    collection = nullptr;
    ASSERT_EQ(S_OK, list.call(manager, connection, &collection));
    EXPECT_EQ(0, count(collection));
    collection->Release();
  }
  // Both the connection and the output pointer are null, and the call has to answer E_POINTER
  // without using either.
  EXPECT_EQ(E_POINTER, manager->getTaskList(nullptr, 1, nullptr));
}

// Unlike the lists above, the customer list comes back inside a VARIANT and reads its page status
// strictly: only 1 keeps the page and asks for more.
TEST_F(ManagerListsTest, TheCustomerListGoesOnOnlyOnOne) {
  vaultVersion(5, 4, 0);
  // In a customer record the name is the fifth field, the short name the tenth and the id the
  // last.
  const std::string acme = fields({"", "", "", "", "Acme", "", "", "", "", "ACME", "", "", "7"});
  const std::string beta = fields({"", "", "", "", "Beta", "", "", "", "", "BETA", "", "", "8"});
  // Acme's page answers 1 and is kept. Beta's answers 2, so its record is dropped and reading
  // stops; the third answer is there to show that it isn't fetched, hence one customer and two
  // calls.
  service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {values({acme, "1"}), values({beta, "2"}), values({acme, "1"})});
  VARIANT customers;
  VariantInit(&customers);
  ASSERT_EQ(S_OK, manager->getCustomerList(connection, &customers));
  ASSERT_EQ(VT_DISPATCH, customers.vt);
  ICustomerCollection* collection = nullptr;
  // QueryInterface adds a reference of its own, so the collection is released once here and once
  // more through VariantClear.
  ASSERT_EQ(S_OK, customers.pdispVal->QueryInterface(IID_ICustomerCollection, reinterpret_cast<void**>(&collection)));
  LONG n = 0;
  ASSERT_EQ(S_OK, collection->get_Count(&n));
  EXPECT_EQ(1, n) << "a page answered 2 ends the list";
  collection->Release();
  VariantClear(&customers);
  EXPECT_EQ(2u, callsOf(DIVA::DIVA_CUSTOMERLIST).size());
  EXPECT_EQ(E_POINTER, manager->getCustomerList(nullptr, &customers));

  // A protocol failure: its text and the request line.
  service->setAnswers(DIVA::DIVA_CUSTOMERLIST, {vault_test::RpcStandinProcess::fault({"accept=3"})});
  EXPECT_EQ(static_cast<HRESULT>(0x80040008), manager->getCustomerList(connection, &customers));
  const auto lines = logLines();
  // Exactly two lines, although a list was read with success earlier in the test: the error text
  // comes first, then the request line.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(description(), lines[0]);
  EXPECT_EQ("Request failed R1.", lines[1]);
}

TEST_F(ManagerListsTest, EachListFillsItsItems) {
  vaultVersion(6, 1, 0);
  // The third field of a location is its billing code id, here 5 for HQ and 6 for Annex.
  service->setAnswers(DIVA::DIVA_LOCATIONLIST,
                      {values({records({fields({"11", "1", "5", "HQ", "", "", "", "", "", "", "", "", "", ""}),
                                        fields({"12", "1", "6", "Annex", "", "", "", "", "", "", "", "", "", ""})}),
                               "1"})});
  // The customer owns only code 5, ABCDE. HQ's id resolves to that text, while Annex's 6 finds
  // nothing and leaves an empty code instead of failing the list.
  service->setAnswers(DIVA::DIVA_GET_BILLING_BY_CUSTOMER,
                      {values({"1", "1", fields({"5", "1", "ABCDE"})}), values({"0", "1", ""})});
  ICollection* locations = nullptr;
  ASSERT_EQ(S_OK, manager->getLocationList(connection, 1, &locations));
  platform::ScopedBstr code;
  ASSERT_EQ(S_OK, item<CLocation>(locations, 0)->get_BillingCode(code.receive()));
  EXPECT_EQ("ABCDE", code.utf8());
  ASSERT_EQ(S_OK, item<CLocation>(locations, 1)->get_BillingCode(code.receive()));
  EXPECT_EQ("", code.utf8()) << "a code id the customer does not have";
  locations->Release();

  // Accounts and tasks get the vault's replication types: active and base.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_STATUS, {values({"0"})});
  service->setAnswers(
      DIVA::DIVA_TASKLIST,
      {values({fields({"31", "0", "21", "daily", "{G}", "", "", "1", "50", "", "0", "0", "0", "0", "", "0"}), "1"})});
  ICollection* tasks = nullptr;
  ASSERT_EQ(S_OK, manager->getTaskList(connection, 21, &tasks));
  EXPECT_EQ((std::vector<VaultReplicationType>{Replication_Active}), item<CTask>(tasks, 0)->replicationTypes());
  tasks->Release();
  service->setAnswers(DIVA::DIVA_CUSTOMERLOCATION_ACCOUNTLIST,
                      {values({fields({"61", "11", "0", "", "acct", "", "", "1", "", "", "", "", "0"}), "1"})});
  ICollection* accounts = nullptr;
  ASSERT_EQ(S_OK, manager->getAccountList(connection, 11, &accounts));
  EXPECT_EQ((std::vector<VaultReplicationType>{Replication_Active}), item<CAccount>(accounts, 0)->replicationTypes());
  accounts->Release();

  // Task paths, one call, keyed from 1; its status is not read.
  service->setAnswers(kTaskPathProcedure, {values({records({"C:\\a", "D:\\b", "E:\\c"}), "-1"})});
  ICollection* paths = nullptr;
  ASSERT_EQ(S_OK, manager->getTaskPath(connection, 31, &paths));
  ASSERT_EQ(3, count(paths));
  // The path records carry no id, so the keys are made from the order: positions 0, 1, 2 get keys
  // 1, 2, 3.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, static_cast<CCollectionImpl*>(paths)->keyAt(i));
  platform::ScopedBstr path;
  ASSERT_EQ(S_OK, item<CTaskPath>(paths, 2)->get_Path(path.receive()));
  EXPECT_EQ("E:\\c", path.utf8());
  paths->Release();
  EXPECT_EQ(1u, callsOf(kTaskPathProcedure).size());
}

// The safeset is listed under task 31 but updated with task 99. The update has to send the
// caller's 99 through DIVA_SET_TASK_ID, and the safeset's own number 41 as the second argument of
// DIVA_CHANGESAFESET.
TEST_F(ManagerListsTest, ASafesetUpdateSendsTheGivenTaskId) {
  vaultVersion(7, 0, 0);
  service->setAnswers(DIVA::DIVA_SAFESETLIST, {values({kLists[6].record(41), "0"})});
  ICollection* safesets = nullptr;
  ASSERT_EQ(S_OK, manager->getSafesetList(connection, 31, &safesets));
  CSafeset* safeset = item<CSafeset>(safesets, 0);
  EXPECT_EQ(41u, static_cast<CCollectionImpl*>(safesets)->keyAt(0)) << "keyed by synch number";
  NuvRetentionOpt retention{1, 2, 3, 4, 5};
  ASSERT_EQ(S_OK, safeset->put_RetentionOption(retention));
  ASSERT_EQ(S_OK, safeset->update(connection, 99)) << "a task id the safeset does not belong to";
  EXPECT_EQ("99", lastArgument(DIVA::DIVA_SET_TASK_ID)[0]);
  EXPECT_EQ("41", lastArgument(DIVA::DIVA_CHANGESAFESET)[1]);
  safesets->Release();
}

TEST_F(ManagerListsTest, AFailedListLogsItsTextAndTheRequestLine) {
  vaultVersion(6, 1, 0);
  service->setAnswers(DIVA::DIVA_GETPROCPROGRESSINFO, {vault_test::RpcStandinProcess::fault({"accept=3"})});
  ICollection* processes = nullptr;
  EXPECT_EQ(static_cast<HRESULT>(0x80040008), manager->getProcessList(connection, &processes));
  EXPECT_EQ(nullptr, processes);
  const auto lines = logLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(description(), lines[0]);
  // The process list has no parent id and logs itself as a task list with id 0; the exact text is
  // checked, so the wording has to stay.
  EXPECT_EQ("Request failed for Task list 0 request...R1.", lines[1]);

  service->setAnswers(DIVA::DIVA_USERLIST, {vault_test::RpcStandinProcess::fault({"accept=3"})});
  ICollection* users = nullptr;
  EXPECT_EQ(static_cast<HRESULT>(0x80040008), manager->getUserList(connection, 61, &users));
  // With a parent the line carries its id, 61 for this user list. Only the last line is compared,
  // since the log may still hold those of the process list.
  EXPECT_EQ("Request failed for User list 61 request...R1.", logLines().back());
}

}  // namespace
