#include "formats/mount_lock.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Pool
