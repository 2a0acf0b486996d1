#pragma once
// Transports move whole frames over a VSocket. A frame starts with a 32-bit
// big-endian length that counts the whole frame, those four bytes included.
// Failures are thrown as TransportError (codes 100 to 109). A transport is
// used by its connection's thread only.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "transport/win_socket.h"

class NetTransport {
 public:
  // Sends one frame that the caller laid out (length word included);
  // returns `length`.
  virtual int tcpSend(char* data, unsigned length) = 0;
  // tcpSend of a frame that must stay as it is (a stored packet, sent again
  // after a reconnect). Transports that change what they send work on a copy.
  virtual int tcpSendKept(const char* data, unsigned length);
  // Receives one frame into `buffer` (room for `length` bytes) within
  // `timeout` ms from its first wait, however the bytes trickle in; returns
  // the frame length.
  virtual int tcpRecv(char* buffer, unsigned length, std::uint32_t timeout) = 0;
  virtual int setSocket(const boost::shared_ptr<VSocket>& socket) = 0;
  virtual boost::shared_ptr<VSocket> getSocket() = 0;

 protected:
  // Owners hold transports as their concrete class.
  ~NetTransport() = default;
};

struct TransportError {
  int code;
  int errorValue;
  int count;

  // The reason text of the code.
  const char* reason() const;
  // Direction prefix, reason and ". ErrorValue: %d".
  std::string describe() const;
};
