/*
 * Drives the token calls from end to end and reads the thread's identity straight from the kernel,
 * not from what the calls report. The first test uses the process's own token and the second logs
 * on a real test account, then impersonates and reverts. Both leave the thread with the identity
 * it started with, so that later tests are not affected.
 */
#include "platform/logon.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "tests/support/test_account.h"

namespace {

// An id of -1 is invalid, so setfsuid changes nothing and answers the current value.
uid_t threadFsuid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }

std::vector<gid_t> threadGroups() {
  // The first getgroups call only counts, the second fills the list and trims it to what was
  // stored.
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

// The lower-case form serves to show that the domain is compared without regard to case.
std::string computerName(bool lower) {
  char name[260] = {};
  DWORD size = sizeof(name);
  GetComputerNameA(name, &size);
  std::string text(name);
  if (lower) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

TEST(LogonTest, PrivilegesAreLookedUpAndEnablingThemChangesNothing) {
  LUID luid = {};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_TCB_NAME, &luid));
  EXPECT_EQ(7u, luid.LowPart);
  EXPECT_FALSE(LookupPrivilegeValueA("", "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(ERROR_NO_SUCH_PRIVILEGE, GetLastError());

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES privileges = {1, {{luid, SE_PRIVILEGE_ENABLED}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  // The process's own token: impersonating it leaves the thread as it was.
  const uid_t before = threadFsuid();
  EXPECT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(before, threadFsuid());
  EXPECT_TRUE(RevertToSelf());
  EXPECT_TRUE(CloseHandle(token));
  // The handle is closed now, so each call that takes a token must refuse it.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  EXPECT_FALSE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_TRUE(RevertToSelf());  // impersonating nobody
}

TEST(LogonTest, LocalAccountsLogOnUnderEveryNameOfThisMachine) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_TEST_ACCOUNT(account);
  struct Case {
    std::string user;
    std::string domain;
    std::string password;
    DWORD error;  // ERROR_SUCCESS: logged on
  } cases[] = {
      {account.name, "", account.password, ERROR_SUCCESS},
      {account.name, ".", account.password, ERROR_SUCCESS},
      {account.name, computerName(true), account.password, ERROR_SUCCESS},
      {account.name, "ELSEWHERE", account.password, ERROR_LOGON_FAILURE},
      {account.name, ".", "wrong", ERROR_LOGON_FAILURE},
      {account.name, ".", "", ERROR_LOGON_FAILURE},
      {"vault-no-such-user", ".", "x", ERROR_LOGON_FAILURE},
      {"", ".", "x", ERROR_INVALID_PARAMETER},
  };
  // Compared again at the end, so a token left in the table by any row, including the refused
  // ones, is noticed.
  const std::size_t handles = platform::open_handle_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "@" + c.domain + ":" + c.password);
    HANDLE token = nullptr;
    const BOOL ok = LogonUserA(c.user.c_str(), c.domain.c_str(), c.password.c_str(), LOGON32_LOGON_INTERACTIVE,
                               LOGON32_PROVIDER_DEFAULT, &token);
    // Both sides are reduced to bool, as a BOOL may be any nonzero value.
    EXPECT_EQ(c.error == ERROR_SUCCESS, ok != FALSE);
    if (!ok) {
      EXPECT_EQ(c.error, GetLastError());
      continue;
    }
    // Taken before the switch, to be compared with the list after the revert.
    const std::vector<gid_t> groups = threadGroups();
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(account.uid, threadFsuid());
    // The test account is in its own group only, so none of the original groups may remain.
    EXPECT_EQ(std::vector<gid_t>{account.gid}, threadGroups());
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));  // again: the revert still goes back to root
    ASSERT_TRUE(RevertToSelf());
    // The test expects to have started as root, whose fsuid is 0.
    EXPECT_EQ(0u, threadFsuid());
    EXPECT_EQ(groups, threadGroups());
    CloseHandle(token);
  }
  EXPECT_EQ(handles, platform::open_handle_count());
}

}  // namespace
