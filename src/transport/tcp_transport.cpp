#include "transport/tcp_transport.h"

#include <algorithm>

#include "foundation/checked_cast.h"
#include "platform/coding.h"

namespace {
constexpr unsigned kLengthWord = 4;
}

int TcpTransport::lastError() const { return m_socket ? m_socket->getLastError() : -1; }

int TcpTransport::setSocket(const boost::shared_ptr<VSocket>& socket) {
  m_socket = socket;
  return 1;
}

int TcpTransport::tcpSend(char* data, unsigned length) {
  if (length < kLengthWord || !m_socket) throw TransportError{100, lastError(), static_cast<int>(length)};
  const int sent = m_socket->send(reinterpret_cast<unsigned char*>(data), length);
  if (sent != checkedCast<int>(length, __LINE__, __FILE__)) throw TransportError{101, lastError(), sent};
  return sent;
}

int TcpTransport::tcpSendKept(const char* data, unsigned length) {
  return tcpSend(const_cast<char*>(data), length);  // tcpSend only reads the frame
}

int TcpTransport::tcpRecv(char* buffer, unsigned length, std::uint32_t timeout) {
  if (!m_socket) throw TransportError{102, -1, -1};
  // The length word is read aside: the caller's buffer may be smaller.
  unsigned char word[kLengthWord];
  unsigned got = 0;
  while (got < kLengthWord) {
    const int r = m_socket->recv(word + got, kLengthWord - got, timeout);
    if (r == 0) throw TransportError{103, lastError(), 0};
    if (r < 0) throw TransportError{102, lastError(), r};
    got += static_cast<unsigned>(r);
  }
  const std::uint32_t frame = coding::get_be32(word);
  if (frame <= kLengthWord || static_cast<long long>(frame) > checkedCast<int>(length, __LINE__, __FILE__))
    throw TransportError{104, lastError(), static_cast<int>(frame)};
  std::copy(word, word + kLengthWord, buffer);
  while (got < frame) {
    const int r = m_socket->recv(reinterpret_cast<unsigned char*>(buffer) + got, frame - got, timeout);
    if (r == 0) throw TransportError{106, lastError(), 0};
    if (r < 0) throw TransportError{105, lastError(), r};
    got += static_cast<unsigned>(r);
  }
  return static_cast<int>(frame);
}
