#pragma once
// Two connected TCP sockets over 127.0.0.1, made through the platform's
// Winsock calls; both are closed with the pair unless taken.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

#include "platform/winsock.h"

namespace vault_test {

struct LoopbackPair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;

  LoopbackPair() {
    const SOCKET listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    winsock::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    winsock::listen(listener, 1);
    winsock::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = winsock::socket(AF_INET, SOCK_STREAM, 0);
    winsock::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = winsock::accept(listener, nullptr, nullptr);
    closesocket(listener);
    const int on = 1;
    winsock::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    winsock::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ~LoopbackPair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Hands a socket over: the pair no longer closes it.
  static SOCKET take(SOCKET& s) { return std::exchange(s, INVALID_SOCKET); }
};

}  // namespace vault_test
