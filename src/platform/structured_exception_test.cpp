/*
 * Checks the signal-to-exception lookup directly, then the whole path from a real stack overflow
 * to a translator. The second test forks, because the handler always ends the process it reports
 * on; the child sends what it saw through a pipe and the parent also checks how it died.
 */
#include "platform/structured_exception.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(StructuredException, SignalsStandForTheirWindowsExceptions) {
  struct Case {
    int signal;
    int code;
    DWORD exception;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, EXCEPTION_ACCESS_VIOLATION},    {SIGSEGV, SI_TKILL, EXCEPTION_ACCESS_VIOLATION},
      {SIGFPE, FPE_INTDIV, EXCEPTION_INT_DIVIDE_BY_ZERO},    {SIGFPE, FPE_FLTDIV, EXCEPTION_FLT_DIVIDE_BY_ZERO},
      {SIGFPE, FPE_FLTINV, EXCEPTION_FLT_INVALID_OPERATION}, {SIGBUS, BUS_ADRALN, EXCEPTION_DATATYPE_MISALIGNMENT},
      {SIGBUS, BUS_ADRERR, EXCEPTION_IN_PAGE_ERROR},         {SIGILL, ILL_PRVOPC, EXCEPTION_PRIV_INSTRUCTION},
      {SIGILL, ILL_ILLOPC, EXCEPTION_ILLEGAL_INSTRUCTION},   {SIGTRAP, TRAP_BRKPT, EXCEPTION_BREAKPOINT},
      {SIGTRAP, TRAP_TRACE, EXCEPTION_SINGLE_STEP},          {SIGABRT, SI_TKILL, STATUS_FATAL_APP_EXIT},
  };
  for (const Case& c : cases) {
    // The null address and context leave the decision to the table alone. FPE_FLTINV has no row of
    // its own and lands on SIGFPE's last one.
    EXPECT_EQ(platform::exception_code_for_signal(c.signal, c.code, nullptr, nullptr), c.exception)
        << platform::signal_name(c.signal) << " " << c.code;
  }
}

// The code the translator of a forked child saw, through a pipe.
int g_reportFd = -1;
// Runs inside the signal handler, so it keeps to write and _exit, which are async-signal-safe.
void reportCode(unsigned int code, EXCEPTION_POINTERS* pointers) {
  const unsigned int seen[2] = {code, static_cast<unsigned int>(pointers->ExceptionRecord->Signal)};
  if (::write(g_reportFd, seen, sizeof seen) < 0) ::_exit(99);
}

// Deep enough to overflow any stack; the limit only keeps the compiler
// from calling the recursion endless.
volatile long g_limit = 1L << 40;
__attribute__((noinline)) int recurse(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_limit) return frame[0];
  // Adding frame[0] after the call keeps it from becoming a tail call, so each level holds on to
  // its 1 KiB; an 8 MiB stack is gone before depth 8192.
  return recurse(depth + 1) + frame[0];
}

TEST(StructuredException, AStackOverflowReachesTheTranslatorOnItsSignalStack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_reportFd = fds[1];
    _set_se_translator(&reportCode);
    ::_exit(recurse(0));
  }
  ::close(fds[1]);
  // Waiting before reading cannot block the child, as its few bytes fit in the pipe. With the
  // parent's write end closed, a child that died silently makes the read return 0 and fail the
  // check.
  int status = 0;
  ::waitpid(pid, &status, 0);
  unsigned int seen[2] = {0, 0};
  ASSERT_EQ(::read(fds[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  ::close(fds[0]);
  EXPECT_EQ(seen[0], EXCEPTION_STACK_OVERFLOW);
  EXPECT_EQ(seen[1], static_cast<unsigned int>(SIGSEGV));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace
