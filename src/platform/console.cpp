/*
 * Talks to the controlling terminal through its own descriptor, apart from the standard streams.
 * When the terminal cannot be opened, the descriptor stays negative and each operation returns at
 * once. Key input changes the terminal's mode, which outlives the descriptor, so the old mode is
 * saved and put back on destruction.
 */
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

const char kTerminal[] = "/dev/tty";

// A read that a signal interrupted is tried again.
ssize_t readRetrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// O_NOCTTY keeps the open from giving the process a controlling terminal.
Console::Console() { fd_ = ::open(kTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC); }

Console::~Console() {
  if (fd_ < 0) return;
  if (restoreMode_) ::tcsetattr(fd_, TCSANOW, &savedMode_);
  ::close(fd_);
}

bool Console::present() {
  struct termios mode;
  // Succeeds only for a terminal, so redirected input ends here.
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  const int fd = ::open(kTerminal, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool terminal = ::tcgetattr(fd, &mode) == 0;
  ::close(fd);
  return terminal;
}

void Console::write(const std::string& text) {
  if (fd_ < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    // A write may take only part of the text; the loop sends the rest.
    left -= static_cast<std::size_t>(n);
  }
}

void Console::beep() { write("\a"); }

void Console::startKeyInput() {
  // A second call must not save the key mode over the original one.
  if (fd_ < 0 || restoreMode_) return;
  if (::tcgetattr(fd_, &savedMode_) != 0) return;
  struct termios keys = savedMode_;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
  // With VTIME 0, a read waits without limit for one byte.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: keys typed ahead stay.
  if (::tcsetattr(fd_, TCSANOW, &keys) == 0) restoreMode_ = true;
}

int Console::readKey() {
  if (fd_ < 0) return -1;
  unsigned char key;
  // The byte is unsigned, so 0xFF returns 255 and not the -1 of end of input.
  return readRetrying(fd_, &key, 1) == 1 ? key : -1;
}

bool Console::readLine(std::string& line) {
  line.clear();
  if (fd_ < 0) return false;
  // In line mode one read gives at most one line.
  bool any = false;
  char chunk[256];
  for (;;) {
    const ssize_t n = readRetrying(fd_, chunk, sizeof(chunk));
    // Input that ends without a line break still counts as a line if anything was read.
    if (n <= 0) return any;
    any = true;
    line.append(chunk, static_cast<std::size_t>(n));
    // A line longer than the chunk arrives in several reads.
    if (line.back() == '\n') break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace platform
