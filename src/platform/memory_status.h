#pragma once
// The machine's memory figures as GlobalMemoryStatusEx gives them, read
// from /proc/meminfo: the load is the share of physical memory not
// available to new work (MemAvailable), as Windows counts its load.

#include "platform/win_types.h"

struct MEMORYSTATUSEX {
  DWORD dwLength;      // set to sizeof(MEMORYSTATUSEX) by the caller
  DWORD dwMemoryLoad;  // percent, 0 to 100
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};

// FALSE with ERROR_INVALID_PARAMETER for a wrong dwLength, or with the
// error of reading /proc/meminfo.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
