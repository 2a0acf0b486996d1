/*
 * Makes a local account ready for logon tests. It checks for root and the two tools, then under a
 * file lock adds the account if missing, sets its password and reads its ids. Last it writes a PAM
 * service file below root() and points this process's environment at it.
 */
#include "tests/support/test_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/run_program.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

namespace {

constexpr const char* kAccount = "vaulttest";
constexpr const char* kPassword = "Vault-Test-7q";

bool lookUp(TestAccount& account) {
  const passwd* entry = ::getpwnam(account.name.c_str());
  if (!entry) return false;
  account.uid = entry->pw_uid;
  account.gid = entry->pw_gid;
  return true;
}

}  // namespace

std::string prepareTestAccount(TestAccount& account) {
  if (::geteuid() != 0) return "logon tests need root (PAM reads the shadow file)";
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/chpasswd"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  account.name = kAccount;
  account.password = kPassword;

  // One test process at a time edits the account files.
  const int lock = ::open("/tmp/vault-test-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return "cannot lock /tmp/vault-test-account.lock";
  // Failures are collected here instead of returned, so each path from this point reaches the
  // close that drops the lock.
  std::string failure;
  // This lookUp already fills uid and gid when the account exists, and then useradd is not run.
  // The last lookUp picks up the ids of an account just added.
  if (!lookUp(account) &&
      runProgram({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", kAccount}, "") !=
          0) {
    failure = "useradd failed";
  } else if (runProgram({"/usr/sbin/chpasswd"}, account.name + ":" + account.password + "\n") != 0) {
    failure = "chpasswd failed";
  } else if (!lookUp(account)) {
    failure = "the account is not found after useradd";
  }
  ::close(lock);
  if (!failure.empty()) return failure;

  const std::string confdir = root() + "/pam";
  write_file(confdir + "/vault", "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
  ::setenv("VAULT_PAM_CONFDIR", confdir.c_str(), 1);
  return std::string();
}

}  // namespace vault_test
