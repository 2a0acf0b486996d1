#pragma once
// Whole sends and reads on a plain socket descriptor, for test peers and
// stand-ins that speak a protocol from its layout.

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace vault_test {

inline bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly `size` bytes; false at the end of the stream, on an error
// or when nothing comes for `timeoutMs` (-1: no limit).
inline bool readAll(int fd, char* into, std::size_t size, int timeoutMs = -1) {
  for (std::size_t got = 0; got < size;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vault_test
