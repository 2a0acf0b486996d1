/*
 * Checks the batch log through its public calls and then reads the files written: names, banner,
 * roll-over, counters, threads, failures, closing and the start-up switches. The tests count on a
 * clock that stands at 4F05A968 and moves only when the code sleeps, so exact file names can be
 * compared and a taken name shows up as 4F05A969. A log opened by base name starts with four
 * banner lines, which the expected line counts include.
 */
#include "logging/batutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "config/config_accessor_factory.h"
#include "jobs/child_process_information_request.h"
#include "jobs/progress_mgr.h"
#include "foundation/os_services.h"
#include "logging/log_show.h"
#include "platform/process.h"
#include "tests/support/log_file_fixture.h"

namespace {

using vault_test::LogFileTest;

class BatchLogTest : public LogFileTest {
 protected:
  // Must match the format used for log names, and must be called on the thread that opened the
  // log, because the thread id is part of the name.
  static std::string ids() {
    char text[32];
    std::snprintf(text, sizeof text, "%04X-%04X", static_cast<unsigned>(GetCurrentProcessId()),
                  static_cast<unsigned>(GetCurrentThreadId()));
    return text;
  }
  // Writes numbered lines of about 100 bytes until the log has rolled over `times` times.
  static void fillUntilRolled(const std::string& firstName, int times) {
    // A roll-over is seen as a change of the current log name. At 95 bytes a line, a 20 KB file
    // takes some 215 lines; the cap of 10000 ends the loop if no roll-over comes.
    std::string previous = firstName;
    int rolled = 0;
    for (int line = 0; line < 10000 && rolled < times; ++line) {
      log_show(1, 4097, "line %05d %s", line, std::string(70, 'x').c_str());
      if (batutil_GetLogName() != previous) {
        previous = batutil_GetLogName();
        ++rolled;
      }
    }
  }
};

TEST_F(BatchLogTest, NamesCarryTimeAndIdsAndTheBannerComesFirst) {
  batutil_LogOpen("C:\\logs", "qopoolop", 0, 0);
  const std::string name = batutil_GetLogName();
  EXPECT_EQ(name, "C:\\logs\\qopoolop-4F05A968-" + ids() + ".LOG");
  const std::vector<std::string> lines = fileLines(name);
  ASSERT_EQ(lines.size(), 4u);
  // The number shown is the message number less 4096: 4273 appears as 0177, 4315 as 0219 and 4097
  // as 0001.
  EXPECT_EQ(lines[0], "QOLT-I-0177 Tarnex Software Keldmoor vault server libraries");
  EXPECT_EQ(lines[1], "QOLT-I-0219 Tarnex Software Keldmoor Version 1.0.0");
  char node[16] = {};
  sys_getnodename(node, 15);
  EXPECT_EQ(lines[2], std::string("QOLT-I-0001 Vault: ") + node);
  EXPECT_EQ(lines[3], "QOLT-I-0001 Process: " + std::to_string(GetCurrentProcessId()) +
                          ", thread = " + std::to_string(GetCurrentThreadId()));

  // The directory's backslash is not doubled; no directory gives a bare name.
  EXPECT_EQ(batch_log::buildLogFileName("C:\\logs\\", "b"), "C:\\logs\\b-4F05A968-" + ids() + ".LOG");
  EXPECT_EQ(batch_log::buildLogFileName(nullptr, "b"), "b-4F05A968-" + ids() + ".LOG");
  EXPECT_EQ(batch_log::buildLogFileName("", "b"), "b-4F05A968-" + ids() + ".LOG");
}

TEST_F(BatchLogTest, ATakenNameWaitsForTheNextSecond) {
  batutil_LogOpen("C:\\logs", "dup", 0, 0);
  const std::string first = batutil_GetLogName();
  // Closing leaves the file on disk, so its name stays taken and the second open has to sleep
  // once.
  batutil_HouseKeep();
  batutil_LogOpen("C:\\logs", "dup", 0, 0);
  EXPECT_EQ(first, "C:\\logs\\dup-4F05A968-" + ids() + ".LOG");
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\dup-4F05A969-" + ids() + ".LOG");
}

TEST_F(BatchLogTest, BaseNamesFromOutsideMustBePlainNames) {
  for (const char* bad : {"..\\escape", "a/b", "C:x", "sub\\name", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(batutil_LogOpen("C:\\logs", bad, 0, 0), std::invalid_argument);
  }
  // The base name is refused before anything is opened or stored, so the handle still has no name.
  EXPECT_EQ(batutil_GetLogName(), "");
}

TEST_F(BatchLogTest, RollOverSizesHaveAFloor) {
  struct Case {
    std::int32_t given, stored;
  } cases[] = {{0, 0}, {1, 20}, {-5, 20}, {19, 20}, {25, 25}, {0x7FFFFFFF, 0x7FFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    batutil_LogOpen("C:\\logs", "size", 0, c.given);
    // Starts as true so that the check below proves the call has written false.
    bool isPrivate = true;
    EXPECT_EQ(batutil_GetLogFileHandle(isPrivate)->rollOverKB_, c.stored);
    EXPECT_FALSE(isPrivate);
    // The closed file keeps its name, so each further open waits one second; the sixth file
    // carries 4F05A96D.
    batutil_HouseKeep();
  }
}

TEST_F(BatchLogTest, RollOverHappensPastTheSizeWithContinuationLines) {
  batutil_LogOpen("C:\\logs", "roll", 0, 20);
  const std::string first = batutil_GetLogName();
  fillUntilRolled(first, 1);
  const std::string second = batutil_GetLogName();
  ASSERT_NE(second, first);
  // The clock stands still: the next free name is a second later.
  EXPECT_EQ(second, "C:\\logs\\roll-4F05A969-" + ids() + ".LOG");
  // Closes the second file before both are read back.
  batutil_HouseKeep();

  // The old file ends past 20480 bytes, with the line that took it there
  // and the continuation notice; the line before left it at or below.
  const std::string oldText = fileText(first);
  // The notice is written with a bare newline and stands in the file as CR LF, 32 bytes in all.
  const std::string notice = "... Continued in next log file\r\n";
  ASSERT_GT(oldText.size(), 20480u + notice.size());
  EXPECT_EQ(oldText.substr(oldText.size() - notice.size()), notice);
  const std::string withoutNotice = oldText.substr(0, oldText.size() - notice.size());
  // The final CR LF starts at size - 2, so searching from size - 3 finds the end of the line
  // before the last. Adding 2 gives the file's size before the last line was written, which must
  // not have passed the limit.
  const std::size_t lastLine = withoutNotice.rfind("\r\n", withoutNotice.size() - 3);
  EXPECT_LE(lastLine + 2, 20480u);

  const std::vector<std::string> lines = fileLines(second);
  // Four banner lines and the continuation line; filling stops as soon as the name changes, so no
  // numbered line follows.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "QOLT-I-0177 Tarnex Software Keldmoor vault server libraries");
  EXPECT_EQ(lines[4], "... Continued from previous log file: " + first.substr(first.rfind('\\') + 1));
}

TEST_F(BatchLogTest, ALimitOfTwoGigabytesDoesNotRollOnEveryLine) {
  // 2^21 KB is 2^31 bytes: negative in 32 bits.
  batutil_LogOpen("C:\\logs", "huge", 0, 2097152);
  const std::string name = batutil_GetLogName();
  for (int line = 0; line < 5; ++line) log_show(1, 4097, "line %d", line);
  EXPECT_EQ(batutil_GetLogName(), name);
  // Four banner lines and the five logged ones, all in the first file.
  EXPECT_EQ(fileLines(name).size(), 9u);
}

TEST_F(BatchLogTest, ALogOpenedByPathNeverRollsOver) {
  batutil_LogOpen("C:\\logs\\bypath.log", 0);
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\bypath.log");
  bool isPrivate = false;
  EXPECT_EQ(batutil_GetLogFileHandle(isPrivate)->rollOverKB_, 0);
  // 300 lines of 95 bytes make 28500 bytes, well past the smallest limit of 20480, so a limit
  // wrongly in force would show.
  for (int line = 0; line < 300; ++line) log_show(1, 4097, "line %05d %s", line, std::string(70, 'x').c_str());
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\bypath.log");
  EXPECT_EQ(fileLines("C:\\logs\\bypath.log").size(), 300u);  // no banner
}

TEST_F(BatchLogTest, CountersCountLettersAcrossReopens) {
  batutil_LogOpen("C:\\logs", "count", 0, 0);
  // 'S', 'T' and the blank go into no counter. The counters belong to the handle and not to the
  // logger, so the 'W' after the reopen makes two.
  for (char letter : {'E', 'E', 'F', 'W', 'S', 'T', ' ', 'I'}) batutil_UpdateLogStatistics(letter);
  batutil_HouseKeep();
  batutil_LogOpen("C:\\logs", "count", 0, 0);
  batutil_UpdateLogStatistics('W');
  EXPECT_EQ(batutil_getLogErrors(), 2u);
  EXPECT_EQ(batutil_getLogFailures(), 1u);
  EXPECT_EQ(batutil_getLogWarnings(), 2u);
}

TEST_F(BatchLogTest, ThreadsWithoutPrivateHandlesShareTheDefaultLog) {
  batutil_LogOpen("C:\\logs", "shared", 0, 0);
  const std::string name = batutil_GetLogName();
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int line = 0; line < kLines; ++line) log_show(nullptr, 1, 4098, "thread " + std::to_string(t));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 200 lines each must give exactly 1600; an increment made outside the lock could
  // get lost.
  EXPECT_EQ(batutil_getLogWarnings(), static_cast<std::uint32_t>(kThreads * kLines));
  batutil_HouseKeep();
  const std::vector<std::string> lines = fileLines(name);
  ASSERT_EQ(lines.size(), 4u + kThreads * kLines);
  for (std::size_t i = 4; i < lines.size(); ++i) {
    // The prefix takes 12 characters, "thread " 7 and the number 1, so 20 in all. A longer or
    // shorter line would mean that two threads' writes had mixed. More than ten threads would need
    // two-digit numbers and break this check.
    ASSERT_EQ(lines[i].size(), 20u) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 19), "QOLT-W-0002 thread ") << lines[i];
  }
}

TEST_F(BatchLogTest, ThreadsWithPrivateHandlesWriteTheirOwnFiles) {
  batutil_LogOpen("C:\\logs", "main", 0, 0);
  const std::uint32_t mainWarnings = batutil_getLogWarnings();
  constexpr int kThreads = 6, kLines = 100;
  // Sized before the threads start, and each thread writes only its own element, so the vectors
  // need no lock.
  std::vector<std::string> names(kThreads);
  std::vector<std::uint32_t> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &names, &counts] {
      // The private handle has to be set before the open, or the thread would reopen the shared
      // default log.
      LogFileHandlePtr previous = batutil_SetPrivateLogFileHandle(LogFileHandlePtr(new LogFileHandle));
      batutil_LogOpen("C:\\logs", ("worker" + std::to_string(t)).c_str(), 0, 0);
      names[t] = batutil_GetLogName();
      for (int line = 0; line < kLines; ++line) log_show(nullptr, 1, 4098, "from " + std::to_string(t));
      counts[t] = batutil_getLogWarnings();
      batutil_HouseKeep();
      // Puts back the empty pointer the thread began with, so it ends on the default handle.
      batutil_SetPrivateLogFileHandle(previous);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(batutil_getLogWarnings(), mainWarnings);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(counts[t], static_cast<std::uint32_t>(kLines));
    // The workers' base names differ, so all of them can have the same second without waiting.
    EXPECT_NE(names[t].find("worker" + std::to_string(t) + "-4F05A968-"), std::string::npos);
    const std::vector<std::string> lines = fileLines(names[t]);
    ASSERT_EQ(lines.size(), 4u + kLines);
    EXPECT_EQ(lines.back(), "QOLT-W-0002 from " + std::to_string(t));
  }
  // The main log holds nothing but its banner: no worker line has strayed into it.
  EXPECT_EQ(fileLines(batutil_GetLogName()).size(), 4u);
}

// The handle a caller duplicates is the thread's current one (its private
// handle while it has one); a flush reaches the file; the run's progress
// record learns the log's name.
TEST_F(BatchLogTest, TheCurrentHandleItsFlushAndTheProgressRecordsLogName) {
  batutil_FlushLog();  // no log yet: nothing to do, nothing raised
  batutil_LogOpen("C:\\logs", "main", 0, 0);
  const LogFileHandlePtr shared = batutil_DupCurLogFileHandle();
  EXPECT_EQ(shared, batutil_GetLogStream());
  LogFileHandlePtr mine(new LogFileHandle);
  const LogFileHandlePtr previous = batutil_SetPrivateLogFileHandle(mine);
  // This handle has no logger, yet it is the current one; batutil_GetLogStream would fall back to
  // the default here.
  EXPECT_EQ(mine, batutil_DupCurLogFileHandle());
  batutil_SetPrivateLogFileHandle(previous);
  EXPECT_EQ(shared, batutil_DupCurLogFileHandle());

  batutil_fprintf("flushed %d", 1);
  batutil_FlushLog();
  EXPECT_NE(fileText(batutil_GetLogName()).find("flushed 1"), std::string::npos);

  auto record = boost::make_shared<VProgress>();
  ProgressMgr::Instance().Startup(record, GetCurrentProcessId(), GetCurrentThreadId(), "{LOGNAME}");
  // The record was registered after the log had been opened, so the open could not give it the
  // name; this call makes up for that.
  batutil_UpdateProgressLogFile();
  std::string logged;
  record->GetLogFile(logged);
  EXPECT_EQ(logged, batutil_GetLogName());
  // Ends the registration so that the record does not stay in place for later tests.
  ProgressMgr::Instance().Shutdown();
}

TEST_F(BatchLogTest, ALogThatCannotBeOpenedRaisesAndKeepsThePreviousLog) {
  batutil_LogOpen("C:\\logs", "keep", 0, 0);
  const std::string name = batutil_GetLogName();
  // Opening does not create directories, so the missing one makes openLog fail before the new
  // logger is installed.
  EXPECT_ANY_THROW(batutil_LogOpen("C:\\missing\\dir", "x", 0, 0));
  EXPECT_EQ(batutil_GetLogName(), name);
  log_show(1, 4097, "%s", "still here");
  EXPECT_EQ(fileLines(name).back(), "QOLT-I-0001 still here");
}

TEST_F(BatchLogTest, ALogThatCannotBeWrittenGoesToTheEventLog) {
  // A full disk: the log file is /dev/full.
  ASSERT_EQ(::symlink("/dev/full", (vault_test::root() + "/drives/c/logs/full.log").c_str()), 0);
  batutil_LogOpen("C:\\logs\\full.log", 0);
  EXPECT_EQ(log_show(1, 4099, "%s", "lost"), 0);
  // The error is counted even though its line could not be written.
  EXPECT_EQ(batutil_getLogErrors(), 1u);
  // The result is the formatted length, here 6, even when the write fails.
  EXPECT_GE(batutil_fprintf("raw %d\n", 5), 0);
  const std::vector<platform::EventRecord> records = events->records();
  ASSERT_GE(records.size(), 3u);
  for (const platform::EventRecord& record : records) EXPECT_EQ(record.source, "Vault File Services");
  EXPECT_NE(records[0].strings[1].find("Failed to log message: \""), std::string::npos);
  EXPECT_NE(records[0].strings[1].find("QOLT-E-0003 lost\", error = "), std::string::npos);
  EXPECT_NE(records.back().strings[1].find("Failed to fprintf log message: \"raw 5\n\", error = "), std::string::npos);
}

TEST_F(BatchLogTest, ClosingRenamesAndMoves) {
  batutil_LogOpen("C:\\logs", "qopoolop", 0, 0);
  const std::string suffix = "-4F05A968-" + ids() + ".LOG";
  batutil_LogClose("done", nullptr);
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\done" + suffix);
  EXPECT_EQ(fileLines("C:\\logs\\done" + suffix).size(), 4u);
  // The old path must read as empty, which shows that the file was renamed and not copied.
  EXPECT_EQ(fileText("C:\\logs\\qopoolop" + suffix), "");

  // The rename has freed the old name, so the same time stamp can be used again without a wait.
  batutil_LogOpen("C:\\logs", "qopoolop", 0, 0);
  // The trailing backslash is not doubled, and the directory is created on the way.
  batutil_LogClose("moved", "C:\\logs\\old\\");
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\old\\moved-4F05A968-" + ids() + ".LOG");
  EXPECT_EQ(fileLines(batutil_GetLogName()).size(), 4u);

  batutil_LogOpen("C:\\logs", "qopoolop", 0, 0);
  const std::string name = batutil_GetLogName();
  // Two directory levels are missing here, and both are created.
  batutil_LogCloseAndMove("C:\\logs\\new\\deep\\");
  // The part taken from the old name includes its backslash, so none is added in between.
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\new\\deep" + name.substr(name.rfind('\\')));
  EXPECT_EQ(fileLines(batutil_GetLogName()).size(), 4u);

  batutil_LogOpen("C:\\logs", "qopoolop", 0, 0);
  const std::string inPlace = batutil_GetLogName();
  batutil_LogCloseAndMove("");  // no directory: closed where it is
  EXPECT_EQ(batutil_GetLogName(), inPlace);
  EXPECT_EQ(fileLines(inPlace).size(), 4u);

  batutil_LogOpen("C:\\logs", "qopoolop", 0, 0);
  batutil_LogCloseAndRename("C:\\logs\\final.log");
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\final.log");
  EXPECT_EQ(fileLines("C:\\logs\\final.log").size(), 4u);
}

TEST_F(BatchLogTest, CloseWithoutANewBaseNameLeavesTheFile) {
  batutil_LogOpen("C:\\logs", "stay", 0, 0);
  const std::string name = batutil_GetLogName();
  // Without a new base name the directory has no effect: the file is neither moved nor renamed.
  batutil_LogClose(nullptr, "C:\\logs\\elsewhere");
  EXPECT_EQ(batutil_GetLogName(), name);
  EXPECT_EQ(fileLines(name).size(), 4u);
  // The handle has no logger now: lines go to standard output.
  testing::internal::CaptureStdout();
  log_show(1, 4097, "%s", "after close");
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()), "QOLT-I-0001 after close\n");
}

TEST_F(BatchLogTest, HousePrepHandlesRegConfig) {
  batutil_LogOpen("C:\\logs", "prep", 0, 0);
  const std::string name = batutil_GetLogName();
  struct Case {
    const char* argument;
    bool shared;
  } cases[] = {{"/regconfig:1", false}, {"/regconfig:", false}, {"/regconfig:yes", false}, {"/regconfig:-0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    char program[] = "qoprep";
    // A copy that can be changed, because argv takes pointers to non-const characters; it has to
    // live until the call returns.
    std::string argument = c.argument;
    char* argv[] = {program, &argument[0]};
    batutil_HousePrep(2, argv, 0);
    EXPECT_EQ(CConfigAccessorFactory::instance().GetDefaultAccessorType() == CConfigAccessorFactory::SharedMemoryAccessor,
              c.shared);
  }
  EXPECT_EQ(batutil_getLogErrors(), 1u);  // "yes" is no bool
}

TEST_F(BatchLogTest, HousePrepTakesACheckedPifGuidIntoLogNames) {
  char program[] = "qoprep";
  // The refused name comes first, while log names still end in the process and thread ids; once
  // the good GUID is accepted they carry that instead.
  std::string bad = "/needpif:..\\..\\evil";
  char* badArgv[] = {program, &bad[0]};
  batutil_HousePrep(2, badArgv, 0);
  EXPECT_EQ(batch_log::buildLogFileName("C:\\logs", "p"), "C:\\logs\\p-4F05A968-" + ids() + ".LOG");
  // No log has been opened yet; the count still goes up because it is kept in the handle.
  EXPECT_EQ(batutil_getLogErrors(), 1u);  // "PIF: Invalid process information name."

  // The submitter's side of the exchange (in this process, for the test).
  const std::string guid = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  // The waiting side is set up before batutil_HousePrep writes its answer.
  ChildProcessInformationRequest waiter(guid);

  std::string good = "/needpif:" + guid;
  char* argv[] = {program, &good[0]};
  batutil_HousePrep(2, argv, 0);
  ChildProcessInformationRequest::ChildProcessInformation record(false);
  EXPECT_EQ(waiter.read(record, 1000), 12u);
  EXPECT_EQ(record.processId, GetCurrentProcessId());
  batutil_LogOpen("C:\\logs", "pif", 0, 0);
  // The GUID takes the place of both ids, while the time stamp stays.
  EXPECT_EQ(batutil_GetLogName(), "C:\\logs\\pif-4F05A968-" + guid + ".LOG");
}

TEST_F(BatchLogTest, ErrorInformationJoinsProgramAndArguments) {
  char program[] = "qopoolop";
  char verify[] = "verify";
  char five[] = "5";
  char* argv[] = {program, verify, five};
  std::string text = "unchanged";
  // A null program leaves the text untouched, even though arguments are given.
  batutil_SetErrorInformation(text, nullptr, 3, argv);
  EXPECT_EQ(text, "unchanged");
  batutil_SetErrorInformation(text, program, 3, argv);
  EXPECT_EQ(text, "qopoolop/verify/5");
  // An argc of 1 leaves only the program name, and the earlier text is replaced, not added to.
  batutil_SetErrorInformation(text, program, 1, argv);
  EXPECT_EQ(text, "qopoolop");
}

}  // namespace
