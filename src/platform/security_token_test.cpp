/*
 * Takes one token through its life: opened, asked for the size it needs, read, closed, and refused
 * after that.
 */
#include "platform/security_token.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"

namespace {

TEST(SecurityTokenTest, StatisticsNameTheProcessIdentity) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The failing call must still store the size, which the second call then passes as its length.
  EXPECT_FALSE(GetTokenInformation(token, TokenStatistics, nullptr, 0, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  ASSERT_EQ(sizeof(TOKEN_STATISTICS), size);

  TOKEN_STATISTICS stats{};
  ASSERT_TRUE(GetTokenInformation(token, TokenStatistics, &stats, size, &size));
  EXPECT_EQ(static_cast<DWORD>(::geteuid()), stats.AuthenticationId.LowPart);
  EXPECT_EQ(static_cast<LONG>(::getsid(0)), stats.AuthenticationId.HighPart);
  EXPECT_EQ(static_cast<DWORD>(::getpid()), stats.TokenId.LowPart);
  EXPECT_TRUE(CloseHandle(token));
  // The buffer and size are still good, so only the closed handle can fail this call.
  EXPECT_FALSE(GetTokenInformation(token, TokenStatistics, &stats, size, &size));  // closed
}

}  // namespace
