// A customer update through Tolvern (update frame, update.log lines, a
// session of its own, ChangeCustomer, the disconnect) beside the bare
// client's connect, ChangeCustomer and disconnect, both against the
// stand-in management service (run with VAULT_TEST_BINARY_DIR naming the
// test build that holds helpers/management_service). Goal: at least 0.8 of
// the reference's rate.
#include <benchmark/benchmark.h>

#include <memory>

#include "account_component/customer.h"
#include "foundation/os_time.h"
#include "ratio_reporter.h"
#include "tolvern_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

DIVA::DIVACustomer record() {
  DIVA::DIVACustomer customer;
  customer.id = 5;
  customer.name = "Bench customer";
  customer.shortName = "BENCH";
  return customer;
}

void BM_CustomerUpdate(benchmark::State& state) {
  auto* connection = vault_bench::tolvernConnection();
  auto* customer = new Tolvern::CCustomer;
  customer->fill(record());
  for (auto _ : state) {
    if (customer->update(connection) != S_OK) state.SkipWithError("update failed");
  }
  customer->Release();
  connection->Release();
}
BENCHMARK(BM_CustomerUpdate)->UseRealTime();

void BM_BareChangeCustomer(benchmark::State& state) {
  const unsigned short port = vault_bench::tolvernService().port();
  for (auto _ : state) {
    DIVA::DIVAInterface::DIVAInterface2 session(
        DIVA::DIVAInterface::ConnectionDetails("127.0.0.1", port, "DOM", "admin", "secret"), 10,
        DIVA::DivaClientEnum{1});
    DIVA::DIVACustomer customer = record();
    if (session.ChangeCustomer(&customer, 2) < 0) state.SkipWithError("change failed");
  }
}
BENCHMARK(BM_BareChangeCustomer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_CustomerUpdate/real_time", "BM_BareChangeCustomer/real_time"}});
}
