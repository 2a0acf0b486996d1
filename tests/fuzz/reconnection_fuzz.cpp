// Fuzzes an agent's reconnection as a peer without the session key could
// drive it: the first message handed over with the socket (answered by its
// payload echoed under -1), then what arrives on the new socket. The echo
// goes out under the session's block cipher, so its blocks are cipher text
// the peer may send back; here the transport is plain, which keeps the
// blocks as they are and so tests the same property.
// Input: a mode byte (bit 0: the echo is sent back first; bit 1: the echo's
// payload is sent back as a frame of its own; bit 2: 10 packets already
// received, bit 3: 10 sent), a 16-bit big-endian length and that many bytes
// of first message, then raw bytes that follow on the socket.
// Whatever arrives: the echo carries the first message's payload under -1,
// and a resumption whose first packet is the echo, or made of the echo's
// blocks, never succeeds.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conn_mgr_fuzz_support.h"
#include "platform/coding.h"
#include "transport/svr_conn_mgr.h"
#include "transport/tcp_transport.h"

using fuzz_support::check;

namespace {

// The bytes waiting at `fd` (the echo, written before anything is read).
std::string waiting(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::connMgrMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 1 << 14) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t firstLength =
      std::min<std::size_t>(coding::get_be16(reinterpret_cast<const char*>(data + 1)), size - 3);
  std::string first(reinterpret_cast<const char*>(data + 3), firstLength);
  const std::string after(reinterpret_cast<const char*>(data + 3 + firstLength), size - 3 - firstLength);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;

  SvrConnMgr manager;
  boost::shared_ptr<WinSocket> socket = fuzz_support::serveSocket(manager, ends[0]);
  unsigned value = static_cast<unsigned>(ends[0]);
  if (mode & 4) {
    PacketHdrParams params;
    for (int n = 1; n <= 10; ++n) {
      CompositePacket packet(params, "received", 8, n, nullptr, 0);
      int length = 0;
      manager.cmackconnrecvd(packet.self(&length), length);
    }
  }
  if (mode & 8) {
    for (int n = 1; n <= 10; ++n) manager.cmsend(&value, const_cast<char*>("sent"), 4, 0, 0, nullptr, 0, 0);
    waiting(ends[1]);
  }

  const bool answered =
      manager.cmackreconnrcvd(value, first.empty() ? nullptr : &first[0], static_cast<int>(first.size())) == 0;
  const std::string echo = waiting(ends[1]);
  std::string sent;
  bool forged = false;
  if (answered) {
    // Length word, header length, -1, flag, payload CRC, then the payload
    // of the first message as its own header length says.
    check(echo.size() >= 20 && coding::get_be32(echo.data()) == echo.size());
    check(coding::get_be32(echo.data() + 4) == 20 && coding::get_be32(echo.data() + 8) == 0xFFFFFFFFu);
    const std::uint32_t hdrLen = coding::get_be32(first.data() + 4);
    check(echo.substr(20) == first.substr(hdrLen));
    if (mode & 1) {
      sent += echo;
      forged = true;
    } else if ((mode & 2) && echo.size() > 20) {
      std::string frame;
      coding::append_be32(frame, static_cast<std::uint32_t>(echo.size() - 16));
      sent += frame + echo.substr(20);
      forged = true;
    }
  } else {
    // A first message that is no packet keeps the code its header gave.
    check(echo.empty());
  }
  sent += after;
  if (!sent.empty() && ::send(ends[1], sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    socket->close();
    ::close(ends[1]);
    return 0;
  }
  ::shutdown(ends[1], SHUT_WR);  // the peer has said all it will say

  char* resent = nullptr;
  int resentLength = 0;
  const bool resumed = manager.reconnSequence(value, &resent, &resentLength);
  if (forged) check(!resumed);
  if (!resumed) check(fuzz_support::knownConnMgrCode(manager.getLastError()));
  check(resent == nullptr || (resentLength >= 0 && resentLength < 65536));
  socket->close();
  ::close(ends[1]);
  return 0;
}
