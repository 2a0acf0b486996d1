#pragma once
// TcpTransport: plain frames over a VSocket.

#include "transport/net_transport.h"

class TcpTransport final : public NetTransport {
 public:
  explicit TcpTransport(const boost::shared_ptr<VSocket>& socket) : m_socket(socket) {}

  int tcpSend(char* data, unsigned length) override;
  // Plain frames are sent as they are: no copy.
  int tcpSendKept(const char* data, unsigned length) override;
  int tcpRecv(char* buffer, unsigned length, std::uint32_t timeout) override;
  // Replaces the socket (after the agent reconnects); returns 1.
  int setSocket(const boost::shared_ptr<VSocket>& socket) override;
  boost::shared_ptr<VSocket> getSocket() override { return m_socket; }

 private:
  int lastError() const;

  boost::shared_ptr<VSocket> m_socket;
};
