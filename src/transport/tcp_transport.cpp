#include "transport/tcp_transport.h"

#include <algorithm>
#include <chrono>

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
  // The time-out bounds the whole frame from its first wait, however the
  // bytes trickle in; a peer that drips fails as a silent one does.
  const Deadline deadline(timeout);
  // The length word is read aside: the caller's buffer may be smaller.
  unsigned char word[kLengthWord];
  unsigned got = 0;
  while (got < kLengthWord) {
    const int r = receive(word + got, kLengthWord - got, deadline, 102);
    if (r == 0) throw TransportError{103, lastError(), 0};
    if (r < 0) throw TransportError{102, lastError(), r};
    got += static_cast<unsigned>(r);
  }
  const std::uint32_t frame = coding::get_be32(word);
  if (frame <= kLengthWord || static_cast<long long>(frame) > checkedCast<int>(length, __LINE__, __FILE__))
    throw TransportError{104, lastError(), static_cast<int>(frame)};
  std::copy(word, word + kLengthWord, buffer);
  while (got < frame) {
    const int r = receive(reinterpret_cast<unsigned char*>(buffer) + got, frame - got, deadline, 105);
    if (r == 0) throw TransportError{106, lastError(), 0};
    if (r < 0) throw TransportError{105, lastError(), r};
    got += static_cast<unsigned>(r);
  }
  return static_cast<int>(frame);
}

int TcpTransport::receive(unsigned char* into, unsigned count, const Deadline& deadline, int code) {
  const std::uint32_t left = deadline.left();
  if (left == 0) {
    // As the socket does after a wait that ran out: the frame is cut, so the
    // connection cannot be read any further.
    m_socket->close();
    throw TransportError{code, static_cast<int>(WAIT_TIMEOUT), -1};
  }
  return m_socket->recv(into, count, left);
}

TcpTransport::Deadline::Deadline(std::uint32_t timeout)
    : m_infinite(timeout == INFINITE), m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout)) {}

std::uint32_t TcpTransport::Deadline::left() const {
  if (m_infinite) return INFINITE;
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_end) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - now).count();
  // A part of a millisecond still waits: 0 means "no time left".
  return static_cast<std::uint32_t>(std::max<long long>(ms, 1));
}
