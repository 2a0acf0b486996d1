/*
 * Exercises the OS exception's texts and copying, its allocation handlers, and the way a fault
 * ends a process under the "TerminateOnError" setting. A body that may end its process runs in a
 * forked child, which leaves two results: its wait status, turned into one number, and the delay
 * it asked for, sent through a pipe. The setting is written in the parent before the fork, so the
 * child inherits it.
 */
#include "foundation/os_exception.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "foundation/rtl_setup.h"
#include "foundation/settings.h"

namespace {

TEST(OsException, TheTextDescribesTheExceptionCode) {
  struct Case {
    unsigned int code;
    const char* text;
  } cases[] = {
      {0xC0000094u, "The thread attempted to divide an integer value by an integer divisor of zero."},
      {0xC0000005u, "Memory access violation."},
      {0xC00000FDu, "The thread used up its stack."},
      {0xE06D7363u, "Unknown OS exception (-529697949)"},
  };
  // The last row falls back to the code printed as a signed 32-bit number: 0xE06D7363 is
  // 3765269347, and less 4294967296 that is -529697949.
  for (const Case& c : cases) EXPECT_STREQ(OsException(c.code, nullptr).what(), c.text);
  const OsException original(0xC0000005u, nullptr);
  OsException copy(0xC0000094u, nullptr);
  copy = original;
  EXPECT_STREQ(copy.what(), "Memory access violation.");
}

TEST(OsException, TheThrowingHandlerRaisesBadAllocation) {
  try {
    OsException::throwing_new_handler();
    FAIL();
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
}

// A forked child's end: its exit code, or 128 + the signal that ended it.
int childEnd(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test runner, which would
  // otherwise run or be flushed again in the child.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The sleeper of the children below: reports the delay it was asked for
// through a pipe instead of sleeping.
int g_reportFd = -1;
void reportSleep(std::uint32_t milliseconds) {
  // A lost report ends the child with 99, which matches none of the expected codes.
  if (::write(g_reportFd, &milliseconds, sizeof milliseconds) < 0) ::_exit(99);
}

class TerminateOnError : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(pipe_), 0); }
  void TearDown() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // Runs `body` in a child whose terminating wait is reported, not slept.
  int run(const std::function<int()>& body) {
    return childEnd([&] {
      // Both assignments happen after the fork, so the test process keeps its own sleeper.
      g_reportFd = pipe_[1];
      OsException::setTerminateSleeper(&reportSleep);
      return body();
    });
  }
  // The delay the child asked for, 0 when it asked for none.
  std::uint32_t requestedDelay() {
    ::close(pipe_[1]);
    // With the parent's write end closed, a child that reported nothing makes the read return 0
    // instead of blocking. The new descriptor gives TearDown something valid to close.
    pipe_[1] = ::open("/dev/null", O_WRONLY);
    std::uint32_t milliseconds = 0;
    return ::read(pipe_[0], &milliseconds, sizeof milliseconds) == sizeof milliseconds ? milliseconds : 0;
  }
  int pipe_[2] = {-1, -1};
};

TEST_F(TerminateOnError, AFaultUnderTheTerminatingGuardExitsWithCode13AfterTheDelay) {
  sys_setconfignum("TerminateOnError", 1);
  EXPECT_EQ(run([] {
              RtlSetupTerminator guard;
              ::raise(SIGSEGV);
              return 0;
            }),
            13);
  EXPECT_EQ(requestedDelay(), 60000u);
}

TEST_F(TerminateOnError, WithoutTheSettingAFaultEndsTheProcessByItsSignal) {
  sys_setconfignum("TerminateOnError", 0);
  EXPECT_EQ(run([] {
              RtlSetupTerminator guard;
              ::raise(SIGBUS);
              return 0;
            }),
            128 + SIGBUS);
  EXPECT_EQ(requestedDelay(), 0u);
}

TEST_F(TerminateOnError, TheTerminatingAllocationHandlerExitsOrThrows) {
  sys_setconfignum("TerminateOnError", 1);
  EXPECT_EQ(run([] {
              OsException::throwing_new_handler_terminate();
              return 0;
            }),
            13);
  EXPECT_EQ(requestedDelay(), 60000u);

  sys_setconfignum("TerminateOnError", 0);
  // 7 comes from the catch alone; a handler that simply returned would give 0.
  EXPECT_EQ(run([] {
              try {
                OsException::throwing_new_handler_terminate();
              } catch (const std::bad_alloc&) {
                return 7;
              }
              return 0;
            }),
            7);
}

}  // namespace
