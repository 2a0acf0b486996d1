/*
 * Compares the reported figures with sysinfo(), a second source for the same machine, and checks
 * that a wrong structure size is refused.
 */
#include "platform/memory_status.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include "platform/last_error.h"

namespace {

TEST(MemoryStatus, FiguresAgreeWithSysinfo) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  struct sysinfo info;
  ASSERT_EQ(0, ::sysinfo(&info));
  EXPECT_EQ(static_cast<ULONGLONG>(info.totalram) * info.mem_unit / 1024, status.ullTotalPhys / 1024);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  // The load was computed from kB and is checked in bytes; the factor 1024 cancels out, so the
  // rounding is the same.
  EXPECT_EQ(status.dwMemoryLoad, (status.ullTotalPhys - status.ullAvailPhys) * 100 / status.ullTotalPhys);

  // dwLength stays 0 here, which is not the size of the structure.
  MEMORYSTATUSEX wrong = {};
  EXPECT_FALSE(GlobalMemoryStatusEx(&wrong));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
