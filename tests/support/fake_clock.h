#pragma once
// One fake clock for the date and the tick count: `ms` milliseconds since
// 1601, read through the time functions' injectable source and moved by the
// test. Sleeps return at once.

#include "foundation/os_time.h"
#include "platform/win_time.h"

namespace vault_test {

struct FakeClock {
  static inline ULONGLONG ms = 13000000000000ULL;  // in 2012
  static void getSystemTime(SYSTEMTIME* st) {
    FILETIME ft = platform::u64_to_filetime(ms * 10000);
    FileTimeToSystemTime(&ft, st);
  }
  static BOOL frequency(LARGE_INTEGER* f) {
    f->QuadPart = 1000;
    return TRUE;
  }
  static BOOL counter(LARGE_INTEGER* c) {
    c->QuadPart = static_cast<LONGLONG>(ms);
    return TRUE;
  }
  static DWORD tickCount() { return static_cast<DWORD>(ms); }
  static void sleep(DWORD) {}
  static os_time::Source source() { return {getSystemTime, frequency, counter, tickCount, sleep}; }
};

}  // namespace vault_test
