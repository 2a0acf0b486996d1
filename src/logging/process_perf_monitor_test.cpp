/*
 * Checks the monitor from outside: sample lines are compared as text, and the running thread is
 * followed through the process's thread count and through standard output sent to a file. A test
 * that starts the thread sets the Perfmon settings first, then redirects the output, then
 * constructs the monitor. The last look at the output comes after the monitor's scope has closed,
 * when its destructor has stopped the thread.
 */
#include "logging/process_perf_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "foundation/settings.h"
#include "platform/process.h"
#include "platform/process_facts.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Standard output sent to a file that the test can read while it grows.
class StdoutToFile {
 public:
  StdoutToFile() : path_(vault_test::root() + "/stdout.txt") {
    // Text buffered before the switch goes to the old output, not into the file.
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Flushed while descriptor 1 is still the file; later the remaining text would come out on the
    // restored output.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  std::string text() const {
    // Output to a file is buffered in blocks, so without this flush the file would lag behind what
    // was printed.
    std::fflush(stdout);
    std::ifstream in(path_);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits (up to 30 seconds) until the output holds `what`.
  bool waitFor(const std::string& what) const {
    for (int i = 0; i < 3000; ++i) {
      if (text().find(what) != std::string::npos) return true;
      Sleep(10);
    }
    return false;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// True when `text` holds `head`, decimal digits, then `tail`.
bool holdsNumberBetween(const std::string& text, const std::string& head, const std::string& tail) {
  // The search goes on one character after a failed match: with head ",A," and tail ",B", the text
  // ",A,x,A,12,B" fails at its first head, which has no digits, and succeeds at the second.
  for (std::string::size_type at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::string::size_type end = at + head.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + head.size() && text.compare(end, tail.size(), tail) == 0) return true;
  }
  return false;
}

// A failed read gives 0, which no running process has as its thread count.
std::uint32_t ownThreads() {
  platform::ProcessFacts facts;
  return platform::read_process_facts(GetCurrentProcessId(), facts) ? facts.threadCount : 0;
}

TEST(ProcessPerfMonitor, ParametersAreCutAtEveryBar) {
  using List = std::list<std::string>;
  EXPECT_EQ(ProcessPerfMonitor::ParseMonitorParameters(""), List());
  EXPECT_EQ(ProcessPerfMonitor::ParseMonitorParameters("Name"), List({"Name"}));
  EXPECT_EQ(ProcessPerfMonitor::ParseMonitorParameters("Name||HandleCount"), List({"Name", "", "HandleCount"}));
  EXPECT_EQ(ProcessPerfMonitor::ParseMonitorParameters("|"), List({"", ""}));
}

TEST(ProcessPerfMonitor, EmptyAndUnknownNamesAddNoValue) {
  const std::string line = ProcessPerfMonitor::describeProcess(
      GetCurrentProcessId(), ProcessPerfMonitor::ParseMonitorParameters("Name||HandleCount|NoSuchProperty"));
  // A name adds a comma, the name, a comma and its value. The empty name between the bars
  // therefore adds two bare commas, and the next name's comma makes three.
  EXPECT_EQ(line.rfind("PerfMonitor: ,Name,logging_tests,,,HandleCount,", 0), 0u) << line;
  EXPECT_TRUE(holdsNumberBetween(line, ",HandleCount,", ",NoSuchProperty,")) << line;
  // The 16 characters are ",NoSuchProperty," itself, so the line ends where the value would have
  // stood.
  EXPECT_EQ(line.substr(line.size() - 16), ",NoSuchProperty,") << line;
  EXPECT_EQ(ProcessPerfMonitor::describeProcess(0x7FFFFFF0, {"Name"}), "");
}

TEST(ProcessPerfMonitor, OffByDefaultStartsNoThread) {
  const std::uint32_t threads = ownThreads();
  ProcessPerfMonitor monitor;
  EXPECT_FALSE(monitor.isMonitoring());
  EXPECT_EQ(ownThreads(), threads);
}

TEST(ProcessPerfMonitor, TheThreadLogsAStartLineAndSamplesAtItsInterval) {
  sys_setconfignum("PerfmonEnabled", 1);
  sys_setconfignum("PerfmonTimeout", 5);
  sys_setconfigstr("PerfmonParameters", "Name|ThreadCount|PercentProcessorTime");
  StdoutToFile out;
  const std::uint32_t threads = ownThreads();
  {
    ProcessPerfMonitor monitor;
    ASSERT_TRUE(monitor.isMonitoring());
    EXPECT_EQ(ownThreads(), threads + 1);
    // The start line also begins with "PerfMonitor: " but goes on with "Starting process", so
    // ",Name," proves that a sample was logged.
    ASSERT_TRUE(out.waitFor("PerfMonitor: ,Name,"));
  }
  const std::string log = out.text();
  EXPECT_NE(log.find("OPSY-I-0001 PerfMonitor: Starting process " + std::to_string(GetCurrentProcessId()) +
                     " monitoring for the following parameters: Name|ThreadCount|PercentProcessorTime\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(
      holdsNumberBetween(log, "OPSY-I-0001 PerfMonitor: ,Name,logging_tests,ThreadCount,", ",PercentProcessorTime,"))
      << log;
  EXPECT_EQ(ownThreads(), threads);  // the destructor ended the thread
}

TEST(ProcessPerfMonitor, AnEndlessIntervalNeverSamples) {
  sys_setconfignum("PerfmonEnabled", 1);
  sys_setconfignum("PerfmonTimeout", 0xFFFFFFFFu);
  StdoutToFile out;
  {
    ProcessPerfMonitor monitor;
    EXPECT_TRUE(monitor.isMonitoring());
  }
  // The bare word is searched for, so the start line must be missing as well as the samples.
  EXPECT_EQ(out.text().find("PerfMonitor"), std::string::npos);
}

}  // namespace
