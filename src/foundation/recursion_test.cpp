/*
 * Checks the nesting levels that guards report for equal and different names, on a second thread,
 * and through copies and assignment.
 */
#include "foundation/recursion.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(RecursionTest, NestedGuardsCountPerNameAndThread) {
  {
    Recursion outer("f");
    Recursion middle("f");
    Recursion other("g");
    Recursion inner("f");
    EXPECT_EQ(0, outer.nestedLevel());
    EXPECT_EQ(1, middle.nestedLevel());
    EXPECT_EQ(0, other.nestedLevel());
    EXPECT_EQ(2, inner.nestedLevel());

    // Starts at a level no guard here has, so the 0 must come from the thread.
    std::uint16_t onOtherThread = 99;
    std::thread([&] { onOtherThread = Recursion("f").nestedLevel(); }).join();
    EXPECT_EQ(0, onOtherThread);
  }
  // The three "f" guards took the count from 2 to 65535, and this one wraps it to 0.
  Recursion again("f");
  EXPECT_EQ(0, again.nestedLevel());
  Recursion nested("f");
  EXPECT_EQ(1, nested.nestedLevel());
}

// A copy that ends must not give back a count it never took.
TEST(RecursionTest, CopiesKeepTheLevelWithoutCounting) {
  Recursion outer("h");
  {
    Recursion copy(outer);
    EXPECT_EQ(0, copy.nestedLevel());
    Recursion assigned("x");
    assigned = outer;
    EXPECT_EQ(0, assigned.nestedLevel());
  }
  Recursion inner("h");
  EXPECT_EQ(1, inner.nestedLevel());
  // Assignment gave back the count of "x"; otherwise this level would be 1.
  EXPECT_EQ(0, Recursion("x").nestedLevel());
}

}  // namespace
