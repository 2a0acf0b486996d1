#pragma once
// The stand-in management service the Tolvern benches talk to (run with
// VAULT_TEST_BINARY_DIR naming the test build that holds
// helpers/management_service), and a connection object for it.

#include <string>
#include <utility>

#include "account_component/vault_connection.h"
#include "platform/file_system.h"
#include "temporary_root.h"
#include "tests/support/management_service.h"

namespace vault_bench {

// One service per bench process, for a 7.0 vault; the logs go to C:\Bench.
inline vault_test::ManagementService& tolvernService() {
  static vault_test::ManagementService* made = [] {
    temporaryRoot();
    SetCurrentDirectoryA("C:\\Bench");
    auto* s = new vault_test::ManagementService;
    s->setPassword("secret");
    s->setVersions(5724, 7, 0, 0);
    return s;
  }();
  return *made;
}

// A new connection object for the service (one reference, the caller's).
inline Tolvern::CVaultConnection* tolvernConnection() {
  auto* connection = new Tolvern::CVaultConnection;
  for (auto put : {std::make_pair(&Tolvern::IVaultConnection::put_Address, "127.0.0.1"),
                   std::make_pair(&Tolvern::IVaultConnection::put_Domain, "DOM"),
                   std::make_pair(&Tolvern::IVaultConnection::put_userName, "admin"),
                   std::make_pair(&Tolvern::IVaultConnection::put_Password, "secret")}) {
    platform::ScopedBstr text{std::string(put.second)};
    (connection->*put.first)(text.get());
  }
  connection->put_Port(static_cast<SHORT>(tolvernService().port()));
  return connection;
}

}  // namespace vault_bench
