#pragma once
// TcpTransport: plain frames over a VSocket.

#include <chrono>

#include "transport/net_transport.h"

class TcpTransport final : public NetTransport {
 public:
  explicit TcpTransport(const boost::shared_ptr<VSocket>& socket) : m_socket(socket) {}

  int tcpSend(char* data, unsigned length) override;
  // Plain frames are sent as they are: no copy.
  int tcpSendKept(const char* data, unsigned length) override;
  // `timeout` ms bound the whole frame, from its first wait (INFINITE: none).
  int tcpRecv(char* buffer, unsigned length, std::uint32_t timeout) override;
  // Replaces the socket (after the agent reconnects); returns 1.
  int setSocket(const boost::shared_ptr<VSocket>& socket) override;
  boost::shared_ptr<VSocket> getSocket() override { return m_socket; }

 private:
  // The end of one frame's time.
  class Deadline {
   public:
    explicit Deadline(std::uint32_t timeout);
    // Milliseconds left, at least 1 while any remain; INFINITE without an end.
    std::uint32_t left() const;

   private:
    bool m_infinite;
    std::chrono::steady_clock::time_point m_end;
  };

  int lastError() const;
  // One socket receive within what is left of `deadline`; past it, a
  // time-out under `code`.
  int receive(unsigned char* into, unsigned count, const Deadline& deadline, int code);

  boost::shared_ptr<VSocket> m_socket;
};
