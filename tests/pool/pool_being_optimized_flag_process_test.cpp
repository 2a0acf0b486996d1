// PoolBeingOptimizedFlag: one holder across processes and within a thread,
// freed by its holder's end or death, once, whatever copies were made.
#include <gtest/gtest.h>

#include <memory>

#include "database/task_data_object.h"
#include "pool/pool_being_optimized_flag.h"
#include "tests/support/forked_child.h"

namespace {

using Pool::Locking::PoolBeingOptimizedFlag;
using vault_test::ForkedChild;

DataObjects::TaskDataObject task() {
  DataObjects::TaskDataObject record;
  record.name = "Monthly M";
  record.guid = "{0B7F1A60-0000-4000-8000-0000000000B2}";
  return record;
}

// In a child: takes the flag and holds it until the parent says go.
std::unique_ptr<ForkedChild> holder() {
  auto child = std::make_unique<ForkedChild>([](ForkedChild& self) {
    PoolBeingOptimizedFlag flag(task());
    if (!flag.set()) return 1;
    self.ready_and_wait();
    return 0;
  });
  EXPECT_TRUE(child->await_ready());
  return child;
}

// In a child: 0 when set takes the flag, 1 when not.
int setInChild() {
  ForkedChild child([](ForkedChild&) { return PoolBeingOptimizedFlag(task()).set() ? 0 : 1; });
  return child.wait();
}

TEST(PoolBeingOptimizedFlagTest, OneHolderAcrossProcesses) {
  PoolBeingOptimizedFlag flag(task());
  auto child = holder();
  EXPECT_FALSE(flag.set());
  child->go();
  EXPECT_EQ(0, child->wait());
  EXPECT_TRUE(flag.set());
  EXPECT_EQ(1, setInChild());
}

TEST(PoolBeingOptimizedFlagTest, OneHolderWithinOneThread) {
  PoolBeingOptimizedFlag second(task());
  {
    PoolBeingOptimizedFlag first(task());
    EXPECT_TRUE(first.set());
    EXPECT_TRUE(first.set());  // still its own
    EXPECT_FALSE(second.set());
  }
  EXPECT_TRUE(second.set());
}

TEST(PoolBeingOptimizedFlagTest, FreeOnceItsHolderIsKilled) {
  // This process keeps the event, so it outlives the killed holder's handle.
  PoolBeingOptimizedFlag flag(task());
  auto child = holder();
  EXPECT_FALSE(flag.set());
  child->kill();
  EXPECT_EQ(-1, child->wait());
  EXPECT_TRUE(flag.set());
  EXPECT_EQ(1, setInChild());
}

TEST(PoolBeingOptimizedFlagTest, AnObjectThatNeverHeldItLeavesItTaken) {
  PoolBeingOptimizedFlag holding(task());
  ASSERT_TRUE(holding.set());
  {
    PoolBeingOptimizedFlag refused(task());
    EXPECT_FALSE(refused.set());
  }
  { PoolBeingOptimizedFlag untried(task()); }
  EXPECT_EQ(1, setInChild());
  PoolBeingOptimizedFlag later(task());
  EXPECT_FALSE(later.set());
}

TEST(PoolBeingOptimizedFlagTest, ACopyTakesTheFlagOverAndFreesItOnce) {
  PoolBeingOptimizedFlag other(task());
  PoolBeingOptimizedFlag other2(task());
  {
    std::unique_ptr<PoolBeingOptimizedFlag> copy;
    {
      PoolBeingOptimizedFlag original(task());
      ASSERT_TRUE(original.set());
      copy.reset(new PoolBeingOptimizedFlag(original));
    }
    // The source gave the mark up: its end left the flag taken.
    EXPECT_FALSE(other.set());
    PoolBeingOptimizedFlag assigned(task());
    assigned = *copy;
    copy.reset();
    EXPECT_FALSE(other.set());
  }
  // Freed once: one taker gets it.
  EXPECT_TRUE(other.set());
  EXPECT_FALSE(other2.set());
}

}  // namespace
