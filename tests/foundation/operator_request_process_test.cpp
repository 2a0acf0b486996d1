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

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

// A child process whose controlling terminal, standard input and output are
// the slave side of a pseudo-terminal. Its body's result text comes back
// through a pipe.
class TerminalChild {
 public:
  explicit TerminalChild(const std::function<std::string()>& body) {
    if (::pipe(result_) != 0) std::abort();
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::close(result_[0]);
      std::string text;
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      }
      const bool written = ::write(result_[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(result_[1]);
  }
  ~TerminalChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    ::close(result_[0]);
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads the terminal's output until it holds `text`; false when the child
  // ended or gave up first.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || readOutput(100) == Output::Ended) return false;
    }
    return true;
  }

  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // The body's result once the child has ended; all its output is read.
  std::string finish() {
    // The result pipe ends when the child does; a child stuck at its
    // console is killed.
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      pollfd wait{result_[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || (::poll(&wait, 1, 100) < 0 && errno != EINTR)) {
        ::kill(pid_, SIGKILL);
        break;
      }
      char chunk[256];
      const ssize_t n = (wait.revents & (POLLIN | POLLHUP)) ? ::read(result_[0], chunk, sizeof(chunk)) : -1;
      if (n == 0) break;
      if (n > 0) result.append(chunk, static_cast<std::size_t>(n));
      readOutput(0);  // keeps the terminal from filling up
    }
    // The slave side closed with the child: its output ends once all is read.
    while (readOutput(100) != Output::Ended && std::chrono::steady_clock::now() < deadline) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child failed)";
    return result;
  }

  // What the child wrote to its terminal, without carriage returns (the
  // terminal adds one before each line feed).
  std::string visibleOutput() const {
    std::string text;
    for (char c : output_) {
      if (c != '\r') text.push_back(c);
    }
    return text;
  }

 private:
  enum class Output { Read, Quiet, Ended };

  // Reads what the terminal shows within `milliseconds`.
  Output readOutput(int milliseconds) {
    pollfd wait{master_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, milliseconds);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Output::Quiet;
    if (ready < 0) return Output::Ended;
    char chunk[256];
    const ssize_t n = ::read(master_, chunk, sizeof(chunk));
    if (n <= 0) return Output::Ended;  // EIO: the slave side is closed
    output_.append(chunk, static_cast<std::size_t>(n));
    return Output::Read;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int result_[2] = {-1, -1};
  std::string output_;
};

std::string lineResult(int length, const char* buffer) { return std::to_string(length) + "|" + buffer; }

struct LineCase {
  const char* modes;
  int size;
  const char* keys;
  const char* result;  // length|answer
  const char* shown;   // what the terminal shows after the prompt
};

TEST(OperatorConsole, LineInputInEachMode) {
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
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config", 0, KEY_ALL_ACCESS, &key) !=
            ERROR_SUCCESS ||
        RegDeleteValueA(key, "OperReqMode") != ERROR_SUCCESS)
      return std::string("setting not removed");
    RegCloseKey(key);
    seen += noConsole();
    sys_setconfignum("OperReqMode", 0);
    seen += noConsole();
    return seen;
  });
  EXPECT_EQ(child.finish(), "110");
}

TEST(OperatorEvent, SignalFromAnotherProcessEndsTheWait) {
  const pid_t waiter = ::fork();
  if (waiter == 0) {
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
    ended = ::waitpid(waiter, &status, WNOHANG);
  }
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
  HANDLE held = CreateEventA(nullptr, FALSE, FALSE, ("Global\\QO-OperResult-" + std::to_string(self)).c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(vault_test::runInChild([self] { return sys_SignalEvent(OPERATOR_RESULT_TEXT, self); }), 1);
  EXPECT_TRUE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, self));
  EXPECT_FALSE(sys_oper_wait(0, OPERATOR_RESULT_TEXT, self));
  CloseHandle(held);
}

}  // namespace
