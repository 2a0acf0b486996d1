/*
 * Runs the process and thread calls against real processes: a helper program, forked children, the
 * test's parent and the test process itself. Started helpers either exit with a chosen code or
 * write their arguments to a file under the test root, one per line, which the test reads back
 * after the child has ended. Liveness tests hold a thread or child at a known point through
 * promises or a long sleep, check that it counts as running, then end it and check that its
 * handles signal. The thread path setting is global to the process, so the test that changes it
 * puts it back.
 */
#include "platform/process.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/last_error.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/retired_thread.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string helper() { return vault_test::helper_dir() + "/platform_ipc_helper"; }

// Takes over the handle and closes it, so a caller reads nothing through it afterwards. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
DWORD run_to_end(HANDLE process) {
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 20000));
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  CloseHandle(process);
  return code;
}

// An empty argument comes back as an empty string, since getline keeps blank lines. A file that
// cannot be opened gives no lines at all, so a child that wrote nothing fails the comparison.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Process, ExitCodesAndArgumentVector) {
  EXPECT_EQ(7u, run_to_end(platform::start_process({helper(), "exit", "7"})));
  EXPECT_EQ(0u, run_to_end(platform::start_process({helper(), "exit", "0"})));
  std::string out = vault_test::root() + "/args.txt";
  // Never a shell: these reach the program as they are.
  std::vector<std::string> args = {"a b", "$(id)", "x;rm -rf /", "\"q\"", "back\\slash\\"};
  // The child is expected to write only what follows the output path, so args alone is compared
  // below.
  std::vector<std::string> argv = {helper(), "write-args", out};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(0u, run_to_end(platform::start_process(argv)));
  EXPECT_EQ(args, lines_of(out));
}

TEST(Process, WindowsCommandLineAndProgramLookup) {
  // The program as a Windows path under the C: drive, named with ".exe".
  std::string bin = vault_test::root() + "/drives/c/Vault Bin";
  vault_test::make_dirs(bin);
  // The link is lower case and has no ".exe", while the command asks for "VAULT
  // BIN\IpcHelper.exe": the lookup must ignore case in folder and file and do without the suffix.
  ASSERT_EQ(0, ::symlink(helper().c_str(), (bin + "/ipchelper").c_str()));
  std::string out = vault_test::root() + "/cmd.txt";
  char command[512];
  // After C escapes the tail reads "two words" a\"b "", which must split into three arguments: two
  // words, a"b and an empty one. The output path goes in unquoted, so the test root must hold no
  // spaces.
  std::snprintf(command, sizeof(command), "\"C:\\VAULT BIN\\IpcHelper.exe\" write-args %s \"two words\" a\\\"b \"\"",
                out.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, "C:\\", &startup, &info))
      << GetLastError();
  EXPECT_NE(0u, info.dwProcessId);
  EXPECT_EQ(info.dwProcessId, GetProcessId(info.hProcess));
  CloseHandle(info.hThread);
  EXPECT_EQ(0u, run_to_end(info.hProcess));
  EXPECT_EQ((std::vector<std::string>{"two words", "a\"b", ""}), lines_of(out));

  // An array rather than a literal, because CreateProcessA takes a writable command line. The
  // folder exists here and only the program is missing.
  char missing[] = "C:\\Vault Bin\\absent.exe x";
  EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, platform::start_command_line("no-such-program-anywhere"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(Process, EnvironmentBlockAndDirectory) {
  std::string out = vault_test::root() + "/env.txt";
  std::string command = helper() + " write-args " + out + " x";
  // Entries end in a zero byte and the block in one more: the written \0 after OTHER=1 closes the
  // entry, and the literal's own terminator closes the block.
  const char environment[] = "VAULT_ROOT=/elsewhere\0OTHER=1\0";
  STARTUPINFOA startup{};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, const_cast<char*>(environment),
                             vault_test::root().c_str(), &startup, &info));
  CloseHandle(info.hThread);
  EXPECT_EQ(0u, run_to_end(info.hProcess));
  EXPECT_EQ(std::vector<std::string>{"x"}, lines_of(out));
  // The program is valid here, so the failure can only come from the directory and has its own
  // error code.
  EXPECT_EQ(nullptr, platform::start_process({helper(), "exit", "0"}, "C:\\no such dir"));
  EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
}

TEST(Process, WaitTimeOutTerminateAndLiveness) {
  DWORD pid = 0;
  // The sleep is far longer than the waits below, so the child ends by TerminateProcess and not by
  // itself.
  HANDLE process = platform::start_process({helper(), "sleep", "60000"}, "", &pid);
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(process, 20));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_TRUE(platform::is_process_alive(pid));
  // On Linux the main thread's id equals the process id, so pid serves as both.
  EXPECT_TRUE(platform::is_thread_alive(pid, pid));

  HANDLE other = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);  // shares what is known of our child
  ASSERT_NE(nullptr, other);
  // Never set, so it holds index 0 unsignalled and the ended process must be reported as index 1.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[] = {event, other};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 20));
  ASSERT_TRUE(TerminateProcess(process, 42));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 20000));
  // This closes the first handle; the exit code must still be readable through the second.
  EXPECT_EQ(42u, run_to_end(process));
  EXPECT_TRUE(GetExitCodeProcess(other, &code));
  EXPECT_EQ(42u, code);
  EXPECT_FALSE(TerminateProcess(other, 1));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseHandle(other);
  CloseHandle(event);
  EXPECT_FALSE(platform::is_process_alive(pid));
}

TEST(Process, OpenProcessOfOthersAndSelf) {
  HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(::getppid()));
  ASSERT_NE(nullptr, parent);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(parent, &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(parent, 0));
  CloseHandle(parent);
  // The id is far above Linux's highest possible process id, 4194304, so no process can have it.
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0u));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(static_cast<DWORD>(::getpid()), GetCurrentProcessId());
  EXPECT_EQ(GetCurrentProcessId(), GetProcessId(GetCurrentProcess()));
  EXPECT_TRUE(platform::is_thread_alive(GetCurrentProcessId(), GetCurrentThreadId()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

// A thread handle, by either path, is signalled when its thread ends, in
// this process and in another, beside an event in one wait.
TEST(Process, ThreadHandlesSignalWhenTheirThreadEnds) {
  for (bool pidfds : {true, false}) {
    SCOPED_TRACE(pidfds);
    // Returns the setting in force before, which the end of the round restores.
    const bool saved = platform::use_thread_pidfds(pidfds);

    // The first promise hands over the worker's id once it runs; the second keeps it alive until
    // the running state has been checked.
    std::promise<DWORD> started;
    std::promise<void> finish;
    std::thread worker([&] {
      started.set_value(GetCurrentThreadId());
      finish.get_future().wait();
    });
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, started.get_future().get());
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(GetCurrentProcessId(), GetProcessIdOfThread(thread));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 10));
    finish.set_value();
    worker.join();
    // A join can return slightly before the kernel has retired the thread, so this waits with a
    // limit instead of polling once.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(0u, code);
    CloseHandle(thread);

    vault_test::ForkedChild child([](vault_test::ForkedChild& self) {
      self.ready_and_wait();
      return 0;
    });
    ASSERT_TRUE(child.await_ready());
    HANDLE other = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(static_cast<DWORD>(child.pid()), GetProcessIdOfThread(other));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {event, other};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 10));
    child.kill();
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 20000));
    EXPECT_EQ(-1, child.wait());
    EXPECT_TRUE(GetExitCodeThread(other, &code));
    // A thread of another process reads as 0 once ended, even though its process was killed.
    EXPECT_EQ(0u, code);
    CloseHandle(other);
    CloseHandle(event);

    EXPECT_EQ(nullptr, OpenThread(SYNCHRONIZE, FALSE, 0x7FFFFFF0u));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
    platform::use_thread_pidfds(saved);
  }
}

// A checker that may not signal the threads it asks about, or may not see
// them in /proc, takes them for alive: only ESRCH or a Z/X state is an end.
TEST(Process, ThreadLivenessSeenByAnUnprivilegedChecker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  const DWORD pid = GetCurrentProcessId();
  std::promise<void> release;
  std::promise<DWORD> liveId;
  std::thread live([&] {
    liveId.set_value(static_cast<DWORD>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const DWORD liveTid = liveId.get_future().get();
  DWORD endedTid = 0;
  std::thread([&] { endedTid = static_cast<DWORD>(::syscall(SYS_gettid)); }).join();
  // Joined is not yet gone from the kernel; without this wait the checkers could still find the
  // ended thread.
  vault_test::await_thread_retired(endedTid);

  // The first three are bits added up in the checker's exit code: live and main give 1 + 2 = 3,
  // and an ended thread taken for alive would make it 7.
  enum : int { kLive = 1, kMain = 2, kEnded = 4, kNoMount = 64 };
  for (bool hideProc : {false, true}) {
    vault_test::ForkedChild checker([&](vault_test::ForkedChild&) {
      // The mounts are made private before /proc is mounted again, so that the hidden /proc stays
      // inside the checker's own namespace.
      if (hideProc &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0)) {
        return static_cast<int>(kNoMount);
      }
      // Groups and group id go first, since after setuid the process no longer has the right to
      // change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
      return (platform::is_thread_alive(pid, liveTid) ? kLive : 0) | (platform::is_thread_alive(pid, pid) ? kMain : 0) |
             (platform::is_thread_alive(pid, endedTid) ? kEnded : 0);
    });
    const int seen = checker.wait();
    if (seen == kNoMount) {
      std::cout << "[ SKIPPED  ] no private /proc with hidepid here" << std::endl;
      // Goes on instead of using GTEST_SKIP, which would return before the live thread is released
      // and joined.
      continue;
    }
    EXPECT_EQ(kLive | kMain, seen) << (hideProc ? "with /proc hidden" : "with /proc readable");
  }
  EXPECT_FALSE(platform::is_thread_alive(pid, endedTid));
  EXPECT_FALSE(platform::is_thread_alive(static_cast<DWORD>(::getppid()), pid));  // not a thread of that process
  // Released only now, because every check above needs the thread running.
  release.set_value();
  live.join();
}

}  // namespace
