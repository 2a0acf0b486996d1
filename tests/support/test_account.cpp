#include "tests/support/test_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tests/support/vault_test_environment.h"

extern char** environ;

namespace vault_test {

namespace {

constexpr const char* kAccount = "vaulttest";
constexpr const char* kPassword = "Vault-Test-7q";

// Runs `argv` with `input` on its standard input; its exit code, -1 when it
// could not start.
int run(const std::vector<const char*>& argv, const std::string& input) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
  std::vector<char*> args;
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[0]);
  if (rc != 0) {
    ::close(pipeEnds[1]);
    return -1;
  }
  const ssize_t written = ::write(pipeEnds[1], input.data(), input.size());
  ::close(pipeEnds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (written != static_cast<ssize_t>(input.size())) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  std::string failure;
  if (!lookUp(account) &&
      run({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", kAccount}, "") !=
          0) {
    failure = "useradd failed";
  } else if (run({"/usr/sbin/chpasswd"}, account.name + ":" + account.password + "\n") != 0) {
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
