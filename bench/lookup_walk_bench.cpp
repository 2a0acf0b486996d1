// accountAndUserExists on a 6.1 vault, which walks 100 customers, 10
// locations each and 10 accounts each without finding the account (the
// frame, the log lines, a session of its own), beside the bare client
// issuing the same list calls over one session, both against the stand-in
// management service. Goal: at least 0.8 of the reference's rate.
#include <benchmark/benchmark.h>

#include <list>
#include <string>

#include "account_component/manager.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "tolvern_service.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_procedures.h"

namespace {

// Customers of the vault (5 in smoke mode); each has 10 locations of 10 accounts.
const int kCustomers = vault_bench::fullOrSmoke(100, 5);

// Joins the records for 1 to `count` with a 0x1e byte between neighbours, none before the first or
// after the last: a count of 3 gives record(1), 0x1e, record(2), 0x1e, record(3). A count of 0
// gives an empty string.
std::string page(int count, const std::function<std::string(int)>& record) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "\x1e" : "") + record(i + 1);
  return text;
}

// The static's initialiser runs the lambda on the first call alone, so both benchmarks can call
// this, and either one works when it is run without the other.
void fillTree() {
  static const bool filled = [] {
    auto& service = vault_bench::tolvernService();
    service.setVersions(5724, 6, 1, 0);
    using Answer = vault_test::ManagementService::Answer;
    const auto fields = [](std::initializer_list<std::string> values) {
      std::string text;
      for (const std::string& v : values) text += (text.empty() ? "" : "\x1f") + v;
      return text;
    };
    service.setAnswers(DIVA::DIVA_CUSTOMERLIST,
                       {Answer{{page(kCustomers,
                                     [&](int i) {
                                       return fields({"", "", "", "", "C", "", "", "", "", "S" + std::to_string(i), "",
                                                      "", std::to_string(i)});
                                     }),
                                "1"},
                               {},
                               false,
                               {}}});
    // The request's customer plays no part in this answer, so the same ten location ids, 1 to 10,
    // stand under each customer.
    service.setAnswers(
        DIVA::DIVA_LOCATIONLIST,
        {Answer{{page(10,
                      [&](int i) {
                        return fields({std::to_string(i), "1", "0", "L", "", "", "", "", "", "", "", "", "", ""});
                      }),
                 "1"},
                {},
                false,
                {}}});
    service.setAnswers(DIVA::DIVA_CUSTOMERLOCATION_ACCOUNTLIST,
                       {Answer{{page(10,
                                     [&](int i) {
                                       // The names run from "account1" to "account10". None equals
                                       // the "nobody" that is looked up, so no match can end the
                                       // walk early.
                                       return fields({std::to_string(i), "1", "0", "", "account" + std::to_string(i),
                                                      "", "", "1", "", "", "", "", "0"});
                                     }),
                                "1"},
                               {},
                               false,
                               {}}});
    return true;
  }();
  (void)filled;
}

// Times the whole lookup through the manager. The tree, the connection and the manager are made
// before the loop, so their cost stays out of the figure.
void BM_AccountAndUserWalk(benchmark::State& state) {
  fillTree();
  auto* connection = vault_bench::tolvernConnection();
  auto* manager = new Tolvern::CManager;
  platform::ScopedBstr account(std::string("nobody")), user(std::string("nobody"));
  for (auto _ : state) {
    // Starts as true so that a call which returns S_OK without writing its result also fails the
    // check below.
    VARIANT_BOOL found = VARIANT_TRUE;
    if (manager->accountAndUserExists(connection, account.get(), user.get(), &found) != S_OK || found)
      state.SkipWithError("check failed");
  }
  // Both objects are reference counted, so they are given up with Release and not with delete.
  manager->Release();
  connection->Release();
}
// Wall time counts the waits for the service's replies, which CPU time would leave out. It also
// adds "/real_time" to the name, which the pair in main has to repeat.
BENCHMARK(BM_AccountAndUserWalk)->UseRealTime();

// Makes one customer list call, one location call per customer and one account call per location:
// 1 + 100 + 1000 = 1101 calls an iteration, or 1 + 5 + 50 = 56 in smoke mode.
void BM_BareListWalk(benchmark::State& state) {
  fillTree();
  const unsigned short port = vault_bench::tolvernService().port();
  for (auto _ : state) {
    // Built inside the loop, so that opening and closing the session is timed, as it is in the
    // lookup it is compared with.
    DIVA::DIVAInterface::DIVAInterface2 session(
        DIVA::DIVAInterface::ConnectionDetails("127.0.0.1", port, "DOM", "admin", "secret"), 10,
        DIVA::DivaClientEnum{1});
    std::list<DIVA::DIVACustomer> customers;
    session.CustomerList(1, &customers);
    std::size_t accounts = 0;
    for (const auto& customer : customers) {
      std::list<DIVA::DIVACustomerLocation> locations;
      session.CustomerLocationList(1, customer.id, &locations);
      for (const auto& location : locations) {
        std::list<DIVA::DIVAAccount> page;
        session.CustomerLocationAccountList(1, location.id, &page);
        accounts += page.size();
      }
    }
    // The results of the list calls are not looked at one by one; a failed or short list shows
    // here as a wrong total. The full run needs 100 * 100 = 10000 accounts, smoke mode 500.
    if (accounts != static_cast<std::size_t>(kCustomers) * 100) state.SkipWithError("short walk");
  }
}
BENCHMARK(BM_BareListWalk)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_AccountAndUserWalk/real_time", "BM_BareListWalk/real_time"}});
}
