// Operator requests between real processes: the operator event signalled
// from another process, and the console dialogue of a child on the slave
// side of a pseudo-terminal, typed at from the master.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "foundation/operator_request.h"
#include "foundation/settings.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "tests/support/child_process.h"
#include "tests/support/terminal_child.h"

namespace {

using vault_test::TerminalChild;

// Runs the operator calls in separate processes and compares what they return and what they print.
// A console case hands a lambda to a TerminalChild, waits for the prompt, types the keys, then
// takes the lambda's returned text from finish() and the screen text from visibleOutput(). The
// event cases tie the event to a process id, so a signaller passes the waiter's id and not its
// own. Results come back as text or exit codes because a gtest assertion failing in a child would
// not reach the parent.
constexpr auto kPatience = std::chrono::seconds(20);

// Joins both results so that one comparison checks them together: 3 and "abc" give "3|abc". The
// buffer must be zero-ended.
std::string lineResult(int length, const char* buffer) { return std::to_string(length) + "|" + buffer; }

struct LineCase {
  const char* modes;
  // Counts the ending zero, so 4 leaves room for three letters. It must not exceed the 64 bytes of
  // the child's buffer.
  int size;
  const char* keys;
  const char* result;  // length|answer
  const char* shown;   // what the terminal shows after the prompt
};

TEST(OperatorConsole, LineInputInEachMode) {
  // In the row "x\b\by", x shows *, the first 8 removes it and shows #, the second finds nothing
  // left and beeps, and y shows *. With u the answer is "1|Y". At size 4 the plain mode still
  // echoes all six letters and cuts the answer afterwards, while P beeps at the letter that does
  // not fit.
  const LineCase cases[] = {
      {"", 32, "hello\r", "5|hello", "hello\n"},         // the terminal echoes
      {"u", 32, "MixEd 1\r", "7|MIXED 1", "MixEd 1\n"},  // upper case
      {"", 4, "abcdef\r", "3|abc", "abcdef\n"},          // cut to size - 1
      {"n", 32, "secret\r", "6|secret", "\n"},           // no echo
      {"Nu", 32, "secret\n", "6|SECRET", "\n"},          // letters in any case
      {"p", 32, "abc\177d\r", "3|abd", "***#*\n"},       // 127 removes one
      {"P", 4, "abcd\r", "3|abc", "***\a\n"},            // the fourth beeps
      {"pu", 32, "x\b\by\r", "1|Y", "*#\a*\n"},          // 8 on an empty answer beeps
      {"n", 32, "\177\001a\b\r", "0|", "\a\a\n"},        // so does a control key
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(std::string("modes \"") + c.modes + "\", keys \"" + c.keys + "\"");
    TerminalChild child([&c] {
      char buffer[64];
      const int length = sys_oper_readline(buffer, c.size, true, "Answer: ", c.modes);
      return lineResult(length, buffer);
    });
    ASSERT_TRUE(child.started());
    // Keys typed before the prompt is out could be echoed ahead of it, and the exact comparison of
    // the output below would fail.
    ASSERT_TRUE(child.waitFor("Answer: "));
    child.type(c.keys);
    EXPECT_EQ(child.finish(), c.result);
    EXPECT_EQ(child.visibleOutput(), std::string("Answer: ") + c.shown);
  }
}

TEST(OperatorConsole, RestOfALongLineIsNotTheNextAnswer) {
  TerminalChild child([] {
    char first[4];
    char second[16];
    // Four bytes hold "abc" and the zero. The unread "def" has to be dropped with its line, or the
    // second call would return it instead of "xy".
    const int a = sys_oper_readline(first, sizeof(first), true, "First: ", "");
    const int b = sys_oper_readline(second, sizeof(second), true, "Second: ", "");
    return lineResult(a, first) + " " + lineResult(b, second);
  });
  ASSERT_TRUE(child.waitFor("First: "));
  child.type("abcdef\r");
  ASSERT_TRUE(child.waitFor("Second: "));
  child.type("xy\r");
  EXPECT_EQ(child.finish(), "3|abc 2|xy");
}

TEST(OperatorConsole, UnknownModeLetterReadsNothingAndShowsNothing) {
  TerminalChild child([] {
    char buffer[16] = "old";
    // p is a known letter and q is not, so one bad letter refuses the whole call with -1 before
    // the prompt. Seeing "Then: " without having typed anything shows that this call did not wait
    // for input.
    const int refused = sys_oper_readline(buffer, sizeof(buffer), true, "Never: ", "pq");
    const int answered = sys_oper_readline(buffer, sizeof(buffer), true, "Then: ", "");
    return std::to_string(refused) + " " + lineResult(answered, buffer);
  });
  ASSERT_TRUE(child.waitFor("Then: "));
  child.type("ok\r");
  EXPECT_EQ(child.finish(), "-1 2|ok");
  EXPECT_EQ(child.visibleOutput(), "Then: ok\n");
}

struct MessageCase {
  unsigned int type;
  int flags;
  const char* keys;
  const char* result;
  const char* shown;
};

// The number here is not a length: "yes" gives 1 and an empty line gives 0. A plain answer comes
// back in upper case, while one with the password flag keeps its case and shows as asterisks. Type
// 9 prints no header.
TEST(OperatorConsole, MessagesWithAnAnswer) {
  const MessageCase cases[] = {
      {OPER_MSG_REQUEST, 0, "yes\r", "1|YES", "\n* Operator response required:\nMount volume 7? yes\n"},
      {OPER_MSG_REQUEST, OPER_FLAG_PASSWORD, "pw\r", "1|pw", "\n* Operator response required:\nMount volume 7? **\n"},
      {OPER_MSG_ERROR, 0, "\r", "0|", "\n* Error:\nMount volume 7? \n"},
      {9, 0, "n\r", "1|N", "Mount volume 7? n\n"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.shown);
    TerminalChild child([&c] {
      char buffer[16];
      const int rc = sys_oper_console(c.type, buffer, sizeof(buffer), "Mount volume 7? ", nullptr, c.flags);
      return lineResult(rc, buffer);
    });
    ASSERT_TRUE(child.waitFor("Mount volume 7? "));
    child.type(c.keys);
    EXPECT_EQ(child.finish(), c.result);
    EXPECT_EQ(child.visibleOutput(), c.shown);
  }
}

TEST(OperatorConsole, MessageWithoutAnswerWaitsForOneKey) {
  const struct {
    unsigned int type;
    const char* header;
  } cases[] = {{OPER_MSG_NOTE, "\n* Note:\n"}, {OPER_MSG_WARNING, "\n* Warning:\n"}, {0, ""}};
  for (const auto& c : cases) {
    // With a null buffer and size 0 there is no answer to read: a single key without Enter ends
    // the call with 1, and neither that key nor the "x" argument appears in the output.
    TerminalChild child([&c] { return std::to_string(sys_oper_console(c.type, nullptr, 0, "Disk low", "x", 0)); });
    ASSERT_TRUE(child.waitFor("<Press any key to continue>"));
    child.type("k");
    EXPECT_EQ(child.finish(), "1");
    EXPECT_EQ(child.visibleOutput(), std::string(c.header) + "Disk low\n<Press any key to continue>");
  }
}

// The console test in a terminal child: "0" when the console may be used.
std::string noConsole() { return sys_oper_noconsole() ? "1" : "0"; }

TEST(OperatorConsole, ATerminalIsAConsoleUnlessInputIsRedirected) {
  TerminalChild console(noConsole);
  EXPECT_EQ(console.finish(), "0");

  TerminalChild redirected([] {
    // Only standard input is replaced; output still goes to the terminal, so the changed result
    // comes from the input alone.
    const int file = ::open("/dev/null", O_RDONLY);
    ::dup2(file, STDIN_FILENO);
    return noConsole();
  });
  EXPECT_EQ(redirected.finish(), "1");

  // A process without a terminal at all.
  EXPECT_EQ(vault_test::runInChild([] {
              ::setsid();
              return sys_oper_noconsole() ? 1 : 0;
            }),
            1);
}

TEST(OperatorConsole, ModeOneStaysInForceWhenTheSettingIsRemoved) {
  TerminalChild child([] {
    std::string seen;
    sys_setconfignum("OperReqMode", 1);
    seen += noConsole();
    HKEY key = nullptr;
    // A failed removal returns its own text, which then shows up in the mismatch against "110".
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config", 0, KEY_ALL_ACCESS, &key) !=
            ERROR_SUCCESS ||
        RegDeleteValueA(key, "OperReqMode") != ERROR_SUCCESS)
      return std::string("setting not removed");
    RegCloseKey(key);
    seen += noConsole();
    // Removing the value left the mode at 1; writing 0 explicitly is what turns it off, hence 1,
    // 1, 0.
    sys_setconfignum("OperReqMode", 0);
    seen += noConsole();
    return seen;
  });
  EXPECT_EQ(child.finish(), "110");
}

TEST(OperatorEvent, SignalFromAnotherProcessEndsTheWait) {
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    // Exit codes tell the outcomes apart: 1 signalled, 2 timed out, 3 an exception. Leaving
    // through _exit keeps the forked copy from running the rest of the test program.
    int code = 3;
    try {
      code = sys_oper_wait(kPatience.count() * 1000, OPERATOR_RESULT_TEXT, static_cast<unsigned>(::getpid())) ? 1 : 2;
    } catch (...) {
    }
    ::_exit(code);
  }
  // A signal while the waiter does not hold the event yet is lost: repeat it
  // until the wait ends.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  pid_t ended = 0;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(sys_SignalEvent(OPERATOR_RESULT_TEXT, static_cast<unsigned>(waiter)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // WNOHANG gives 0 while the waiter still runs, which keeps the loop going. An error gives -1,
    // which ends the loop and fails the assertion below.
    ended = ::waitpid(waiter, &status, WNOHANG);
  }
  // Kills and reaps a stuck waiter so that none is left behind; ended stays 0, so the test still
  // fails.
  if (ended == 0) {
    ::kill(waiter, SIGKILL);
    ::waitpid(waiter, &status, 0);
  }
  ASSERT_EQ(ended, waiter);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(OperatorEvent, AnswerGivenBeforeTheWaitIsKeptWhileTheWaiterHoldsTheEvent) {
  const unsigned self = static_cast<unsigned>(::getpid());
  // Auto-reset and initially unsignalled. This handle keeps the named event alive after the
  // signalling child exits; without it the signal would vanish with the last handle.
  HANDLE held = CreateEventA(nullptr, FALSE, FALSE, ("Global\\QO-OperResult-" + std::to_string(self)).c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(vault_test::runInChild([self] { return sys_SignalEvent(OPERATOR_RESULT_TEXT, self); }), 1);
  EXPECT_TRUE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, self));
  // The first wait consumed the signal, so a second one with no patience finds nothing.
  EXPECT_FALSE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, self));
  CloseHandle(held);
}

}  // namespace
