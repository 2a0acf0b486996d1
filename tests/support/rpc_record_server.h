#pragma once
// The other end of the RPC client runtime in tests: a record coder of its
// own (never the production filters) over a loopback socket.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/coding.h"

namespace vault_test {

inline std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, &out[got], n - got, 0);
    if (r <= 0) return out.substr(0, got);
    got += static_cast<std::size_t>(r);
  }
  return out;
}

inline void sendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return;
    at += static_cast<std::size_t>(w);
  }
}

inline std::string word(std::uint32_t v) {
  std::string out;
  coding::append_be32(out, v);
  return out;
}

inline std::uint32_t wordAt(const std::string& bytes, std::size_t at) { return coding::get_be32(bytes.data() + at); }

// Reads a plain call record (its length word first).
inline std::string readRecord(int fd) {
  std::string head = readExactly(fd, 4);
  if (head.size() < 4) return head;
  return head + readExactly(fd, wordAt(head, 0) - 4);
}

// A reply record: xid, direction, the rest; the length word in front.
inline std::string record(std::uint32_t xid, std::uint32_t direction, const std::string& rest) {
  const std::string body = word(xid) + word(direction) + rest;
  return word(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

inline std::string acceptedReply(std::uint32_t xid, std::uint32_t status, const std::string& after,
                          std::uint32_t flavour = 0, const std::string& verifier = "") {
  return record(xid, 1, word(0) + word(flavour) + word(static_cast<std::uint32_t>(verifier.size())) + verifier +
                            word(status) + after);
}

// One accepted connection served by `serve` on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length));
    EXPECT_EQ(0, ::listen(listener_, 1));
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      // Hold the connection until the client is done with it.
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on.
inline int closedLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

}  // namespace vault_test
