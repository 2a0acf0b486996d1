#include "platform/network_connections.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/lock_waits.h"
#include "tests/support/samba_server.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

DWORD add(const std::string& remote, const char* user, const char* password) {
  NETRESOURCEA resource = {};
  resource.lpRemoteName = const_cast<char*>(remote.c_str());
  return WNetAddConnection2A(&resource, password, user, 0);
}

// The remote names of the table, through the enumeration, with a buffer of `size` bytes.
std::vector<std::string> listed(DWORD size = 16384) {
  HANDLE enumeration = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &enumeration));
  std::vector<char> buffer(size);
  std::vector<std::string> names;
  for (;;) {
    DWORD count = 0xFFFFFFFF;
    DWORD bytes = size;
    const DWORD rc = WNetEnumResourceA(enumeration, &count, buffer.data(), &bytes);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(ERROR_SUCCESS, rc);
    if (rc != ERROR_SUCCESS) break;
    const NETRESOURCEA* records = reinterpret_cast<const NETRESOURCEA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) names.push_back(records[i].lpRemoteName);
  }
  EXPECT_EQ(ERROR_SUCCESS, WNetCloseEnum(enumeration));
  return names;
}

// The calls that load libsmbclient run in a child that ends without the
// leak check: LeakSanitizer's walk over the dynamic TLS that libsmbclient's
// libraries leave behind crashes the check at the process's end.
TEST(NetworkConnectionsTest, TheServerDecidesAndTheTableRemembers) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "vault");
  const std::string gone = "gone=127.0.0.1:1," + std::string(std::getenv("VAULT_SMB_SERVERS"));
  ::setenv("VAULT_SMB_SERVERS", gone.c_str(), 1);
  const char* user = account.name.c_str();
  const char* password = account.password.c_str();
  struct Case {
    const char* remote;
    const char* user;
    const char* password;
    DWORD result;
  } cases[] = {
      {"\\\\srv\\vault", user, "wrong", ERROR_LOGON_FAILURE},
      {"\\\\srv\\closed", user, password, ERROR_ACCESS_DENIED},
      {"\\\\srv\\missing", user, password, ERROR_BAD_NET_NAME},
      {"\\\\gone\\vault", user, password, ERROR_BAD_NETPATH},
      {"\\\\srv\\vault\\", user, password, ERROR_SUCCESS},  // the trailing backslash goes
      {"\\\\SRV\\Vault", user, password, ERROR_SUCCESS},    // known already
      {"\\\\srv\\vault", "root", "x", ERROR_SESSION_CREDENTIAL_CONFLICT},
      {"\\\\srv\\vault", nullptr, nullptr, ERROR_SESSION_CREDENTIAL_CONFLICT},
  };
  const int code = vault_test::runInChild([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.remote);
      EXPECT_EQ(c.result, add(c.remote, c.user, c.password));
    }
    EXPECT_EQ(std::vector<std::string>{"\\\\srv\\vault"}, listed());
    EXPECT_EQ(NERR_UseNotFound, WNetCancelConnection2A("\\\\srv\\other", 0, FALSE));
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2A("\\\\SRV\\vault", 0, FALSE));
    EXPECT_EQ(NERR_UseNotFound, WNetCancelConnection2A("\\\\srv\\vault", 0, FALSE));
    EXPECT_TRUE(listed().empty());
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, code);
}

// The test server's smbd starts RPC helpers on demand (share lookups reach
// them); none of its processes may outlive it.
TEST(NetworkConnectionsTest, ThePrivateServerLeavesNoProcessBehind) {
  vault_test::TestAccount account;
  std::string folder;
  {
    VAULT_REQUIRE_SAMBA(account, samba, "srv", "vault");
    folder = samba.directory();
    const int code = vault_test::runInChild([&] {
      EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_NET_NAME),
                add("\\\\srv\\missing", account.name.c_str(), account.password.c_str()));
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                add("\\\\srv\\vault", account.name.c_str(), account.password.c_str()));
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, code);
    const std::vector<pid_t> running = vault_test::SambaServer::processesNaming(folder);
    EXPECT_GE(running.size(), 1u);  // smbd, and whatever it started
  }
  EXPECT_EQ(std::vector<pid_t>{}, vault_test::SambaServer::processesNaming(folder));
}

TEST(NetworkConnectionsTest, TheEnumerationFillsSmallBuffersAndSkipsDamagedLines) {
  vault_test::write_file(platform::vault_root() + "/network/connections",
                         "\\\\a\\one\tuser\nno tab here\n\\\\b\\two\t\n\\\\c\\three\\deeper\tuser\n\\\\d\\four\tx\n");
  EXPECT_EQ((std::vector<std::string>{"\\\\a\\one", "\\\\b\\two", "\\\\d\\four"}), listed());
  // Room for one entry a call.
  EXPECT_EQ((std::vector<std::string>{"\\\\a\\one", "\\\\b\\two", "\\\\d\\four"}), listed(sizeof(NETRESOURCEA) + 12));
  HANDLE enumeration = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &enumeration));
  char small[8];
  DWORD count = 1;
  DWORD bytes = sizeof(small);
  EXPECT_EQ(ERROR_MORE_DATA, WNetEnumResourceA(enumeration, &count, small, &bytes));
  EXPECT_EQ(sizeof(NETRESOURCEA) + 8, bytes);
  EXPECT_EQ(ERROR_SUCCESS, WNetCloseEnum(enumeration));
  EXPECT_EQ(ERROR_INVALID_HANDLE, WNetCloseEnum(enumeration));
}

TEST(NetworkConnectionsTest, ProcessesCancellingAtOnceLoseNoUpdate) {
  constexpr int kProcesses = 6;
  std::string table;
  for (int i = 0; i < kProcesses; ++i) table += "\\\\srv\\share" + std::to_string(i) + "\tuser\n";
  table += "\\\\srv\\kept\tuser\n";
  vault_test::write_file(platform::vault_root() + "/network/connections", table);
  std::vector<std::unique_ptr<vault_test::ForkedChild>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.emplace_back(new vault_test::ForkedChild([i](vault_test::ForkedChild& child) {
      child.ready_and_wait();
      return static_cast<int>(WNetCancelConnection2A(("\\\\srv\\share" + std::to_string(i)).c_str(), 0, FALSE));
    }));
  }
  for (auto& child : children) child->await_ready();
  for (auto& child : children) child->go();
  for (auto& child : children) EXPECT_EQ(0, child->wait());
  EXPECT_EQ(std::vector<std::string>{"\\\\srv\\kept"}, listed());
}

// Root writes the table through no link a member put in its folder, nor
// through the folder itself as a link: the call fails, the event log names
// the link and its owner, and the stand-in stays as it was.
TEST(NetworkConnectionsTest, RootWritesTheTableThroughNoMembersLink) {
  vault_test::SharedVaultRoot vault;
  if (!vault.make("network-links")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const uid_t member = vault.member.pw_uid;
  const std::string network = vault.root + "/network";
  const struct {
    const char* label;
    const char* at;      // the link, below the vault's root
    const char* target;  // what it names, below the stand-in
  } kCases[] = {
      {"the working copy a link to passwd", "/network/connections.new", "/passwd"},
      {"the lock file a link to a missing file", "/network/connections.lock", "/made"},
      {"the folder a link to the stand-in", "/network", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    vault_test::write_file(network + "/connections", "\\\\srv\\share\tuser\n");
    if (std::string(c.at) == "/network") {
      ASSERT_EQ(0, std::system(("rm -rf " + network).c_str()));
    }
    ASSERT_TRUE(vault_test::link_as(vault.system + c.target, vault.root + c.at, member));
    const vault_test::Seen before = vault_test::seen(vault.system);
    const vault_test::Seen passwd = vault_test::seen(vault.system + "/passwd");
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNEXP_NET_ERR), WNetCancelConnection2A("\\\\srv\\share", 0, FALSE));
    EXPECT_TRUE(before == vault_test::seen(vault.system));
    EXPECT_TRUE(passwd == vault_test::seen(vault.system + "/passwd"));
    const std::vector<platform::EventRecord> events = platform::read_event_file(platform::event_log_file());
    const std::string why = events.empty() ? std::string() : events.back().strings.at(0);
    EXPECT_NE(why.find(vault.root + c.at), std::string::npos) << why;
    EXPECT_NE(why.find("symbolic link of account " + std::to_string(member)), std::string::npos) << why;
    ASSERT_EQ(0, std::system(("rm -rf " + network).c_str()));
  }
}

// A service account of the vault's group made the table's folder and its
// lock file, and keeps the lock: root's call ends at the lock's bound, the
// event log naming the holder, and the table stays as it was.
TEST(NetworkConnectionsTest, AMembersLockOnTheTableEndsRootsCallAtItsBound) {
  ASSERT_EQ(0, ::chmod(vault_test::root().c_str(), 0711));  // for the member to reach its folder
  vault_test::SharedVaultRoot vault;
  if (!vault.make("network-lock")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const std::string network = vault.root + "/network";
  const std::string table = "\\\\srv\\share\tuser\n";
  vault_test::write_file(network + "/connections", table);
  vault_test::write_file(network + "/connections.lock", "");
  for (const std::string& path : {network, network + "/connections", network + "/connections.lock"}) {
    ASSERT_EQ(0, ::chown(path.c_str(), vault.member.pw_uid, vault.group));
  }
  ASSERT_EQ(0, ::chmod(network.c_str(), 0700));
  vault_test::FlockHolder holder(vault.member, network + "/connections.lock", O_RDWR);
  ASSERT_TRUE(holder.holds());
  {
    const vault_test::LockWaits short_waits(std::chrono::milliseconds(300));
    // In a child of root's, so that a call that never ends is seen as such.
    vault_test::ForkedChild canceller([](vault_test::ForkedChild&) {
      return WNetCancelConnection2A("\\\\srv\\share", 0, FALSE) == static_cast<DWORD>(ERROR_UNEXP_NET_ERR) ? 0 : 1;
    });
    EXPECT_EQ(0, canceller.wait_for(120)) << "1: another answer, -2: never ended";
  }
  const std::vector<platform::EventRecord> events = platform::read_event_file(platform::event_log_file());
  const std::string why = events.empty() ? std::string() : events.back().strings.at(0);
  EXPECT_NE(why.find("process " + std::to_string(holder.pid())), std::string::npos) << why;
  holder.let_go();
  EXPECT_EQ(0, holder.wait());
  EXPECT_EQ(table, vault_test::file_contents(network + "/connections"));
}

}  // namespace
