/*
 * Checks that a SID with one sub-authority yields filled-in attributes reporting mode 0660 and the
 * requested access mask, and that a bad sub-authority count yields attributes of zero length.
 */
#include "foundation/nt_security_info.h"

#include <gtest/gtest.h>

#include "platform/sync_objects.h"

namespace {

TEST(VNTSecurityInfo, EveryoneBecomesTheObjectModeWithTheAccessAsked) {
  EXPECT_EQ(OS_UNKNOWN, GetWindowsPlatform());
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, MUTEX_ALL_ACCESS);
  ASSERT_TRUE(security.IsValid());
  SECURITY_ATTRIBUTES* attributes = security.GetSecurityAttributes();
  ASSERT_NE(nullptr, attributes);
  EXPECT_EQ(12u, attributes->nLength);
  EXPECT_TRUE(attributes->bInheritHandle);
  EXPECT_NE(nullptr, attributes->lpSecurityDescriptor);
  EXPECT_EQ(0660u, security.objectMode());
  EXPECT_EQ(MUTEX_ALL_ACCESS, security.accessMask());
}

TEST(VNTSecurityInfo, SidWithoutSubAuthoritiesIsInvalid) {
  // The accepted range is 1 to 15, so 0 and 16 lie just outside its two ends. The returned pointer
  // is still non-null; nLength 0 marks the failure.
  for (unsigned char count : {0, 16}) {
    VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, count, 0, 0, 0, SEMAPHORE_ALL_ACCESS);
    EXPECT_FALSE(security.IsValid());
    EXPECT_EQ(0u, security.GetSecurityAttributes()->nLength);
  }
}

}  // namespace
