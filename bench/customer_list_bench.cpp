// getCustomerList over 10,000 customers through Tolvern (a session of its
// own, the pages, a customer object each, the collection) and then every
// customer enumerated, beside the bare client reading the same pages, both
// against the stand-in management service. Goal: at least 0.5 of the
// reference's rate.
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

const int kCustomers = vault_bench::fullOrSmoke(10000, 100);

void fillCustomers() {
  static const bool filled = [] {
    std::string page;
    for (int i = 0; i < kCustomers; ++i) {
      // \x1e goes between records, so none stands before the first or after the last.
      if (i) page += '\x1e';
      const std::string n = std::to_string(i + 1);
      for (const std::string& field :
           {std::string("Street ") + n, std::string("City"), std::string("Contact"), std::string("Country"),
            "Customer " + n, std::string("mail@example.com"), std::string(), std::string("555"), std::string("12345"),
            "C" + n, std::string("ST"), std::string("http://example.com")})
        page += field + '\x1f';
      page += n;
    }
    vault_bench::tolvernService().setAnswers(DIVA::DIVA_CUSTOMERLIST, {{{page, "1"}, {}, false, {}}});
    return true;
  }();
  (void)filled;
}

void BM_ManagerCustomerList(benchmark::State& state) {
  fillCustomers();
  auto* connection = vault_bench::tolvernConnection();
  auto* manager = new Tolvern::CManager;
  // The references taken in an iteration are given back before it ends, so objects do not pile up
  // as the iterations go on.
  for (auto _ : state) {
    VARIANT customers;
    VariantInit(&customers);
    if (manager->getCustomerList(connection, &customers) != S_OK) state.SkipWithError("list failed");
    Tolvern::ICustomerCollection* collection = nullptr;
    customers.pdispVal->QueryInterface(Tolvern::IID_ICustomerCollection, reinterpret_cast<void**>(&collection));
    IUnknown* unknown = nullptr;
    collection->get__NewEnum(&unknown);
    IEnumVARIANT* items = nullptr;
    unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items));
    VARIANT item;
    int seen = 0;
    // Asking for one item allows the null count pointer. Next returns S_FALSE at the end, which
    // stops the loop, and VariantClear lets go of the item before the variable is filled again.
    while (items->Next(1, &item, nullptr) == S_OK) {
      ++seen;
      VariantClear(&item);
    }
    if (seen != kCustomers) state.SkipWithError("short list");
    items->Release();
    unknown->Release();
    collection->Release();
    // This drops the variant's own reference, which is separate from the one QueryInterface gave
    // and collection->Release() returned.
    VariantClear(&customers);
  }
  manager->Release();
  connection->Release();
}
BENCHMARK(BM_ManagerCustomerList)->UseRealTime();

void BM_BareCustomerList(benchmark::State& state) {
  fillCustomers();
  const unsigned short port = vault_bench::tolvernService().port();
  for (auto _ : state) {
    // Opened inside the loop, because getCustomerList's session is part of the time it is compared
    // with.
    DIVA::DIVAInterface::DIVAInterface2 session(
        DIVA::DIVAInterface::ConnectionDetails("127.0.0.1", port, "DOM", "admin", "secret"), 10,
        DIVA::DivaClientEnum{1});
    std::list<DIVA::DIVACustomer> page;
    std::size_t seen = 0;
    // The first call passes 1 and later ones 0. Reading stops at a result other than 1 or at an
    // empty page, and the total is then checked, so a short read cannot pass for a fast one.
    for (unsigned first = 1; session.CustomerList(first, &page) == 1 && !page.empty(); first = 0) seen += page.size();
    if (seen != static_cast<std::size_t>(kCustomers)) state.SkipWithError("short list");
  }
}
BENCHMARK(BM_BareCustomerList)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_ManagerCustomerList/real_time", "BM_BareCustomerList/real_time"}});
}
