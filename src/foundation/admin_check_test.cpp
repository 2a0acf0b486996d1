/*
 * Compares the answer with geteuid for whichever user runs the test; as root it also forks a child
 * that drops its ids and reports back through its exit code.
 */
#include "foundation/admin_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace {

TEST(AdminCheck, FollowsTheEffectiveUser) {
  EXPECT_EQ(geteuid() == 0, IsAdminRunning());
  if (geteuid() != 0) {
    EXPECT_THROW(checkAdministrator(), std::exception);
    return;
  }
  EXPECT_NO_THROW(checkAdministrator());
  // A child that gives up root is no administrator any more.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    if (IsAdminRunning()) _exit(3);
    try {
      checkAdministrator();
    } catch (const std::exception& e) {
      _exit(std::string(e.what()) == "The application is not running under administrator privileges." ? 0 : 4);
    }
    // Reached only if checkAdministrator returned without throwing; each failing step has its own
    // code from 2 to 5.
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
