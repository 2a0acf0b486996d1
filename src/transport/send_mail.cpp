#include "transport/send_mail.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "foundation/os_services.h"
#include "foundation/settings.h"
#include "logging/system_event.h"
#include "transport/socket_layer.h"

namespace {

constexpr int kMailModule = 43;
constexpr unsigned kProtocolFailureId = 4096;
constexpr unsigned kConnectionFailureId = 4383;
constexpr char kFailureSource[] = "Sendmail";
constexpr char kDefaultSubject[] = "*** Tarnex Message ***";
constexpr char kRecipientSeparators[] = ", \t\r\n";

constexpr std::size_t kBodyLimit = 2097152;
constexpr std::size_t kTruncatedBody = 2097090;
// Dot-stuffed: the notice's own line begins with "...".
constexpr char kTruncationNotice[] = "\r\n....THIS MESSAGE WAS TRUNCATED DUE TO IT'S EXCESSIVE SIZE...";

constexpr std::size_t kReplyTextChars = 1023;
// A reply longer than this is no SMTP reply.
constexpr std::size_t kMaxReplyBytes = 65536;
// The body goes out with the failure entry; entries stay of a readable size.
constexpr std::uint32_t kMaxEventData = 61440;

void reportMailFailure(const std::string& text, const std::string& body, unsigned id) {
  const VaultUtilities::Error error(kMailModule, id, text);
  VaultUtilities::WriteSystemEvent(error, kFailureSource, body.data(),
                                   static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), kMaxEventData)));
}

// A header value or an address on one line: no CR or LF reaches the
// dialogue from outside text.
std::string oneLine(const std::string& text) {
  std::string line = text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

// Converts the body into the DATA form with at most `capacity` characters:
// LF (or CR LF) becomes CR LF, a line that begins with "." gets a second
// one. Conversion stops before a piece that would pass the capacity, so a
// line end or a doubled dot is never cut apart. `full` tells whether
// everything was converted.
std::string convertBody(const std::string& body, std::size_t capacity, bool& full) {
  std::string out;
  out.reserve(std::min(capacity, body.size() + body.size() / 8 + 2));
  bool lineStart = true;
  full = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    const char* piece = c == '\n' ? "\r\n" : (lineStart && c == '.') ? ".." : nullptr;
    const std::size_t size = piece ? 2 : 1;
    if (out.size() + size > capacity) return out;
    if (piece) {
      out += piece;
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  full = true;
  return out;
}

std::string dataBody(const std::string& body) {
  const std::string taken = body.substr(0, kBodyLimit);
  bool full = false;
  std::string out = convertBody(taken, kBodyLimit, full);
  if (full && body.size() <= kBodyLimit) return out;
  out = convertBody(taken, kTruncatedBody, full);
  return out + kTruncationNotice;
}

bool sendAll(SOCKET s, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
    const int sent = netxxx_send(s, data.data() + done, chunk, 0);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

unsigned setting(const char* name, unsigned defaultValue) {
  unsigned value = defaultValue;
  sys_getconfignum(name, &value, defaultValue);
  return value;
}

// How long one reply (and the connect) may take: "SMTPMaxAttempts" times
// "SMTPDelayPerAttempt" milliseconds.
std::uint64_t replyWaitMs() {
  return std::uint64_t{std::max(1u, setting("SMTPMaxAttempts", 5))} * setting("SMTPDelayPerAttempt", 3000);
}

using Clock = std::chrono::steady_clock;

timeval timeLeft(Clock::time_point deadline) {
  const auto left = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
  return timeval{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
}

// Connects within `waitMs`: an address that never answers fails as a refused
// one does instead of holding the sender for the kernel's minutes of retries.
bool connectWithin(SOCKET s, const sockaddr_in& address, std::uint64_t waitMs) {
  std::uint32_t nonBlocking = 1;
  if (netxxx_ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0) return false;
  if (netxxx_connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != static_cast<int>(WSAEWOULDBLOCK)) return false;
    winsock::fd_set writable;
    winsock::fd_set failed;
    netxxx_fdzero(&writable);
    netxxx_fdset(s, &writable);
    netxxx_fdcopy(&failed, &writable);
    const timeval wait = timeLeft(Clock::now() + std::chrono::milliseconds(waitMs));
    if (winsock::select(nullptr, &writable, &failed, &wait) <= 0) return false;
    // A refused connect is writable too: only a connected socket has a peer.
    sockaddr_in peer{};
    int length = sizeof peer;
    if (netxxx_getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return false;
  }
  std::uint32_t blocking = 0;
  return netxxx_ioctlsocket(s, static_cast<long>(FIONBIO), &blocking) == 0;
}

// The code of one reply line (without its line end): three digits followed
// by a blank, "-" or the end; 0 for anything else. `more` is set for a "-"
// line, which further lines of the same reply follow.
int replyLineCode(const std::string& line, bool& more) {
  more = false;
  if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  more = line.size() > 3 && line[3] == '-';
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string programFileName() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// One connection's dialogue; the socket is closed by the caller.
class Dialogue {
 public:
  Dialogue(SOCKET s, const std::string& to, const std::string& body) : s_(s), to_(to), body_(body) {}

  // Sends `command` (CR LF added; none for the greeting) and reads the reply.
  // False after reporting `failure` when the reply is not one of `expected`.
  bool step(const std::string& command, int expected, int alsoExpected, const char* failure) {
    if (!command.empty() && !sendAll(s_, command + "\r\n")) {
      reportMailFailure(to_, body_, kConnectionFailureId);
      return false;
    }
    int code = 0;
    SendMail::recvText(s_, &code, nullptr);
    if (code == expected || (alsoExpected && code == alsoExpected)) return true;
    reportMailFailure(VaultUtilities::formatMessage(failure, code), body_, kProtocolFailureId);
    return false;
  }

  void quit() { sendAll(s_, "QUIT\r\n"); }

 private:
  SOCKET s_;
  const std::string& to_;
  const std::string& body_;
};

int runDialogue(SOCKET s, const std::string& from, const std::string& to, const std::string& subject,
                const std::string& body) {
  Dialogue talk(s, to, body);
  char host[256] = {};
  netxxx_gethostname(host, sizeof host);

  if (!talk.step("", 220, 0, "sendMail: unexpected message from SMTP server (%d)")) return 0;
  if (!talk.step(std::string("HELO ") + host, 250, 0, "sendMail: unexpected reply to HELO command (%d)")) return 0;
  // A refused sender or a message no recipient takes is a failed mail.
  if (!talk.step("MAIL FROM:<" + oneLine(from) + ">", 250, 0, "sendMail: unexpected reply to MAIL FROM command (%d)")) {
    talk.quit();
    return 0;
  }
  int accepted = 0;
  for (const std::string& recipient : splitMailRecipients(to)) {
    if (talk.step("RCPT TO:<" + recipient + ">", 250, 251, "sendMail: unexpected reply to RCPT TO command (%d)"))
      ++accepted;
  }
  if (accepted == 0) {
    talk.quit();
    return 0;
  }
  if (!talk.step("DATA", 354, 0, "sendMail: unexpected reply to DATA command (%d)")) return 0;

  isotime now;
  dat_lcltime(&now);
  char date[64] = {};
  dat_iso2email(date, &now, 1, 1);
  const std::string message = std::string("Date: ") + date + "\r\nTo: " + oneLine(to) + "\r\nFrom: " + oneLine(from) +
                              "\r\nSubject: " + oneLine(subject) + "\r\n\r\n" + dataBody(body);
  if (!sendAll(s, message)) {
    reportMailFailure(to, body, kConnectionFailureId);
    return 0;
  }
  if (!talk.step("\r\n.", 250, 0, "sendMail: unexpected reply to end of message (%d)")) {
    talk.quit();
    return 0;
  }
  talk.quit();
  return 1;
}

}  // namespace

std::vector<std::string> splitMailRecipients(const std::string& list) {
  std::vector<std::string> recipients;
  std::size_t start = 0;
  while ((start = list.find_first_not_of(kRecipientSeparators, start)) != std::string::npos) {
    const std::size_t end = list.find_first_of(kRecipientSeparators, start);
    recipients.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end;
  }
  return recipients;
}

std::string mailComputerName() {
  char name[256] = {};
  sys_getnodename(name, sizeof name);
  return name;
}

std::string mailDomainName() {
  char domain[256] = {};
  sys_getdomainname(domain, sizeof domain);
  if (domain[0]) return domain;
  // No domain configured: the host name's DNS suffix, else the computer
  // name, so that a sender address never ends in "@".
  const std::string host = localHostName();
  const std::size_t dot = host.find('.');
  if (dot != std::string::npos && dot + 1 < host.size()) return host.substr(dot + 1);
  return mailComputerName();
}

int SendMail::sendMail(const std::string& server, const std::string& from, const std::string& to,
                       const std::string& subject, const std::string& body, bool) {
  if (server.empty() || to.empty() || body.empty()) return 0;
  try {
    char description[257];
    const bool started = netxxx_startup(description, sizeof description) == 1;
    std::string sender = from;
    if (sender.empty()) getEmailFromAddress(sender);
    const std::string title = subject.empty() ? kDefaultSubject : subject;
    if (!started) {
      reportMailFailure(to, body, kConnectionFailureId);
      return 0;
    }

    const SOCKET s = netxxx_socket("tcp");
    sockaddr_in address{};
    const int port = static_cast<int>(setting("SMTPPort", 25) & 0xFFFF);
    const std::uint64_t waitMs = replyWaitMs();
    if (s == INVALID_SOCKET || netxxx_makeaddr(&address, sizeof address, server.c_str(), nullptr, port) == 0 ||
        !connectWithin(s, address, waitMs)) {
      if (s != INVALID_SOCKET) netxxx_closesocket(s);
      reportMailFailure(to, body, kConnectionFailureId);
      netxxx_cleanup();
      return 0;
    }
    // A server that stops reading is as silent as one that stops answering.
    const DWORD sendTimeoutMs = static_cast<DWORD>(std::clamp<std::uint64_t>(waitMs, 1000, 0x7FFFFFFF));
    netxxx_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs), sizeof sendTimeoutMs);

    const int result = runDialogue(s, sender, to, title, body);
    netxxx_closesocket(s);
    netxxx_cleanup();
    return result;
  } catch (...) {
    return 0;
  }
}

int SendMail::recvText(unsigned socket, int* code, char* text) {
  const SOCKET s = socket;
  // One deadline for the whole reply: a server that trickles its bytes in
  // is given no more time than a silent one.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(replyWaitMs());

  std::string reply;
  std::size_t lineStart = 0;
  bool whole = false;
  int lastCode = 0;
  while (!whole && reply.size() < kMaxReplyBytes) {
    winsock::fd_set readable;
    netxxx_fdzero(&readable);
    netxxx_fdset(s, &readable);
    const timeval wait = timeLeft(deadline);
    if (winsock::select(&readable, nullptr, nullptr, &wait) <= 0) break;  // failed, or the time is up
    // Take the waiting bytes up to the end of the reply, no further.
    char buffer[4096];
    const int peeked = netxxx_recv(s, buffer, sizeof buffer, MSG_PEEK);
    if (peeked <= 0) break;  // closed or failed
    int take = peeked;
    for (int i = 0; i < peeked; ++i) {
      reply += buffer[i];
      if (buffer[i] != '\n') continue;
      std::string line = reply.substr(lineStart, reply.size() - 1 - lineStart);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lineStart = reply.size();
      // Any line but a "ddd-" one ends the reply; its last line holds the code.
      bool more = false;
      lastCode = replyLineCode(line, more);
      if (!more) {
        whole = true;
        take = i + 1;
        break;
      }
    }
    if (netxxx_recv(s, buffer, take, 0) != take) break;
    if (!whole && Clock::now() >= deadline) break;
  }
  if (!whole) {
    if (code) *code = 0;
    return 0;
  }
  if (text) {
    const std::size_t n = std::min(reply.size(), kReplyTextChars);
    std::memcpy(text, reply.data(), n);
    text[n] = '\0';
  }
  if (code) *code = lastCode;
  return 1;
}

int SendMail::getEmailFromAddress(std::string& address) {
  const std::string fallback = getDefaultEmailFromAddress();
  return sys_getconfigstr("FromAddressOverride", address, fallback.c_str());
}

int SendMail::setEmailFromAddress(std::string& address) {
  return sys_setconfigstr("FromAddressOverride", address.c_str());
}

std::string SendMail::getDefaultEmailFromAddress() {
  const std::string program = programFileName();
  const std::string computer = mailComputerName().substr(0, 255);
  const std::string domain = mailDomainName().substr(0, 255);
  if (program.empty()) return "ViRadoru_" + computer + "@" + domain;
  return program + "_" + computer + "@" + domain;
}
