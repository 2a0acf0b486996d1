#pragma once
// Plain socket reads for the benchmarks' own clients and responders.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace vault_bench {

// Reads exactly `count` bytes; false when the connection ends first.
inline bool readAll(int fd, char* into, std::size_t count) {
  for (std::size_t got = 0; got < count;) {
    const ssize_t n = ::recv(fd, into + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vault_bench
