/*
 * Checks how LogExecutionSummary turns the messages logged in a run into a completion state,
 * closing lines in the log and an event record. Each test opens a log in SetUp, logs numbered
 * messages through log_show, runs the summary and compares the file's lines and the recorded
 * events. Two tests also cover Reset, which lets a summary that has already reported or closed its
 * log do so again.
 */
#include "jobs/log_execution_summary.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "tests/support/log_file_fixture.h"

namespace {

class ExecutionSummaryTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    sys_setconfignum("MailOnFailure", 0);
    batutil_LogOpen("C:\\logs", "summary", 0, 0);
    // Kept so that a test can still read this file after closing the log or opening another.
    name = batutil_GetLogName();
  }

  // The log's lines after its banner.
  std::vector<std::string> summaryLines() {
    batutil_HouseKeep();
    std::vector<std::string> lines = fileLines(name);
    // Skips the four banner lines, so the log must already hold at least four.
    return std::vector<std::string>(lines.begin() + 4, lines.end());
  }

  std::string name;
};

// The worst message decides: 4098 only adds warnings and still counts as success, while 4099 or
// 4100 makes the run fail.
TEST_F(ExecutionSummaryTest, CompletionStatesFollowTheCounters) {
  struct Case {
    std::vector<int> ids;  // generic messages logged during the run
    const char* state;
    bool success;
  } cases[] = {
      {{4097}, "Completed", true},
      {{4097, 4098}, "Completed with Warnings", true},
      {{4098, 4099}, "Completed with Errors", false},
      {{4100}, "Completed with Errors", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // A fresh handle for each case keeps the messages of one run out of the next run's state.
    LogFileHandlePtr previous = batutil_SetPrivateLogFileHandle(LogFileHandlePtr(new LogFileHandle));
    for (int id : c.ids) log_show(1, id, "%s", "event");
    std::string state;
    EXPECT_EQ(LogExecutionSummary::prepareProgressMsg(state), c.success);
    EXPECT_EQ(state, c.state);
    batutil_SetPrivateLogFileHandle(previous);
  }
}

TEST_F(ExecutionSummaryTest, TheSummaryHasTotalsStateAndElapsedTime) {
  LogExecutionSummary summary(1);
  summary.MarkStartTime();
  // The start must be marked before the clock moves. 25 hours are one day and one hour, hence "1
  // 01:00:00" below.
  clock().wDay = 6;
  clock().wHour = 14;  // 25 hours later
  log_show(1, 4098, "%s", "careful");
  summary.Log(43, "qopoolop/verify/17", "Task 17");
  summary.Log(43, "qopoolop/verify/17", "again");  // once only

  EXPECT_EQ(summaryLines(), (std::vector<std::string>{"QOLT-W-0002 careful", "SYST-I-0001 ",
                                                       "SYST-I-0001 Total processing warnings: 1",
                                                       "SYST-I-0001 Total processing errors  : 0",
                                                       "SYST-I-0001 Total processing failures: 0", "SYST-I-0001 ",
                                                       "SYST-I-0001 Process Completed with Warnings", "SYST-I-0001 ",
                                                       "SYST-I-0033 elapsed time 1 01:00:00"}));
  const std::vector<platform::EventRecord> records = events->records();
  ASSERT_EQ(records.size(), 1u);
  // The source is the part of "qopoolop/verify/17" before the first slash.
  EXPECT_EQ(records[0].source, "qopoolop");
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"SYST", "Task 17\nProcess Completed with Warnings"}));
}

TEST_F(ExecutionSummaryTest, AThreadRunWithAFailureReportsFailure) {
  // Logged before the summary exists and still counted, so the counts do not live in the summary
  // object.
  log_show(1, 4100, "%s", "fatal");
  LogExecutionSummary summary(0);
  summary.Log(1, "qomove", "");
  const std::vector<std::string> lines = summaryLines();
  EXPECT_EQ(lines.back(), "QOLT-I-0001 Thread Completed with Errors");  // no start time: no elapsed lines
  const std::vector<platform::EventRecord> records = events->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings[1], "Thread Completed with Errors");

  // Reset allows a second summary; no report process, no report.
  summary.Reset();
  // Cleared so that the check below sees only what the second Log reports.
  events->clear();
  summary.Log(1, "", "");
  EXPECT_TRUE(events->records().empty());
}

TEST_F(ExecutionSummaryTest, ClosesOnlyOnce) {
  LogExecutionSummary summary;
  summary.CloseAndMove("");
  // Just the banner: closing this way writes no summary lines.
  EXPECT_EQ(fileLines(name).size(), 4u);
  batutil_LogOpen("C:\\logs", "second", 0, 0);
  const std::string second = batutil_GetLogName();
  summary.CloseAndRename("C:\\logs\\renamed.log");
  summary.Close("x", "");
  EXPECT_EQ(batutil_GetLogName(), second);  // still open and not renamed
  summary.Reset();
  summary.CloseAndRename("C:\\logs\\renamed.log");
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\renamed.log");
}

// The program name gets no separator after it, but each argument does: "qomove", "a " and "b " are
// joined.
TEST_F(ExecutionSummaryTest, ProgramInformationJoinsArguments) {
  char program[] = "qomove";
  char a[] = "a";
  char b[] = "b";
  char* argv[] = {program, a, b};
  EXPECT_EQ(LogExecutionSummary::PrepareProgInfo(program, 3, argv, ' '), "qomovea b ");
  EXPECT_EQ(LogExecutionSummary::PrepareProgInfo(program, 1, argv, ' '), "qomove");
}

}  // namespace
