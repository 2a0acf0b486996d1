#pragma once
// A child process whose controlling terminal, standard input and output are
// the slave side of a pseudo-terminal, typed at from the master; for tests
// of console dialogues.

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace vault_test {

constexpr auto kTerminalPatience = std::chrono::seconds(20);

// The child runs `body`; its result text comes back through a pipe.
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

  // Reads the terminal's output until it holds `text` `times` times; false
  // when the child ended or gave up first.
  bool waitFor(const std::string& text, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kTerminalPatience;
    while (occurrences(text) < times) {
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
    const auto deadline = std::chrono::steady_clock::now() + kTerminalPatience;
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
  std::size_t occurrences(const std::string& text) const {
    std::size_t count = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
      ++count;
    return count;
  }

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

}  // namespace vault_test
