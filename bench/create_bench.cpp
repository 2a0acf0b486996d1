// Create on a 7.0 vault through Tolvern (the checks, the four creations,
// the audit line, the log lines, the account's own init session) beside
// the bare client issuing the same calls over the same two sessions, both
// against the stand-in management service. Goal: at least 0.7 of the
// reference's rate.
#include <benchmark/benchmark.h>

#include <list>
#include <string>

#include "account_component/account.h"
#include "account_component/customer.h"
#include "account_component/location.h"
#include "account_component/manager.h"
#include "account_component/user.h"
#include "ratio_reporter.h"
#include "tolvern_service.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using Answer = vault_test::ManagementService::Answer;

// Both benchmarks call this first, so either can run alone under a filter. The static's
// initialiser runs once per process, and later calls return without touching the service.
void fillVault() {
  static const bool filled = [] {
    auto& service = vault_bench::tolvernService();
    // Stores a single answer for a procedure, with the other members left empty or false. In the
    // values below, a literal is split wherever a digit follows \x1f: a hex escape takes in as
    // many hex digits as it finds, so "\x1f0" would be one character rather than a separator and a
    // zero. The h after \x1f needs no split, as it is no hex digit.
    const auto set = [&](std::uint32_t procedure, std::vector<std::string> values) {
      service.setAnswers(procedure, {Answer{std::move(values), {}, false, {}}});
    };
    set(DIVA::DIVA_GET_ONLINE_STORAGE_GROUPS, {"SG01\x1f\x1f"
                                               "0\x1f"
                                               "0",
                                               "1"});
    set(257, {"1", "", "", "", "", "", "", "", "", "", "", "", "", "0"});  // no such customer
    set(DIVA::DIVA_GET_ACCOUNTUSER_BY_NAME, {"0"});
    set(69, {"5", "11", "1"});
    set(DIVA::DIVA_CREATE_BILLING_CODE, {"9", "1"});
    set(DIVA::DIVA_VAULTLIST, {"3\x1f{V}\x1fh\x1f\x1f\x1f\x1f"
                               "0\x1f"
                               "0",
                               "1"});
    set(DIVA::DIVA_GET_REPLICATION_ROLES, {"0", "0", "0", "0", "0"});
    set(DIVA::DIVA_CREATE_ACCOUNT_AND_USER, {"61", "71", "1"});
    return true;
  }();
  (void)filled;
}

// The connection and the five COM objects are set up once, outside the loop, and serve all
// iterations, so the time measured is that of Create.
void BM_ManagerCreate(benchmark::State& state) {
  fillVault();
  auto* connection = vault_bench::tolvernConnection();
  // The same text opens the storage-group answer in fillVault; change the two together.
  platform::ScopedBstr raid(std::string("SG01"));
  connection->put_DefaultRaidArea(raid.get());
  auto* manager = new Tolvern::CManager;
  auto* customer = new Tolvern::CCustomer;
  auto* location = new Tolvern::CLocation;
  auto* account = new Tolvern::CAccount;
  auto* user = new Tolvern::CUser;
  DIVA::DIVACustomer c;
  c.name = "Acme";
  c.shortName = "ACME";
  customer->fill(c);
  location->fill(DIVA::DIVACustomerLocation(), "ABCDE");
  DIVA::DIVAAccount a;
  a.name = "sales";
  account->fill(a, {});
  DIVA::DIVAAccountUser u;
  u.name = "ann";
  user->fill(u);
  for (auto _ : state) {
    if (manager->Create(connection, customer, location, account, user) != S_OK) state.SkipWithError("create failed");
  }
  // The static_cast names one interface as the way to IUnknown, since a class with several COM
  // interfaces holds more than one IUnknown base and a direct conversion would be ambiguous.
  for (IUnknown* o : std::initializer_list<IUnknown*>{
           static_cast<Tolvern::ICustomer*>(customer), static_cast<Tolvern::ILocation*>(location),
           static_cast<Tolvern::IAccount4*>(account), static_cast<Tolvern::IUser*>(user)})
    o->Release();
  manager->Release();
  connection->Release();
}
BENCHMARK(BM_ManagerCreate)->UseRealTime();

void BM_BareCreateCalls(benchmark::State& state) {
  fillVault();
  const unsigned short port = vault_bench::tolvernService().port();
  const DIVA::DIVAInterface::ConnectionDetails details("127.0.0.1", port, "DOM", "admin", "secret");
  // Both sessions are opened inside the loop, so their cost is counted. The inner block destroys
  // the first before the second is constructed, so the two do not overlap.
  for (auto _ : state) {
    {
      DIVA::DIVAInterface::DIVAInterface2 init(details, 10, DIVA::DivaClientEnum{1});
      DIVA::DIVAReplicationRoles roles;
      init.getReplicationRoles(roles);
    }
    DIVA::DIVAInterface::DIVAInterface2 session(details, 10, DIVA::DivaClientEnum{1});
    std::vector<StorageGroupsLocations::PoolStorageGroup> groups;
    session.getOnlineStorageGroups(groups);
    DIVA::DIVACustomer customer;
    // The stored answer says there is no such customer, which is why the creations follow. The
    // results of the lookups are not checked.
    session.GetCustomerByShortName("ACME", customer);
    unsigned code = 0;
    session.GetBillingByCode("ABCDE", &code);
    DIVA::DIVAAccountUser found;
    session.getAccountUserByName("sales", "ann", found);
    DIVA::DIVACustomerLocation location;
    // The order matters: the billing code takes customer.id and the last call takes location.id,
    // so the customer and the location go through their own creation calls before those ids are
    // used. The same method serves both, told apart by its last argument.
    session.CreateCustomerAndLocation(&customer, &location, DIVA::CreateCustomerOnly);
    session.CreateBillingCode("ABCDE", customer.id, &code);
    session.CreateCustomerAndLocation(&customer, &location, DIVA::CreateLocationOnly);
    std::list<DIVA::DIVAVault> vaults;
    session.VaultList(1, &vaults);
    DIVA::DIVAReplicationRoles roles;
    session.getReplicationRoles(roles);
    DIVA::DIVAAccount account;
    DIVA::DIVAAccountUser user;
    // A negative result marks the run as failed. The 3 is also the leading field of the vault-list
    // answer in fillVault.
    if (session.CreateAccountAndUser(3, location.id, &account, &user) < 0) state.SkipWithError("create failed");
  }
}
BENCHMARK(BM_BareCreateCalls)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // UseRealTime adds "/real_time" to the reported name, so the pairs must carry that suffix to
  // match.
  return vault_bench::runWithRatios(argc, argv, {{"BM_ManagerCreate/real_time", "BM_BareCreateCalls/real_time"}});
}
