/*
 * Checks the process services against the running system as well as against fixed values. The
 * capability test compares two independent ways of asking the kernel, and the logon and rights
 * tests work with an account supplied by TestAccount. The rights test first writes its own table
 * to the registry and then queries it, so the values must be set before the first check.
 */
#include "jobs/process_services.h"

#include <gtest/gtest.h>

#include <grp.h>

#include <fstream>
#include <string>

#include "platform/account_rights.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "tests/support/test_account.h"

TEST(TaskDisableTexts, ByWorkingStatus) {
  struct Case {
    std::uint32_t status;
    std::string text;
    int code;
  };
  // The cases cover the three rows of the table, the first status past its end, and the largest
  // 32-bit value, which would show a missing bounds check.
  const Case cases[] = {{0, "disabled task", 4478}, {1, "disabled feature", 4485}, {2, "suspected task", 4486},
                        {3, "", 0},                 {5, "", 0},                  {0xFFFFFFFFu, "", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, getTaskDisableString(c.status)) << c.status;
    EXPECT_EQ(c.code, getTaskDisableCode(c.status)) << c.status;
  }
}

// The effective capability set from /proc, read independently of capget.
bool effectiveCapability(int capability) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "CapEff:" is 7 characters long; the number after it is hexadecimal and stoull skips the
    // blank before it. With 0000000000080000, a shift by 19 leaves 1, so capability 19 is held.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1;
  }
  return false;
}

TEST(ObtainDebugPriv, AnswersWhetherTheProcessMayTraceOthers) {
  // The expected value comes from the running process, so the test holds for privileged and
  // ordinary accounts alike.
  EXPECT_EQ(effectiveCapability(19), obtainDebugPriv());  // 19: CAP_SYS_PTRACE
}

TEST(SysAuthorizeSspi, ChecksThePasswordThroughLogon) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_TEST_ACCOUNT(account);
  EXPECT_TRUE(sys_authorize_sspi(nullptr, account.name.c_str(), account.password.c_str()));
  EXPECT_TRUE(sys_authorize_sspi(".", account.name.c_str(), account.password.c_str()));
  EXPECT_FALSE(sys_authorize_sspi("", account.name.c_str(), (account.password + "x").c_str()));
  EXPECT_FALSE(sys_authorize_sspi("", account.name.c_str(), nullptr));
  // The password is right here, so only the domain can cause the refusal.
  EXPECT_FALSE(sys_authorize_sspi("OTHERDOMAIN", account.name.c_str(), account.password.c_str()));
  EXPECT_FALSE(sys_authorize_sspi(nullptr, nullptr, nullptr));
}

TEST(SysCheckSingleUserPriv, RightsTable) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_TEST_ACCOUNT(account);
  const struct group* own = ::getgrgid(account.gid);
  ASSERT_NE(nullptr, own);
  // getgrgid returns storage that a later call may overwrite, so the name is copied.
  const std::string ownGroup = own->gr_name;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, platform::kAccountRightsKey, 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const auto set = [&](const char* right, const std::string& holder) {
    // The size of a REG_SZ value includes the terminating zero, hence the added 1.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, right, 0, REG_SZ, reinterpret_cast<const BYTE*>(holder.c_str()),
                                            static_cast<DWORD>(holder.size() + 1)));
  };
  set("SeServiceLogonRight", ownGroup);
  set("SeBatchLogonRight", "*");
  set("SeTcbPrivilege", "root");
  RegCloseKey(key);
  char computer[261];
  DWORD size = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &size));

  const char* user = account.name.c_str();
  EXPECT_TRUE(sys_check_single_user_priv(user, "SeServiceLogonRight", nullptr));   // a member
  EXPECT_TRUE(sys_check_single_user_priv(user, "SeServiceLogonRight", "."));
  EXPECT_TRUE(sys_check_single_user_priv(user, "SeServiceLogonRight", computer));
  EXPECT_FALSE(sys_check_single_user_priv(user, "seservicelogonright", ""));       // names are exact
  EXPECT_TRUE(sys_check_single_user_priv(user, "SeBatchLogonRight", ""));          // every account
  EXPECT_FALSE(sys_check_single_user_priv(user, "SeTcbPrivilege", ""));            // not a member
  EXPECT_FALSE(sys_check_single_user_priv(user, "SeUnlisted", ""));

  testing::internal::CaptureStdout();
  EXPECT_FALSE(sys_check_single_user_priv(user, "SeServiceLogonRight", "ELSEWHERE"));
  // This right is held by every account, yet an unknown account is refused, because its lookup
  // fails before the rights of every account are read.
  EXPECT_FALSE(sys_check_single_user_priv("no-such-account-here", "SeBatchLogonRight", ""));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Could not determine domain controller, check privilege failed")) << log;
  // 1332 is ERROR_NONE_MAPPED, the code thrown with the SID message.
  EXPECT_NE(std::string::npos, log.find("Could not check user privilege set : Couldn't get account SID (code : 1332)"))
      << log;
}
