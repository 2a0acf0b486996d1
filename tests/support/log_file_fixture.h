#pragma once
// A fixture for tests of log files: a fixed clock and tick count (sleeps
// and advanceTicks move them on), the local zone UTC, a memory event sink, a "C:\logs" directory, and the
// thread's log closed at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "logging/batutil.h"
#include "platform/event_log.h"
#include "platform/path_map.h"
#include "tests/support/log_lines.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

class LogFileTest : public ::testing::Test {
 protected:
  // 2012-01-05 13:45:12.123 UTC unless a test sets another.
  static SYSTEMTIME& clock() {
    static SYSTEMTIME now = {2012, 1, 4, 5, 13, 45, 12, 123};
    return now;
  }

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    saved_ = os_time::setSource({&getTime, &frequency, &counter, &tickCount, &sleep});
    platform::set_event_sink(events);
    make_dirs(root() + "/drives/c/logs");
  }

  void TearDown() override {
    batutil_HouseKeep();
    batutil_RemovePrivateLogFileHandle();
    platform::set_event_sink(nullptr);
    os_time::setSource(saved_);
  }

  // The bytes of a file named by its Windows path.
  static std::string fileText(const std::string& windowsPath) {
    std::string posix;
    if (!platform::to_posix_path(windowsPath, posix)) return std::string();
    std::ifstream in(posix, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Its lines (CR LF ends), each without the time and thread prefix.
  static std::vector<std::string> fileLines(const std::string& windowsPath) {
    std::vector<std::string> lines;
    std::istringstream in(withoutLogPrefixes(fileText(windowsPath)));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Opens the thread's log in C:\logs and returns its Windows name.
  static std::string openLog() {
    batutil_LogOpen("C:\\logs", "qotest", 0, 0);
    return batutil_GetLogName();
  }

  // The lines after the four banner lines.
  static std::vector<std::string> linesAfterBanner(const std::string& name) {
    std::vector<std::string> lines = fileLines(name);
    return std::vector<std::string>(lines.begin() + std::min<std::size_t>(4, lines.size()), lines.end());
  }

  // How many lines of the current log hold `text`.
  static std::size_t countLogged(const std::string& text) {
    batutil_FlushLog();
    std::size_t count = 0;
    for (const std::string& line : fileLines(batutil_GetLogName())) count += line.find(text) != std::string::npos;
    return count;
  }

  static std::string translatedName() {
    std::string posix;
    platform::to_posix_path(batutil_GetLogName(), posix);
    return posix;
  }

  // Moves the tick count on (the clock stays).
  static void advanceTicks(DWORD milliseconds) { ticks() += milliseconds; }

  std::shared_ptr<platform::MemoryEventSink> events = std::make_shared<platform::MemoryEventSink>();

 private:
  static std::atomic<unsigned long long>& ticks() {
    static std::atomic<unsigned long long> milliseconds{1000};
    return milliseconds;
  }
  static void getTime(SYSTEMTIME* now) { *now = clock(); }
  static BOOL frequency(LARGE_INTEGER* value) {
    value->QuadPart = 1000;  // one count a millisecond
    return TRUE;
  }
  static BOOL counter(LARGE_INTEGER* value) {
    value->QuadPart = static_cast<LONGLONG>(ticks().load());
    return TRUE;
  }
  static DWORD tickCount() { return static_cast<DWORD>(ticks().load()); }
  // Moves the clock on by whole seconds.
  static void sleep(DWORD milliseconds) {
    advanceTicks(milliseconds);
    std::tm t{};
    SYSTEMTIME& now = clock();
    t.tm_year = now.wYear - 1900;
    t.tm_mon = now.wMonth - 1;
    t.tm_mday = now.wDay;
    t.tm_hour = now.wHour;
    t.tm_min = now.wMinute;
    t.tm_sec = now.wSecond + static_cast<int>(milliseconds / 1000);
    const std::time_t moved = ::timegm(&t);
    ::gmtime_r(&moved, &t);
    now.wYear = static_cast<WORD>(t.tm_year + 1900);
    now.wMonth = static_cast<WORD>(t.tm_mon + 1);
    now.wDay = static_cast<WORD>(t.tm_mday);
    now.wHour = static_cast<WORD>(t.tm_hour);
    now.wMinute = static_cast<WORD>(t.tm_min);
    now.wSecond = static_cast<WORD>(t.tm_sec);
  }

  os_time::Source saved_{};
};

}  // namespace vault_test
