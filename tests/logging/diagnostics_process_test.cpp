// Crash dumps, abort requests and the process monitor with real processes
// (tests/logging/diagnostics_helper.cpp).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "logging/process_abort.h"
#include "logging/process_perf_monitor.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/logging/test_files.h"
#include "tests/support/vault_test_environment.h"

// Starts the helper program in two ways and checks what it leaves behind or how it reacts. The
// crash tests use runHelper, which waits for the end and hands back the wait status and error
// text, and then read the single dump file. The abort and monitor tests use Child, which keeps the
// helper running behind a process handle until the test is done with it. There, awaitReady has to
// succeed before a test acts on the helper, since only then has it reached the state the test
// needs.
extern char** environ;

namespace {

std::string helper() { return vault_test::helper_dir() + "/diagnostics_helper"; }

// The helper run to its end with its standard error in a file.
struct HelperRun {
  pid_t pid = 0;
  // The raw status from waitpid, to be read with WIFSIGNALED and WTERMSIG; it is not an exit code.
  int status = 0;
  std::string stderrText;
};

HelperRun runHelper(const std::vector<std::string>& args) {
  const std::string errors = vault_test::root() + "/helper-stderr.txt";
  std::vector<std::string> argv = {helper()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers lead into the strings of argv, so argv must be complete before this loop and stay
  // unchanged until the spawn.
  for (std::string& a : argv) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is opened in the child alone, and truncating the file keeps an earlier run's
  // messages out of this one's text.
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  HelperRun run;
  EXPECT_EQ(0, ::posix_spawn(&run.pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  ::waitpid(run.pid, &run.status, 0);
  run.stderrText = vault_test::read_file(errors);
  return run;
}

// The lines of a dump between a section heading and the next heading.
std::string section(const std::string& dump, const std::string& heading) {
  const std::string::size_type from = dump.find("\n" + heading + ":\n");
  if (from == std::string::npos) return std::string();
  // Skips the heading with its leading newline, colon and closing newline: for "Registers" that is
  // 9 + 3 = 12 characters.
  const std::string::size_type body = from + heading.size() + 3;
  std::string::size_type end = body;
  while (end < dump.size()) {
    const std::string::size_type next = dump.find('\n', end);
    if (next == std::string::npos) break;
    const std::string line = dump.substr(end, next - end);
    // A heading ends in a colon and holds no blank. "Backtrace:" therefore ends the section, while
    // "Signal: 11 SIGSEGV" does not.
    if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) break;
    end = next + 1;
  }
  return dump.substr(body, end - body);
}

class CrashDumps : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(dumps);
    // onlyDump accepts exactly one file, so dumps of earlier runs have to go first.
    for (const std::string& name : vault_test::files_in(dumps)) ::unlink((dumps + "/" + name).c_str());
    sys_setconfigstr("DumpPath", "C:\\Dumps");
  }
  // The one dump file, read; fails the test when there is not exactly one.
  std::string onlyDump(pid_t pid, const char* app) {
    const std::vector<std::string> names = vault_test::files_in(dumps);
    EXPECT_EQ(names.size(), 1u);
    // Guards names[0] below; the expectation above records the failure but does not leave the
    // function.
    if (names.size() != 1) return std::string();
    char start[64];
    // The process id is padded to four hex digits but may take more: 255 gives "00FF" and 70000
    // gives "11170". The length check below therefore measures this text instead of assuming a
    // width.
    std::snprintf(start, sizeof start, "%s-%04X-", app, static_cast<unsigned>(pid));
    EXPECT_EQ(names[0].rfind(start, 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), std::string(start).size() + 8 + 4) << names[0];  // eight hex digits of time, ".dmp"
    return vault_test::read_file(dumps + "/" + names[0]);
  }
  const std::string dumps = vault_test::root() + "/drives/c/Dumps";
};

TEST_F(CrashDumps, AFaultLeavesADumpWithItsSignalRegistersBacktraceAndMemoryMap) {
  const HelperRun run = runHelper({"crash", "crashy", "segv"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);  // the process ends by its fault
  const std::string dump = onlyDump(run.pid, "crashy");
  EXPECT_NE(dump.find("\nApplication: crashy\n"), std::string::npos);
  EXPECT_NE(dump.find("\nProcessId: " + std::to_string(run.pid) + "\n"), std::string::npos);
  EXPECT_NE(dump.find("\nSignal: 11 SIGSEGV\n"), std::string::npos) << dump.substr(0, 600);
  EXPECT_NE(dump.find("\nExceptionCode: 0xC0000005\n"), std::string::npos);
  // The address the helper writes to in its segv mode.
  EXPECT_NE(dump.find("\nFaultAddress: 0x0000000000000010\n"), std::string::npos);
  // The instruction that faulted is the one the registers hold.
  const std::string::size_type at = dump.find("\nInstructionAddress: 0x");
  ASSERT_NE(at, std::string::npos);
  // The searched text, from its newline through "0x", is 23 characters long; the 16 hex digits of
  // the address follow.
  const std::string rip = dump.substr(at + 23, 16);
  EXPECT_NE(section(dump, "Registers").find("RIP 0x" + rip + "\n"), std::string::npos);
  EXPECT_NE(section(dump, "Backtrace").find("(diagnosticsHelperFault+0x"), std::string::npos)
      << section(dump, "Backtrace");
  EXPECT_NE(section(dump, "MemoryMap").find("diagnostics_helper"), std::string::npos);
  // The closing line shows that the dump was written through to its end.
  EXPECT_EQ(dump.substr(dump.size() - 4), "End\n");
  EXPECT_NE(run.stderrText.find("QOLT-I-0001 Saved mini dump file to 'C:\\Dumps\\crashy-"), std::string::npos)
      << run.stderrText;
}

TEST_F(CrashDumps, EachKindOfFaultIsNamedInItsDump) {
  struct Case {
    const char* how;
    int signal;
    // Matched as one block, so the lines must also stand next to each other in this order.
    const char* lines;
  } cases[] = {
      {"raise", SIGSEGV, "\nSignal: 11 SIGSEGV\nSignalCode: -6\nFaultAddress: 0x0000000000000000\n"},
      {"fpe", SIGFPE, "\nExceptionCode: 0xC0000094\nSignal: 8 SIGFPE\nSignalCode: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const HelperRun run = runHelper({"crash", "kind", c.how});
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    const std::string dump = onlyDump(run.pid, "kind");
    EXPECT_NE(dump.find(c.lines), std::string::npos) << dump.substr(0, 600);
    EXPECT_NE(section(dump, "Backtrace").find("(diagnosticsHelperFault+0x"), std::string::npos);
    // Clears the directory between cases; otherwise the second case would find two dumps and
    // onlyDump would fail.
    SetUp();
  }
}

TEST_F(CrashDumps, ADisabledDumperWritesNothingAndTheProcessStillEnds) {
  const HelperRun run = runHelper({"crash", "off", "disabled"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  EXPECT_TRUE(vault_test::files_in(dumps).empty());
  EXPECT_NE(run.stderrText.find("QOLT-I-0001 Minidumper is not enabled"), std::string::npos) << run.stderrText;
}

TEST_F(CrashDumps, TheTranslatorOfAGuardedThreadDumpsAndLogsTheFatalLine) {
  const HelperRun run = runHelper({"crash", "guarded", "guarded"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  // onlyDump also proves that the dumper and the guard together leave one dump, not one each.
  EXPECT_NE(onlyDump(run.pid, "guarded").find("\nSignal: 11 SIGSEGV\n"), std::string::npos);
  EXPECT_NE(run.stderrText.find("QOLT-F-0004 structured_exception_translator in thread ["), std::string::npos)
      << run.stderrText;
}

// A helper started through the platform, with the event it sets when ready.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // Created before the helper starts, because the helper only opens the event and exits with 2
    // when it cannot. It is a manual-reset event, so it stays set once the helper has signalled.
    ready_ = CreateEventA(nullptr, TRUE, FALSE, readyName_.c_str());
    args.insert(args.begin(), helper());
    args.push_back(readyName_);
    handle_ = platform::start_process(args, std::string(), &pid_);
  }
  ~Child() {
    if (handle_) {
      // The idle and hold modes sleep until killed, so the endless wait below would never return
      // without this.
      TerminateProcess(handle_, 9);
      WaitForSingleObject(handle_, INFINITE);
      CloseHandle(handle_);
    }
    CloseHandle(ready_);
  }
  bool awaitReady() { return handle_ && WaitForSingleObject(ready_, 30000) == WAIT_OBJECT_0; }
  DWORD exitCode() {
    WaitForSingleObject(handle_, 30000);
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    return code;
  }
  HANDLE handle() const { return handle_; }
  DWORD pid() const { return pid_; }

 private:
  // A name of its own: a killed helper never closes its handle on it.
  std::string readyName_ = "Global\\diagnostics-ready-" + std::to_string(++count());
  // Counted up before use, so the first name ends in 1 and no two children of this test program
  // share an event.
  static int& count() {
    static int made = 0;
    return made;
  }
  HANDLE ready_ = nullptr;
  HANDLE handle_ = nullptr;
  DWORD pid_ = 0;
};

TEST(ProcessAbortAcrossProcesses, AChildAnswersItsParentsRequest) {
  for (bool withHandle : {true, false}) {
    SCOPED_TRACE(withHandle);
    Child child({"abort-answer"});
    ASSERT_TRUE(child.awaitReady());
    // Both sides build their ProcessAbort from the child's process id; the handle is optional, and
    // the loop tries it both ways.
    ProcessAbort parent(child.pid(), withHandle ? child.handle() : nullptr);
    parent.abortChildProcess();
    EXPECT_EQ(child.exitCode(), 0u);  // 3: it saw a request before any was made
  }
}

TEST(ProcessAbortAcrossProcesses, AChildThatHasEndedIsNotWaitedFor) {
  sys_setconfignum("WaitSecondsForProcessToAbort", 1);
  Child child({"idle"});
  ASSERT_TRUE(child.awaitReady());
  TerminateProcess(child.handle(), 1);
  // The process must really have ended before the request is made, or this would become the
  // time-out case of the next test.
  ASSERT_EQ(WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
  ProcessAbort parent(child.pid(), child.handle());
  EXPECT_NO_THROW(parent.abortChildProcess());
}

TEST(ProcessAbortAcrossProcesses, AChildThatNeverAnswersTimesTheParentOut) {
  sys_setconfignum("WaitSecondsForProcessToAbort", 1);
  Child child({"idle"});
  ASSERT_TRUE(child.awaitReady());
  ProcessAbort parent(child.pid(), child.handle());
  try {
    parent.abortChildProcess();
    // FAIL returns from the test without throwing, so the handler below does not catch it.
    FAIL() << "no time-out";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "time-out waiting for process to finish: " + parent.getReplyName());
  }
}

// "PerfMonitor: ,Name,x,ThreadCount,4" as name -> value.
std::map<std::string, std::string> sampleValues(const std::string& line) {
  std::map<std::string, std::string> values;
  const std::string head = "PerfMonitor: ,";
  // A line of another kind gives an empty map, and the lookups in the test then yield empty
  // strings that fail the comparisons.
  if (line.rfind(head, 0) != 0) return values;
  std::istringstream fields(line.substr(head.size()));
  std::string name, value;
  while (std::getline(fields, name, ',') && std::getline(fields, value, ',')) values[name] = value;
  return values;
}

TEST(ProcessMonitorFigures, AKnownProcessShowsItsThreadsMemoryAndFiles) {
  Child child({"hold", "3", "48", "6"});
  ASSERT_TRUE(child.awaitReady());
  const std::string line = ProcessPerfMonitor::describeProcess(
      child.pid(),
      ProcessPerfMonitor::ParseMonitorParameters(
          "Name|IDProcess|CreatingProcessID|ThreadCount|HandleCount|WorkingSet|PrivateBytes|VirtualBytes"));
  std::map<std::string, std::string> values = sampleValues(line);
  EXPECT_EQ(values["Name"], "diagnostics_helper") << line;
  EXPECT_EQ(values["IDProcess"], std::to_string(child.pid()));
  EXPECT_EQ(values["CreatingProcessID"], std::to_string(::getpid()));
  // The three threads asked for and the main thread.
  EXPECT_EQ(values["ThreadCount"], "4");
  EXPECT_GE(std::stoull(values["HandleCount"]), 6u + 3u);  // the six files and the standard three
  const unsigned long long held = 48ull << 20;
  // The helper writes to every 4096th byte of its 48 MB, so the pages are resident and at least
  // 50331648 bytes must show.
  EXPECT_GE(std::stoull(values["WorkingSet"]), held);
  EXPECT_GE(std::stoull(values["PrivateBytes"]), held);
  EXPECT_GE(std::stoull(values["VirtualBytes"]), std::stoull(values["WorkingSet"]));
}

}  // namespace
