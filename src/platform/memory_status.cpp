/*
 * Fills the Windows memory figures from the kB lines of /proc/meminfo and the process's address
 * space limit. GlobalMemoryStatusEx checks the caller's structure, lets readMeminfo collect four
 * numbers, then derives the load and the byte counts from them. A failing readMeminfo passes its
 * reason on through errno.
 */
#include "platform/memory_status.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/last_error.h"

namespace {

// The kB figures of the named lines; false when MemTotal is missing.
bool readMeminfo(ULONGLONG& total, ULONGLONG& available, ULONGLONG& swapTotal, ULONGLONG& swapFree) {
  // The "e" opens the file close-on-exec, so a child started meanwhile does not inherit it.
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  if (!file) return false;
  total = available = swapTotal = swapFree = 0;
  bool haveAvailable = false;
  ULONGLONG freeKb = 0;
  // Each line "Name: <n> kB" that we read, and where it goes.
  const struct {
    // The name is a literal part of the format, so sscanf only answers 1 on the line that starts
    // with it.
    const char* format;
    ULONGLONG* target;
  } fields[] = {{"MemTotal: %llu kB", &total},
                {"MemAvailable: %llu kB", &available},
                {"MemFree: %llu kB", &freeKb},
                {"SwapTotal: %llu kB", &swapTotal},
                {"SwapFree: %llu kB", &swapFree}};
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    for (const auto& field : fields) {
      unsigned long long value = 0;
      if (std::sscanf(line, field.format, &value) != 1) continue;
      *field.target = value;
      // A flag and not a test for zero, because 0 kB available is a possible reading.
      if (field.target == &available) haveAvailable = true;
      break;
    }
  }
  std::fclose(file);
  if (!haveAvailable) available = freeKb;  // kernels before 3.14
  // A missing line sets no errno by itself, and the caller turns errno into the last error.
  if (total == 0) errno = EIO;
  return total != 0;
}

}  // namespace

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG total, available, swapTotal, swapFree;
  if (!readMeminfo(total, available, swapTotal, swapFree)) {
    platform::set_last_error_from_errno(errno);
    return FALSE;
  }
  // The values are unsigned: without this cap a larger available figure would wrap the subtraction
  // below.
  if (available > total) available = total;
  // With 16000 kB in total and 4000 available this gives 12000 * 100 / 16000 = 75. total is not 0
  // here, since readMeminfo fails in that case.
  status->dwMemoryLoad = static_cast<DWORD>((total - available) * 100 / total);
  status->ullTotalPhys = total * 1024;
  status->ullAvailPhys = available * 1024;
  // Windows counts physical memory into its page file figures, so swap is added to it.
  status->ullTotalPageFile = (total + swapTotal) * 1024;
  status->ullAvailPageFile = (available + swapFree) * 1024;
  struct rlimit limit;
  const ULONGLONG addressSpace = ULONGLONG{1} << 47;  // the user half of x86-64
  status->ullTotalVirtual =
      ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : addressSpace;
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}
