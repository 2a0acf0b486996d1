#include "logging/log_show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/settings.h"
#include "logging/batutil.h"
#include "logging/ilog.h"
#include "logging/message_catalog.h"
#include "platform/process.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_file_fixture.h"

namespace {

using vault_test::LogFileTest;

class LogShowTest : public LogFileTest {};

TEST_F(LogShowTest, ThePrefixHasTheLocalTimeAndTheThreadId) {
  const std::string thread = " [" + std::to_string(GetCurrentThreadId()) + "] ";
  EXPECT_EQ(log_formatTimeAndThreadId(LogDateTimeDefault, true), "Jan05 13:45:12.123" + thread);
  EXPECT_EQ(log_formatTimeAndThreadId(LogDateTimeDefault, false), "Jan05 13:45" + thread);
  EXPECT_EQ(log_formatTimeAndThreadId(LogDateTimeWithZone, true), "05-Jan-2012 13:45:12.123 +00:00" + thread);
  EXPECT_EQ(log_formatTimeAndThreadId(static_cast<LoggingDateTimeFormat>(7), true), "Jan05 13:45:12.123" + thread);

  // Another thread shows its own id.
  std::string other;
  DWORD otherId = 0;
  std::thread([&] {
    other = log_formatTimeAndThreadId(LogDateTimeDefault, true);
    otherId = GetCurrentThreadId();
  }).join();
  EXPECT_EQ(other, "Jan05 13:45:12.123 [" + std::to_string(otherId) + "] ");
  EXPECT_NE(otherId, GetCurrentThreadId());
}

TEST_F(LogShowTest, TheZoneShiftsTheTimeAndShowsItsSign) {
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"CET-1", "05-Jan-2012 14:45:12.123 +01:00"},
      {"XST+5:30", "05-Jan-2012 08:15:12.123 -05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The zone is looked up once a minute: each case runs on a thread of its own.
    std::string prefix;
    std::thread([&] { prefix = log_formatTimeAndThreadId(LogDateTimeWithZone, true); }).join();
    EXPECT_EQ(prefix.substr(0, std::string(c.expected).size()), c.expected);
  }
}

// Each thread keeps the text around the seconds for a minute and counts the
// seconds from that minute's start: a clock moving on within a minute, into
// the next minute, hour, day and year, and back again, shows as it reads.
TEST_F(LogShowTest, ThePrefixFollowsTheClockAcrossMinutesDaysAndYears) {
  struct Case {
    SYSTEMTIME time;
    const char* zoned;
    const char* plain;
  } cases[] = {
      {{2012, 1, 4, 5, 13, 45, 59, 999}, "05-Jan-2012 13:45:59.999", "Jan05 13:45:59.999"},
      {{2012, 1, 4, 5, 13, 46, 0, 0}, "05-Jan-2012 13:46:00.000", "Jan05 13:46:00.000"},
      {{2012, 1, 4, 5, 13, 46, 7, 5}, "05-Jan-2012 13:46:07.005", "Jan05 13:46:07.005"},
      {{2012, 1, 4, 5, 14, 0, 0, 1}, "05-Jan-2012 14:00:00.001", "Jan05 14:00:00.001"},
      {{2012, 1, 4, 5, 23, 59, 59, 999}, "05-Jan-2012 23:59:59.999", "Jan05 23:59:59.999"},
      {{2012, 1, 5, 6, 0, 0, 0, 0}, "06-Jan-2012 00:00:00.000", "Jan06 00:00:00.000"},
      {{2012, 2, 3, 29, 8, 0, 30, 250}, "29-Feb-2012 08:00:30.250", "Feb29 08:00:30.250"},
      {{2012, 12, 1, 31, 23, 59, 59, 999}, "31-Dec-2012 23:59:59.999", "Dec31 23:59:59.999"},
      {{2013, 1, 2, 1, 0, 0, 0, 0}, "01-Jan-2013 00:00:00.000", "Jan01 00:00:00.000"},
      {{2012, 1, 4, 5, 13, 45, 30, 500}, "05-Jan-2012 13:45:30.500", "Jan05 13:45:30.500"},  // back
  };
  const SYSTEMTIME saved = clock();
  // One form at a time: a change of form alone formats the texts afresh.
  for (const Case& c : cases) {
    clock() = c.time;
    EXPECT_EQ(log_formatTimeAndThreadId(LogDateTimeWithZone, true).substr(0, 24), c.zoned);
  }
  for (const Case& c : cases) {
    clock() = c.time;
    EXPECT_EQ(log_formatTimeAndThreadId(LogDateTimeDefault, true).substr(0, 18), c.plain);
  }
  clock() = saved;
}

TEST_F(LogShowTest, TimeStampIsSecondsSince1970InHex) {
  clock() = {2012, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(getTimeStampString(), "4EFFA200");
}

// Every line end in the file is CR LF: the line's own, put in place, one in
// its argument, and those of a line too long for the thread's buffer.
TEST_F(LogShowTest, LinesOfTheLogFileCarryThePrefix) {
  const std::string name = openLog();
  const std::string longText(3000, 'L');
  EXPECT_EQ(log_showEx(nullptr, 1, 4097, "x"), 1);
  EXPECT_EQ(log_showEx(nullptr, 1, 4097, "two\nlines"), 1);
  EXPECT_EQ(log_showEx(nullptr, 1, 4097, longText.c_str()), 1);
  batutil_HouseKeep();
  const std::string text = fileText(name);
  const std::string prefix = "Jan05 13:45:12.123 [" + std::to_string(GetCurrentThreadId()) + "] ";
  const std::string expected = prefix + "QOLT-I-0001 x\r\n" + prefix + "QOLT-I-0001 two\r\nlines\r\n" + prefix +
                               "QOLT-I-0001 " + longText + "\r\n";
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

// A thread-local object made before the thread's first line is destroyed
// after the logger's own thread-local buffers; its last line must still be
// written whole.
TEST_F(LogShowTest, ALineFromALateThreadLocalDestructorIsWritten) {
  const std::string name = openLog();
  struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { log_showEx(nullptr, 1, 4097, "late"); }
  };
  std::thread([] {
    thread_local LogsWhenDestroyed late;
    (void)&late;
    log_showEx(nullptr, 1, 4097, "early");
  }).join();
  batutil_HouseKeep();
  const std::string text = fileText(name);
  EXPECT_NE(text.find("QOLT-I-0001 early\r\n"), std::string::npos);
  EXPECT_NE(text.find("QOLT-I-0001 late\r\n"), std::string::npos);
}

// msg_print puts "CODE-L-" before the text (none for module 0), msg_cleartext
// writes the text alone, log_show_raw cuts at 1,023 characters and does not
// format its text again; log_flush puts what was written into the file.
TEST_F(LogShowTest, RawLinesGoToTheLogAsGiven) {
  const std::string name = openLog();
  EXPECT_EQ(1, msg_print(1, 'E', "%s %d", "disk", 7));
  EXPECT_EQ(1, msg_print(0, 'I', "no prefix %s", "x"));
  EXPECT_EQ(1, msg_cleartext("plain %c", 'z'));
  EXPECT_EQ(1, log_show_raw(4097, "%s", "kept %d %s"));
  EXPECT_EQ(1, log_show_raw(4097, "%s", std::string(2000, 'r').c_str()));
  EXPECT_EQ(1, msg_print(1, 'W', "%s", std::string(3000, 'w').c_str()));
  EXPECT_EQ(1, log_flush());
  const std::vector<std::string> lines = linesAfterBanner(name);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "QOLT-E-disk 7");
  EXPECT_EQ(lines[1], "no prefix x");
  EXPECT_EQ(lines[2], "plain z");
  EXPECT_EQ(lines[3], "kept %d %s");
  EXPECT_EQ(lines[4], std::string(1023, 'r'));
  EXPECT_EQ(lines[5], "QOLT-W-" + std::string(2047 - 7, 'w'));
}

TEST_F(LogShowTest, ThePrintfFormCutsItsTextAt16382Characters) {
  const std::string name = openLog();
  const std::string longText(20000, 'y');
  log_show(1, 4097, "%s", longText.c_str());
  log_show(1, 4097, "%d-%s", 7, "short");
  batutil_HouseKeep();
  const std::vector<std::string> lines = linesAfterBanner(name);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "QOLT-I-0001 " + longText.substr(0, 16382));
  EXPECT_EQ(lines[1], "QOLT-I-0001 7-short");
}

TEST_F(LogShowTest, WithoutALogLinesGoToStandardOutputWithThePrefix) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(log_showEx(nullptr, 1, 4097, "x"), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Jan05 13:45:12.123 [" + std::to_string(GetCurrentThreadId()) + "] QOLT-I-0001 x\n");
}

TEST_F(LogShowTest, TheTraceGateFollowsLogTraceLevel) {
  const std::string name = openLog();
  // Default 0: trace ids are stopped, neither formatted nor written.
  EXPECT_EQ(log_showEx(nullptr, 1, 16385, "t1"), 0);
  EXPECT_EQ(log_showEx(nullptr, 1, 4097, "x"), 1);
  EXPECT_TRUE(logCheckTraceLevel(16384));

  sys_setconfignum("LogTraceLevel", 2);
  // Within a second of the last read the setting is not read again.
  for (int call = 0; call < 100; ++call) EXPECT_FALSE(logCheckTraceLevel(16386));
  // Then 16386 passes at the latest on the 50th call.
  advanceTicks(1000);
  int firstPass = 0;
  for (int call = 1; call <= 50 && !firstPass; ++call) {
    if (logCheckTraceLevel(16386)) firstPass = call;
  }
  EXPECT_GT(firstPass, 0);
  EXPECT_FALSE(logCheckTraceLevel(16387));
  EXPECT_EQ(log_showEx(nullptr, 1, 16386, "t2"), 1);

  // Another thread sees the same threshold from its first call.
  bool otherPasses = false;
  std::thread([&] { otherPasses = logCheckTraceLevel(16386); }).join();
  EXPECT_TRUE(otherPasses);

  // The largest level lets every id through.
  sys_setconfignum("LogTraceLevel", 0xFFFFFFFFu);
  advanceTicks(1000);
  for (int call = 0; call < 50; ++call) logCheckTraceLevel(4097);
  EXPECT_TRUE(logCheckTraceLevel(0x7FFFFFFF));

  sys_setconfignum("LogTraceLevel", 0);
  advanceTicks(1000);
  for (int call = 0; call < 50; ++call) logCheckTraceLevel(4097);
  EXPECT_FALSE(logCheckTraceLevel(16385));
  batutil_HouseKeep();
  EXPECT_EQ(linesAfterBanner(name), (std::vector<std::string>{"QOLT-I-0001 x", "QOLT-T-2222 t2"}));
}

TEST_F(LogShowTest, RoutesWriteAndCountAsTheOptionsSay) {
  const std::string name = openLog();
  const std::uint32_t errors = getLogErrors();

  logopt collect;
  collect.collect = true;
  log_show(&collect, 1, 4097, std::string("first"));
  log_show(&collect, 1, 4099, std::string("second"));
  EXPECT_EQ(collect.collected, "QOLT-E-0003 second\n");  // the last line only
  EXPECT_EQ(getLogErrors(), errors + 1);

  logopt bare;
  bare.bare = true;
  log_show(&bare, 1, 4099, std::string("disk full"));
  EXPECT_EQ(getLogErrors(), errors + 2);

  // A plain record counts the caller's letter only: 4161 is an error text but not counted.
  logopt plain;
  log_show(&plain, 1, 4161, std::string("a.dat"));
  EXPECT_EQ(getLogErrors(), errors + 2);
  log_show(nullptr, 1, 4161, std::string("b.dat"));
  EXPECT_EQ(getLogErrors(), errors + 3);
  log_show(LOGOPT_THREAD_LOG, 1, 4161, "c.dat", "W");
  EXPECT_EQ(getLogWarnings(), 1u);
  EXPECT_EQ(getLogErrors(), errors + 3);

  logopt discard;
  discard.discard = 1;
  log_show(&discard, 1, 4100, std::string("gone"));
  EXPECT_EQ(getLogFailures(), 1u);

  // The caller's E, F, I or W replaces the text's letter on the null route.
  log_show(nullptr, 1, 4097, "lettered", "W");
  EXPECT_EQ(getLogWarnings(), 2u);

  batutil_HouseKeep();
  EXPECT_EQ(linesAfterBanner(name), (std::vector<std::string>{"disk full", "QOLT-E-0065 error deleting file a.dat",
                                                               "QOLT-E-0065 error deleting file b.dat",
                                                               "QOLT-E-0065 error deleting file c.dat",
                                                               "QOLT-W-0001 lettered"}));
}

TEST_F(LogShowTest, SystemErrorTextsLoseTheirLineEndAndFullStop) {
  logopt collect;
  collect.collect = true;
  log_sys(&collect, 1, 4099, 2);
  const std::string& line = collect.collected;
  ASSERT_GT(line.size(), 14u);
  EXPECT_EQ(line.substr(0, 12), "QOLT-E-0003 ");
  EXPECT_EQ(line.find_first_of("\r"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line[line.size() - 2], '.') << line;
  EXPECT_NE(line[line.size() - 2], ' ') << line;
  log_sys(&collect, 1, 4099, 0xDEADu);
  EXPECT_EQ(collect.collected, "QOLT-E-0003 unknown error code 0xDEAD\n");
}

TEST_F(LogShowTest, EmptyNamesAndNullHandlesDoNothing) {
  EXPECT_EQ(log_show(std::string(), 1, 4097, "x"), 0);
  std::string name = "stale";
  EXPECT_EQ(log_close(nullptr, 0, &name), 0);
  EXPECT_EQ(name, "");
}

TEST_F(LogShowTest, ANamedLogFileGetsOneMessage) {
  const std::string path = "C:\\logs\\single.log";
  EXPECT_EQ(log_show(path, 1, 4099, "100% done %s"), 1);
  EXPECT_EQ(fileLines(path), (std::vector<std::string>{"QOLT-E-0003 100% done %s"}));
  EXPECT_EQ(batutil_GetLogName(), "");  // the thread's own log is back
}

TEST_F(LogShowTest, LogOpenTakesTheNullRouteOfEveryThreadUntilClosed) {
  LogOpenHandle* log = log_create("C:\\logs\\run.log");
  ASSERT_NE(log, nullptr);
  log_showEx(nullptr, 1, 4097, "main");
  std::thread([] { log_showEx(nullptr, 1, 4098, "other"); }).join();
  EXPECT_EQ(log_print(nullptr, "raw %s", "text"), 1);
  EXPECT_EQ(getLogWarnings(), 1u);  // counted in the thread's log all the same

  std::string finalName;
  EXPECT_EQ(log_close(log, 17, &finalName), 0);
  EXPECT_EQ(finalName, "C:\\logs\\00000017.log");
  EXPECT_EQ(fileLines(finalName), (std::vector<std::string>{"QOLT-I-0001 main", "QOLT-W-0002 other", "raw text"}));
  EXPECT_EQ(fileText("C:\\logs\\run.log"), "");

  // Closed: lines go to the thread's log again.
  testing::internal::CaptureStdout();
  log_showEx(nullptr, 1, 4097, "after");
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()), "QOLT-I-0001 after\n");
}

TEST_F(LogShowTest, OpeningAndClosingTheCurrentLogWhileThreadsLogIsSafe) {
  batutil_LogOpen("C:\\logs", "busy", 0, 0);
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int line = 0; line < kLines; ++line) log_show(nullptr, 1, 4098, std::string("busy"));
    });
  }
  std::thread opener([&] {
    for (int round = 0; !stop; ++round) {
      LogOpenHandle* log = log_create("C:\\logs\\current" + std::to_string(round % 3) + ".log");
      log_close(log, 0, nullptr);
    }
  });
  for (std::thread& thread : threads) thread.join();
  stop = true;
  opener.join();
  // Every line was counted once, wherever it went.
  EXPECT_EQ(getLogWarnings(), static_cast<std::uint32_t>(kThreads * kLines));
}

TEST_F(LogShowTest, ADestinationRecordWritesToItsLog) {
  LogOpenHandle* log = log_open("C:\\logs\\dest.log", "a");
  ASSERT_NE(log, nullptr);
  log_close(log, 0, nullptr);  // no longer current, but a record may name it
  LogOpenHandle* dest = log_open("C:\\logs\\dest.log", "a");
  logopt options;
  options.destination = dest;
  log_showEx(&options, 1, 4098, "to dest");
  log_print(&options, "%d items", reinterpret_cast<const void*>(42));
  std::string name;
  log_close(dest, 0, &name);
  EXPECT_EQ(name, "C:\\logs\\dest.log");
  EXPECT_EQ(fileLines(name), (std::vector<std::string>{"QOLT-W-0002 to dest", "42 items"}));
}

TEST_F(LogShowTest, LogOpenFailuresAreLoggedAndGiveNull) {
  const std::string name = openLog();
  // A missing file: message 4144 (reading) in the thread's log.
  EXPECT_EQ(log_open("C:\\logs\\missing.log", "r"), nullptr);
  // Any other failure (no such directory): an event-log entry.
  EXPECT_EQ(log_open("C:\\nodir\\x.log", "w"), nullptr);
  batutil_HouseKeep();
  const std::vector<std::string> lines = linesAfterBanner(name);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "LOGS-F-0048 error opening file C:\\logs\\missing.log for input"),
            lines.end());
  const std::string head = "[" + std::to_string(GetCurrentProcessId()) + "," + std::to_string(GetCurrentThreadId()) +
                           "] Failed to open Log File, error = ";
  int reports = 0;
  for (const platform::EventRecord& record : events->records()) {
    if (record.strings.size() < 2 || record.strings[1].compare(0, head.size(), head) != 0) continue;
    EXPECT_EQ(record.source, "Vault File Services");
    ++reports;
  }
  EXPECT_EQ(reports, 1);
  // The current log stays as it was: none.
  testing::internal::CaptureStdout();
  log_showEx(nullptr, 1, 4097, "x");
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()), "QOLT-I-0001 x\n");
}

// A logger whose writes fail.
class BrokenLogger : public Loggers::ILog {
 public:
  void open(const std::string&, const char*) override {}
  void openLog(const std::string&, std::uint32_t, int) override {}
  void close() override {}
  std::int64_t tell() override { return 0; }
  void seek(std::int64_t) override {}
  std::string readAll() override { return std::string(); }
  int rename(const std::string&, const std::string&) override { return 1; }
  void write(const char*, char) override { throw std::runtime_error("disk on fire"); }
  void writeString(const std::string&, char) override { throw std::runtime_error("disk on fire"); }
  void flush() override { ++flushes; }
  Loggers::LogType getType() override { return Loggers::DefaultLogType; }
  void addLogger(boost::shared_ptr<Loggers::ILog>) override {}
  int flushes = 0;
};

TEST_F(LogShowTest, AFailingLoggerIsReportedToTheEventLogAndNeverRaises) {
  batutil_SetLogStream(boost::shared_ptr<Loggers::ILog>(new BrokenLogger));
  EXPECT_EQ(log_showEx(nullptr, 1, 4099, "x"), 0);
  const std::vector<platform::EventRecord> records = events->records();
  // The line, then the report of the failed write (which fails as well).
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "Vault File Services");
  const std::string expected = "[" + std::to_string(GetCurrentProcessId()) + "," +
                               std::to_string(GetCurrentThreadId()) +
                               "] Failed to log message: \"Jan05 13:45:12.123 [" +
                               std::to_string(GetCurrentThreadId()) + "] QOLT-E-0003 x\", error = disk on fire";
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"QOLT", expected}));
  EXPECT_NE(records[1].strings[1].find("LOGS-F-0056 error writing file"), std::string::npos);
  batutil_SetLogStream(boost::shared_ptr<Loggers::ILog>());
}

// log_show from several processes into the one log they share: every line once.
TEST_F(LogShowTest, LinesOfSeveralProcessesToOneLogAllLand) {
  const std::string name = openLog();
  constexpr int kProcesses = 3;
  constexpr int kLines = 300;
  std::vector<std::unique_ptr<vault_test::ForkedChild>> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.emplace_back(new vault_test::ForkedChild([p](vault_test::ForkedChild&) {
      for (int i = 0; i < kLines; ++i) log_show(1, 4097, "writer %d line %d", p, i);
      return 0;
    }));
  }
  for (auto& writer : writers) EXPECT_EQ(0, writer->wait());
  std::set<std::string> seen;
  int counted = 0;
  for (const std::string& line : fileLines(name)) {
    const std::size_t at = line.find("writer ");
    if (at == std::string::npos) continue;
    ++counted;
    seen.insert(line.substr(at));
  }
  EXPECT_EQ(kProcesses * kLines, counted);
  EXPECT_EQ(static_cast<std::size_t>(kProcesses * kLines), seen.size());
}

}  // namespace
