/*
 * Turns transport error codes into readable text by way of one table, and gives transports a
 * default way to send a frame that must not change.
 */
#include "transport/net_transport.h"

#include <cstdio>
#include <vector>

namespace {

const struct {
  int code;
  const char* reason;
  int direction;  // 1 sending, 2 receiving, 0 none
} kReasons[] = {
    {100, "invalid number of bytes to send", 1},
    {101, "socket error while sending data", 1},
    {102, "socket error while receiving data", 2},
    {103, "received zero bytes", 2},
    {104, "invalid number of bytes to send", 1},
    {105, "socket error while receiving data", 2},
    {106, "received zero bytes", 2},
    {107, "actual number of bytes sent is different than the size of send buffer ", 1},
    {108, "error while encrypting data", 0},
    {109, "error while decrypting data", 0},
};

}  // namespace

const char* TransportError::reason() const {
  for (const auto& entry : kReasons) {
    if (entry.code == code) return entry.reason;
  }
  return "unexpected error";
}

// Code 105 with value 7 gives "Receiving failed with following error: socket error while receiving
// data. ErrorValue: 7". A code missing from the table keeps direction 0 and reads "ERROR:
// unexpected error".
std::string TransportError::describe() const {
  int direction = 0;
  for (const auto& entry : kReasons) {
    if (entry.code == code) direction = entry.direction;
  }
  std::string text = direction == 1   ? "Sending failed with following error: "
                     : direction == 2 ? "Receiving failed with following error: "
                                      : "ERROR: ";
  text += reason();
  char value[50];
  std::snprintf(value, sizeof value, ". ErrorValue: %d", errorValue);
  return text + value;
}

int NetTransport::tcpSendKept(const char* data, unsigned length) {
  // tcpSend() may alter the buffer it is given, so it gets a copy and the caller's frame can be
  // sent again later.
  std::vector<char> copy(data, data + length);
  return tcpSend(copy.data(), length);
}
