#pragma once
// A local account for logon and impersonation tests, and the private PAM
// configuration (pam_unix) that LogonUserA reads through VAULT_PAM_CONFDIR.
// The account is added with useradd when missing and given its password
// with chpasswd each time, under a lock, so parallel tests and earlier runs
// that left it behind do no harm. Needs root, as the vault itself.

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

namespace vault_test {

struct TestAccount {
  std::string name;
  std::string password;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Empty when the account is ready and PAM is configured for this process;
// otherwise why it cannot be (not root, tools missing).
std::string prepareTestAccount(TestAccount& account);

}  // namespace vault_test

// Skips the calling test when the account cannot be had.
#define VAULT_REQUIRE_TEST_ACCOUNT(account)                                      \
  do {                                                                           \
    const std::string vaultAccountMissing = ::vault_test::prepareTestAccount(account); \
    if (!vaultAccountMissing.empty()) GTEST_SKIP() << vaultAccountMissing;       \
  } while (0)
