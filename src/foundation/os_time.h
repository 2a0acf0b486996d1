#pragma once
// Windows time and the system's date record: conversions both ways, the local
// zone's offset, a millisecond tick count and sleeping.

#include <cstdint>

#include "foundation/iso_time.h"
#include "platform/win_time.h"

// A Windows FILETIME: 100 ns intervals since 1601-01-01 UTC; 0 means not set.
typedef FILETIME sysdate;

// `sys` null or 0 means now. The record is UTC (zone 0), millisecond precise.
int sys_sys2iso(isotime* iso, const sysdate* sys);
// Now (UTC) as whole seconds since 1970 and the millisecond within the
// second: what sys_sys2iso(iso, nullptr) reads, not taken apart into fields,
// for callers that keep the rest of a time from one call to the next.
struct UnixTime {
  std::int64_t seconds = 0;
  int milliseconds = 0;
};
UnixTime sys_unixNow();
// Non-zero on success; `sys` is 0 after a failure.
int sys_iso2sys(sysdate* sys, const isotime* iso);
// The local zone's offset in minutes, positive east; -2047 when unknown.
int sys_gettzbias();
// Milliseconds from the performance counter.
unsigned long long getTickCount64();
// Sleeps `seconds` seconds (not milliseconds); returns 1.
int sys_sleep(int seconds);

namespace os_time {

// What the time functions read and how they wait. Tests install their own
// (before other threads start) to fix the clock or skip the wait.
struct Source {
  void (*getSystemTime)(SYSTEMTIME* now);
  BOOL (*queryPerformanceFrequency)(LARGE_INTEGER* frequency);
  BOOL (*queryPerformanceCounter)(LARGE_INTEGER* count);
  DWORD (*getTickCount)();
  void (*sleep)(DWORD milliseconds);
};

// The system's own clock, counter and sleep.
const Source& systemSource();

// The source the time functions use now.
const Source& source();

// Installs `source` and returns the one it replaces.
Source setSource(const Source& source);

}  // namespace os_time
