#pragma once
// The loopback peer of the vault protocol benchmarks: a thread that answers
// every call record on a connection with one canned reply, its transaction
// id replaced by the call's, over sockets with 8 KiB buffers; and a plain
// socket to it for the raw reference.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/coding.h"

namespace vault_bench {

inline void setSocketBuffers(int fd) {
  constexpr int kBufferBytes = 8192;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
}

inline bool readAll(int fd, char* into, std::size_t count) {
  for (std::size_t got = 0; got < count;) {
    const ssize_t n = ::recv(fd, into + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A raw call record of `bytes` zero bytes but its length word.
inline std::string rawCall(std::size_t bytes) {
  std::string call(bytes, '\0');
  coding::put_be32(&call[0], static_cast<std::uint32_t>(bytes));
  return call;
}

// The raw reference's round trip: `call` with the transaction id, then the
// whole reply into `reply`.
inline void rawRoundTrip(int fd, std::string& call, std::uint32_t xid, char* reply) {
  coding::put_be32(&call[4], xid);
  ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
  readAll(fd, reply, 4);
  readAll(fd, reply + 4, coding::get_be32(reply) - 4);
}

class CannedResponder {
 public:
  // `reply`: a whole reply record, length word first.
  explicit CannedResponder(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) std::thread(respond, fd, reply_).detach();
    }).detach();
  }
  unsigned short port() const { return port_; }

  // A connected socket with the same buffers; -1 when the connect fails.
  int connectRaw() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    setSocketBuffers(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

 private:
  static void respond(int fd, std::string reply) {
    setSocketBuffers(fd);
    char call[256];
    while (readAll(fd, call, 4)) {
      const std::uint32_t length = coding::get_be32(call);
      if (length < 8 || length > sizeof call || !readAll(fd, call + 4, length - 4)) break;
      std::memcpy(&reply[4], call + 4, 4);  // the xid, already big-endian
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(fd);
  }

  std::string reply_;
  int listener_ = -1;
  unsigned short port_ = 0;
};

}  // namespace vault_bench
