// Interrupt requests between processes: requesters in children, the parent
// polling a checker of the same task, requesters ending or killed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/task_data_object.h"
#include "pool/interrupt_request.h"
#include "pool/job_interrupted_exception.h"
#include "pool/pool_op_interrupt_checker.h"
#include "tests/support/forked_child.h"

namespace {

using vault_test::ForkedChild;

DataObjects::TaskDataObject task() {
  DataObjects::TaskDataObject record;
  record.name = "Weekly W";
  record.guid = "{1D7E2A00-0000-4000-8000-0000000000A1}";
  return record;
}

// In a child: raises a request and holds it until the parent says go.
int requestAndHold(ForkedChild& self) {
  Pool::InterruptRequest request(task());
  request.SetInterrupt();
  self.ready_and_wait();
  return 0;
}

std::unique_ptr<ForkedChild> requester() {
  auto child = std::make_unique<ForkedChild>(requestAndHold);
  EXPECT_TRUE(child->await_ready());
  return child;
}

TEST(InterruptRequestProcessTest, TheFlagStaysUntilTheSecondOfTwoRequestersEndsInEitherOrder) {
  for (bool firstEndsFirst : {true, false}) {
    SCOPED_TRACE(firstEndsFirst);
    Pool::PoolOpInterruptChecker checker(task());
    ASSERT_FALSE(checker.interruptRequestPending());
    auto first = requester();
    auto second = requester();
    EXPECT_TRUE(checker.interruptRequestPending());
    ForkedChild& early = firstEndsFirst ? *first : *second;
    ForkedChild& late = firstEndsFirst ? *second : *first;
    early.go();
    EXPECT_EQ(0, early.wait());
    EXPECT_TRUE(checker.interruptRequestPending());
    late.go();
    EXPECT_EQ(0, late.wait());
    EXPECT_FALSE(checker.interruptRequestPending());
  }
}

TEST(InterruptRequestProcessTest, ACheckerMadeDuringARequestSeesItAtOnce) {
  auto child = requester();
  {
    Pool::PoolOpInterruptChecker checker(task());
    EXPECT_TRUE(checker.interruptRequestPending());
    try {
      checker.check();
      ADD_FAILURE() << "not interrupted";
    } catch (const Pool::JobInterruptedException& e) {
      EXPECT_EQ(Pool::JobInterruptedException::OtherApplication, e.type());
      EXPECT_STREQ("Interrupt request from other application detected for task 'Weekly W'", e.what());
    }
    child->go();
    EXPECT_EQ(0, child->wait());
    EXPECT_FALSE(checker.interruptRequestPending());
  }
  Pool::PoolOpInterruptChecker later(task());
  EXPECT_FALSE(later.interruptRequestPending());
}

// A killed requester leaves its count in the semaphore; the survivor, the
// last live requester, still clears the flag that this process polls.
TEST(InterruptRequestProcessTest, AKilledRequesterLeavesNoFlagOnceTheSurvivorEnds) {
  for (bool killFirst : {true, false}) {
    SCOPED_TRACE(killFirst);
    Pool::PoolOpInterruptChecker checker(task());
    auto first = requester();
    auto second = requester();
    ForkedChild& killed = killFirst ? *first : *second;
    ForkedChild& survivor = killFirst ? *second : *first;
    killed.kill();
    EXPECT_EQ(-1, killed.wait());
    EXPECT_TRUE(checker.interruptRequestPending());
    survivor.go();
    EXPECT_EQ(0, survivor.wait());
    EXPECT_FALSE(checker.interruptRequestPending());
    // And the next request is cleared by its own end as usual.
    {
      auto next = requester();
      EXPECT_TRUE(checker.interruptRequestPending());
      next->go();
      EXPECT_EQ(0, next->wait());
    }
    EXPECT_FALSE(checker.interruptRequestPending());
  }
}

// Killed while the only requester: no destructor ever clears the flag, which
// the checkers' handles keep; the first checker to see it finds no live
// requester and clears it.
TEST(InterruptRequestProcessTest, ALoneKilledRequesterLeavesNoFlag) {
  Pool::PoolOpInterruptChecker checker(task());
  auto child = requester();
  EXPECT_TRUE(checker.interruptRequestPending());
  child->kill();
  EXPECT_EQ(-1, child->wait());
  EXPECT_FALSE(checker.interruptRequestPending());
  EXPECT_NO_THROW(checker.check());
  Pool::PoolOpInterruptChecker later(task());
  EXPECT_FALSE(later.interruptRequestPending());
}

}  // namespace
