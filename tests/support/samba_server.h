#pragma once
// A private Samba server for tests of network shares: smbd in the
// foreground on a free loopback port, with its own smb.conf and state
// directories in a temporary directory (standalone, tdbsam, no NetBIOS, no
// printing). It serves the test's UNC mapping directory of a share
// ($VAULT_ROOT/unc/<server>/<share>, parents made traversable) to the test
// account, and a share that refuses it. VAULT_SMB_SERVERS sends the server
// name to it. smbd leads a session of its own; when the object ends the
// session and every process naming its folder are ended and waited for.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_account.h"

namespace vault_test {

class SambaServer {
 public:
  // Serves "\\<server>\<share>" (made when missing) and "\\<server>\closed".
  SambaServer(const TestAccount& account, const std::string& server, const std::string& share);
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Empty when it runs, else why not.
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }

  // Empty when smbd and smbpasswd are installed, else what is missing.
  static std::string missing();

  // The folder of its configuration and state.
  const std::string& directory() const { return directory_; }
  // The live processes whose command line names `folder`, or (when
  // `session` is not 0) that belong to that session.
  static std::vector<pid_t> processesNaming(const std::string& folder, pid_t session = 0);

 private:
  std::string directory_;
  std::string failure_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vault_test

// Skips the test when Samba or the test account cannot be had; `server`
// names the SambaServer made, `account` the TestAccount.
#define VAULT_REQUIRE_SAMBA(account, samba, serverName, shareName)                                         \
  VAULT_REQUIRE_TEST_ACCOUNT(account);                                                                     \
  if (!::vault_test::SambaServer::missing().empty()) GTEST_SKIP() << ::vault_test::SambaServer::missing(); \
  ::vault_test::SambaServer samba(account, serverName, shareName);                                         \
  ASSERT_EQ("", samba.failure())
