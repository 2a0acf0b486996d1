#include "formats/mount_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"

namespace Pool {
namespace {

const char kGuid[] = "5b0c2b4e-0000-4000-8000-0000000000a1";

// A mount in another process keeps every spelling of its task's GUID out
// until it ends, and a killed one leaves the lock free; this process's own
// hold is no other mount.
TEST(MountLockTest, AMountInAnotherProcessHoldsTheTaskUntilItEnds) {
  EXPECT_FALSE(MountLock::heldElsewhere(kGuid));
  {
    MountLock own(kGuid);
    EXPECT_FALSE(MountLock::heldElsewhere(kGuid));
  }
  vault_test::ForkedChild mount([](vault_test::ForkedChild& self) {
    MountLock lock(kGuid);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(mount.await_ready());
  const std::string other = "{5B0C2B4E-0000-4000-8000-0000000000A1}";
  EXPECT_TRUE(MountLock::heldElsewhere(other));
  EXPECT_EQ("Task " + other + " is being mounted by another process",
            vault_test::raisedText([&] { MountLock second(other); }));
  EXPECT_FALSE(MountLock::heldElsewhere("5b0c2b4e-0000-4000-8000-0000000000a2"));
  mount.kill();
  mount.wait();
  EXPECT_FALSE(MountLock::heldElsewhere(other));
}

// Where the mutex cannot be made (here its folder is refused), no mount
// is under way that anyone knows of: the probe and the lock raise the
// error with its reason, rather than "another mount" (which once refused
// every mount after each boot, the folder not yet made).
TEST(MountLockTest, AnOpenThatFailsIsRaisedWithItsReasonNotTakenForAHolder) {
  vault_test::ForkedChild refused([](vault_test::ForkedChild&) {
    ::setenv("VAULT_IPC_DIR", "relative-ipc", 1);
    const std::string expected = "Failed to create Mutex Global\\TaskMount_" + std::string(kGuid) + ". (161): ";
    for (const std::string& raised : {vault_test::raisedText([] { MountLock::heldElsewhere(kGuid); }),
                                      vault_test::raisedText([] { MountLock lock(kGuid); })}) {
      if (raised.compare(0, expected.size(), expected) != 0) return 1;
      if (raised.find("is a relative path (VAULT_IPC_DIR)") == std::string::npos) return 2;
    }
    return 0;
  });
  EXPECT_EQ(0, refused.wait());
}

}  // namespace
}  // namespace Pool
