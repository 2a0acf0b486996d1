// GoogleTest main for every test program: a fresh VAULT_ROOT, a folder of
// its own for the named objects (VAULT_IPC_DIR) and a unique IPC prefix per
// process, removed again at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/vault_test_environment.h"

// Leaks of libraries we call and cannot mend: libsmbclient keeps the old
// log-file name each time a context is made (Samba's debug_set_logfile,
// through talloc, whose frames the fast unwinder does not get past);
// gss-ntlmssp fetches OpenSSL digests it never frees, one set per exchange.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\nleak:gssntlmssp.so\n"; }

// clang 14's sanitizer runtime takes a thread-local block of a library
// loaded at run time (libsmbclient's tevent and heimbase) that starts 16
// bytes into a page for one of glibc 2.19's, and reads the two words before
// it, the allocator's header, as the block's address and size: the leak
// check at the process's end then crashes scanning there. Since glibc 2.25
// the loader takes these blocks from malloc, and the leak check scans
// whatever the loader allocated, so not following them loses nothing.
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vault-test-XXXXXX";
  if (!::mkdtemp(&pattern[0])) return 2;
  const std::string root = pattern;
  for (const char* dir : {"/drives/c", "/unc", "/registry", "/eventlog"}) vault_test::make_dirs(root + dir);

  // The named objects' folder: in memory where the machine has /dev/shm.
  std::string objects = "/dev/shm/vault-test-XXXXXX";
  if (!::mkdtemp(&objects[0])) objects = root + "/ipc";

  std::random_device random;
  std::string prefix = "vt" + std::to_string(::getpid()) + "_" + std::to_string(random() % 100000) + ".";
  ::setenv("VAULT_ROOT", root.c_str(), 1);
  ::setenv("VAULT_IPC_PREFIX", prefix.c_str(), 1);
  ::setenv("VAULT_IPC_DIR", objects.c_str(), 1);

  int result = RUN_ALL_TESTS();

  if (!std::getenv("VAULT_KEEP_TEST_ROOT")) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::filesystem::remove_all(objects, ignored);
  }
  return result;
}
