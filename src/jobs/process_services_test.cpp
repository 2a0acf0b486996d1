#include "jobs/process_services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/test_account.h"

TEST(TaskDisableTexts, ByWorkingStatus) {
  struct Case {
    std::uint32_t status;
    std::string text;
    int code;
  };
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
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1;
  }
  return false;
}

TEST(ObtainDebugPriv, AnswersWhetherTheProcessMayTraceOthers) {
  EXPECT_EQ(effectiveCapability(19), obtainDebugPriv());  // 19: CAP_SYS_PTRACE
}

TEST(SysAuthorizeSspi, ChecksThePasswordThroughLogon) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_TEST_ACCOUNT(account);
  EXPECT_TRUE(sys_authorize_sspi(nullptr, account.name.c_str(), account.password.c_str()));
  EXPECT_TRUE(sys_authorize_sspi(".", account.name.c_str(), account.password.c_str()));
  EXPECT_FALSE(sys_authorize_sspi("", account.name.c_str(), (account.password + "x").c_str()));
  EXPECT_FALSE(sys_authorize_sspi("", account.name.c_str(), nullptr));
  EXPECT_FALSE(sys_authorize_sspi("OTHERDOMAIN", account.name.c_str(), account.password.c_str()));
  EXPECT_FALSE(sys_authorize_sspi(nullptr, nullptr, nullptr));
}
