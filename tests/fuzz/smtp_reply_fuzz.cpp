// Fuzzes the SMTP reply reader with what a server could send: the input
// arrives on one end of a local socket pair, then that end closes. A reply
// ends at the first line that is not "NNN-" continued (three digits); the
// reader takes exactly the reply's bytes and leaves the rest in the socket,
// gives at most 1,023 characters of it in a 1,024-byte buffer, and the code
// of its last line when that line is three digits followed by a blank or
// its end (0 otherwise). Input without a whole reply gives 0 and code 0.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/settings.h"
#include "fuzz_support.h"
#include "transport/send_mail.h"

namespace {

using fuzz_support::check;

bool threeDigits(const std::string& line) {
  return line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](unsigned char c) { return std::isdigit(c); });
}

// A line of `bytes` from `start` up to its LF, without the LF and one CR before it.
std::string lineAt(const std::string& bytes, std::size_t start, std::size_t end) {
  std::string line = bytes.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The length of the first whole reply in `bytes`, 0 when there is none;
// `code` gets the code of its last line.
std::size_t replyLength(const std::string& bytes, int& code) {
  std::size_t lineStart = 0;
  for (std::size_t end; (end = bytes.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
    const std::string line = lineAt(bytes, lineStart, end);
    if (threeDigits(line) && line.size() > 3 && line[3] == '-') continue;
    const bool coded = threeDigits(line) && (line.size() == 3 || line[3] == ' ');
    code = coded ? std::atoi(line.substr(0, 3).c_str()) : 0;
    return end + 1;
  }
  code = 0;
  return 0;
}

std::string drain(int fd) {
  std::string rest;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  // A reply that never ends is ended by the closed socket, not by waiting.
  sys_setconfignum("SMTPMaxAttempts", 1);
  sys_setconfignum("SMTPDelayPerAttempt", 50);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  check(::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);

  int code = -1;
  std::unique_ptr<char[]> text(new char[1024]);
  const int whole = SendMail::recvText(static_cast<unsigned>(ends[0]), &code, text.get());
  int expectedCode = 0;
  const std::size_t length = replyLength(bytes, expectedCode);
  const std::string rest = drain(ends[0]);
  ::close(ends[0]);

  if (length == 0) {
    check(whole == 0 && code == 0);
    return 0;
  }
  check(whole == 1);
  check(rest == bytes.substr(length));
  const std::string reply = bytes.substr(0, length);
  const std::size_t shown = std::min<std::size_t>(length, 1023);
  check(std::memcmp(text.get(), reply.data(), shown) == 0 && text[shown] == '\0');
  check(code == expectedCode);
  return 0;
}
