/*
 * Uses two real events to check that a holder closes its handle on replacement and at scope end.
 */
#include "foundation/handle_holder.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace {

// The zero timeout returns at once: an unsignalled open event gives WAIT_TIMEOUT, and a closed
// handle gives WAIT_FAILED.
bool isOpen(HANDLE handle) { return WaitForSingleObject(handle, 0) != WAIT_FAILED; }

TEST(HandleHolderTest, ClosesWhatItHoldsWhenReplacedOrEnded) {
  EXPECT_EQ(nullptr, static_cast<HANDLE>(hServerStopEvent));  // empty at load
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  {
    HandleHolder holder;
    holder = first;
    EXPECT_EQ(first, static_cast<HANDLE>(holder));
    holder = first;  // the same handle again stays open
    EXPECT_TRUE(isOpen(first));
    holder = second;
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
  }
  EXPECT_FALSE(isOpen(second));
}

}  // namespace
