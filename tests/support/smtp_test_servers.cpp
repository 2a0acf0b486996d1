#include "tests/support/smtp_test_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/vault_test_environment.h"

namespace vault_test {

namespace {

// Bounds one wait, not a whole session: the accept, each pause between received chunks and the
// length of a drip get these milliseconds anew.
constexpr int kWaitMs = 10000;

// Port 0 leaves the choice of a free port to the kernel; boundPort() then tells which one it was.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The connect blocks, but on loopback a port without a listener refuses at once. The server sees
// each successful probe as a session that closes without a command.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A closed or failed peer also counts as readable, so callers must still check recv for 0 or less.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// True means the child has been reaped, so its pid must not be signalled or waited for again. With
// 5000 ms it looks up to 250 times, 20 ms apart.
bool waitForExit(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(20000);
  }
  return false;
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int port = boundPort(fd);
  ::close(fd);
  return port;
}

// The serial gives every server of this test process its own maildir, so messages() never mixes
// the mail of two servers.
RealSmtpServer::RealSmtpServer() {
  static int serial = 0;
  maildir_ = root() + "/maildir" + std::to_string(++serial);
  port_ = free_loopback_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  // Debian's aiosmtpd lives with Debian's python, whatever python3 the PATH finds first.
  const char* argv[] = {
      "/usr/bin/python3", "-m",   "aiosmtpd", "-n", "-l", listen.c_str(), "-c", "aiosmtpd.handlers.Mailbox",
      maildir_.c_str(),   nullptr};
  // The arguments are built before the fork, so the child only has to exec. If that fails, _exit
  // skips the parent's exit handlers and buffered output, and the loop below sees the child end.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Looking for an ended child on each round reports a failed start without waiting out the 20
  // seconds. A constructor that throws gets no destructor call, so the time-out branch kills and
  // reaps the child itself.
  while (!accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("aiosmtpd ended at start (is python3-aiosmtpd installed?)");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("aiosmtpd did not start");
    }
    ::usleep(50000);
  }
}

RealSmtpServer::~RealSmtpServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitForExit(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A maildir without "new" gives an empty list. The order is that of readdir, not of delivery.
std::vector<std::string> RealSmtpServer::messages() const {
  std::vector<std::string> found;
  const std::string dir = maildir_ + "/new";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return found;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    found.push_back(text.str());
  }
  ::closedir(listing);
  return found;
}

// Two recipient replies give 5 + 4 + 5 = 14 steps, and lines() then holds HELO, MAIL, two RCPT,
// DATA and QUIT. QUIT is read but gets no reply.
std::vector<ScriptedSmtpServer::Step> ScriptedSmtpServer::dialogue(const std::vector<std::string>& rcptReplies,
                                                                   const std::string& endReply) {
  std::vector<Step> script = {send("220 scripted ready\r\n"), line(), send("250 hello\r\n"), line(),
                              send("250 sender ok\r\n")};
  for (const std::string& reply : rcptReplies) {
    script.push_back(line());
    script.push_back(send(reply + "\r\n"));
  }
  for (Step step : {line(), send("354 go ahead\r\n"), data(), send(endReply + "\r\n"), line()}) script.push_back(step);
  return script;
}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<Step> script) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  port_ = boundPort(listener_);
  // Started last, when the socket already listens and the port is known: a client may connect
  // before the thread reaches its accept.
  thread_ = std::thread(&ScriptedSmtpServer::serve, this, std::move(script));
}

// The join comes before the close because the thread still uses the listener. If no client ever
// connects, this takes up to kWaitMs.
ScriptedSmtpServer::~ScriptedSmtpServer() {
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> ScriptedSmtpServer::lines() {
  if (thread_.joinable()) thread_.join();
  return lines_;
}

std::string ScriptedSmtpServer::messageData() {
  if (thread_.joinable()) thread_.join();
  return data_;
}

void ScriptedSmtpServer::serve(std::vector<Step> script) {
  if (!readable(listener_, kWaitMs)) return;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string pending;
  // Reads until `end` is in what was received; false on time-out or close.
  auto readUntil = [&](const std::string& end, std::string& out) {
    for (;;) {
      // Bytes after the terminator stay in pending for the next step. If "A" and "B" lines arrive
      // in one chunk, the second is returned without another recv.
      const std::size_t at = pending.find(end);
      if (at != std::string::npos) {
        out = pending.substr(0, at);
        pending.erase(0, at + end.size());
        return true;
      }
      if (!readable(fd, kWaitMs)) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  bool open = true;
  for (const Step& step : script) {
    std::string got;
    if (step.kind == Step::Send) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
      // would end the test program.
      if (::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) < 0) break;
    } else if (step.kind == Step::Drip) {
      if (::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) < 0) break;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (std::chrono::steady_clock::now() < until) {
        // Whatever the client says meanwhile is dropped; its close ends the drip.
        if (readable(fd, 50)) {
          char buffer[4096];
          if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
        }
        if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) break;
      }
      // Cleared so that the closing loop below does not go on reading after a drip.
      open = false;
      break;
    } else if (step.kind == Step::ReadLine) {
      // The result is kept in open, since after a time-out or close the loop at the end must not
      // wait for the client again.
      if (!(open = readUntil("\r\n", got))) break;
      lines_.push_back(got);
    } else {
      // The data ends at the first CR LF "." CR LF; the headers' own line end counts.
      pending.insert(0, "\r\n");
      if (!(open = readUntil("\r\n.\r\n", got))) break;
      // Drops the CR LF put in front above: "A: b", an empty line and "hi" come out exactly as
      // sent. Dots the client doubled at line starts stay doubled.
      data_ = got.substr(2);
    }
  }
  // Whatever else comes (QUIT after a refusal), until the client closes.
  std::string rest;
  while (open && readUntil("\r\n", rest)) lines_.push_back(rest);
  ::close(fd);
}

UnansweredListener::UnansweredListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0)
    throw std::runtime_error("unanswered listener: cannot listen");
  port_ = boundPort(listener_);
  // A backlog of 0 queues one connection; the next ones are not answered.
  // Fill the queue until a connect no longer completes at once.
  address = loopback(port_);
  // The sockets do not block, so an answered connect shows as writable within 200 ms and the loop
  // goes on. A poll that returns 0 proves the queue full. All sockets stay open in queued_,
  // because closing them could let later connects through.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    if (errno == EINPROGRESS && ::poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("unanswered listener: connects are still answered");
}

UnansweredListener::~UnansweredListener() {
  for (int fd : queued_) ::close(fd);
  ::close(listener_);
}

}  // namespace vault_test
