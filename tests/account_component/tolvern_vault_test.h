#pragma once
// A fixture for Tolvern's objects against the stand-in management service:
// a connection object for the service, the process in a directory of its
// own (update.log lies in the current one, C:\cwd), and readers of what was logged
// and reported.

#include <string>
#include <vector>

#include "account_component/manager.h"
#include "account_component/vault_connection.h"
#include "platform/file_system.h"
#include "tests/support/com_error_info.h"
#include "tests/support/file_contents.h"
#include "tests/support/management_api_test.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

class TolvernVaultTest : public ManagementApiTest {
 protected:
  using Answer = ManagementService::Answer;

  void SetUp() override {
    ManagementApiTest::SetUp();
    make_dirs(root() + "/drives/c/cwd");
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\cwd"));
    setText(&Tolvern::IVaultConnection::put_Address, "127.0.0.1");
    setText(&Tolvern::IVaultConnection::put_Domain, "DOM");
    setText(&Tolvern::IVaultConnection::put_userName, "admin");
    setText(&Tolvern::IVaultConnection::put_Password, "secret");
    connection->put_Port(static_cast<SHORT>(service->port()));
  }
  ~TolvernVaultTest() override { connection->Release(); }

  void setText(HRESULT (Tolvern::IVaultConnection::*put)(BSTR), const char* value) {
    platform::ScopedBstr text{std::string(value)};
    ASSERT_EQ(S_OK, (connection->*put)(text.get()));
  }
  // The vault's version for the next session.
  void vaultVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    service->setVersions(5724, major, minor, build);
  }
  static Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }

  // The lines of a file in the current directory, without their stamps.
  static std::vector<std::string> loggedLines(const std::string& name) {
    const std::string text = file_contents(root() + "/drives/c/cwd/" + name);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      lines.push_back(line.size() > 22 && line[20] == ' ' && line[21] == ' ' ? line.substr(22) : line);
      at = end + 2;
    }
    return lines;
  }
  // The operation log's lines after its header.
  static std::vector<std::string> logLines() {
    const auto all = loggedLines("Nuv Account Manager.log");
    return all.size() > 2 ? std::vector<std::string>(all.begin() + 2, all.end()) : std::vector<std::string>();
  }
  // The procedures called, in order, among `watched`.
  std::vector<std::uint32_t> order(const std::vector<std::uint32_t>& watched) {
    std::vector<std::uint32_t> seen;
    for (const auto& call : service->calls())
      for (std::uint32_t p : watched)
        if (call.procedure == p) seen.push_back(p);
    return seen;
  }
  static std::string description() { return errorDescription(); }

  Tolvern::CVaultConnection* connection = new Tolvern::CVaultConnection;
};

// The same with a manager whose request id is "R1".
class TolvernManagerTest : public TolvernVaultTest {
 protected:
  void SetUp() override {
    TolvernVaultTest::SetUp();
    platform::ScopedBstr request(std::string("R1"));
    manager->put_ReqestId(request.get());
  }
  ~TolvernManagerTest() override { manager->Release(); }

  Tolvern::CManager* manager = new Tolvern::CManager;
};

}  // namespace vault_test
