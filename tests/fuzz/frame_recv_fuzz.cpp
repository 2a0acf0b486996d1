// Fuzzes frame reception of the plain and the encrypted transport from a
// byte-source socket. Input: a byte choosing the transport (odd: DES), two
// bytes of buffer room, then pieces, each a length byte and that many
// bytes as one socket receive gives them. A received frame fits the room,
// is at least 5 bytes and starts with its own length; anything else is a
// TransportError.

#include <cstdint>
#include <string>
#include <vector>

#include "../support/scripted_socket.h"
#include "fuzz_support.h"
#include "platform/coding.h"
#include "transport/encrypted_transport.h"
#include "transport/tcp_transport.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 1 << 16) return 0;
  const bool encrypted = data[0] & 1;
  const unsigned room = static_cast<unsigned>(coding::get_be16(data + 1));
  boost::shared_ptr<vault_test::ScriptedSocket> socket(new vault_test::ScriptedSocket);
  for (std::size_t at = 3; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    socket->feed(std::string(reinterpret_cast<const char*>(data + at + 1), n));
    at += n + 1;
  }
  boost::shared_ptr<TcpTransport> plain(new TcpTransport(socket));
  boost::shared_ptr<EncryptedTransport> wrapped;
  if (encrypted) {
    wrapped.reset(
        new EncryptedTransport(plain, boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(1))));
    wrapped->setEncryptionKey("fuzz key");
  }
  std::vector<char> buffer(room);  // exactly the room: a write past it is a report
  try {
    const int frame = encrypted ? wrapped->tcpRecv(buffer.data(), room, 0) : plain->tcpRecv(buffer.data(), room, 0);
    check(frame >= 5 && static_cast<unsigned>(frame) <= room);
    check(coding::get_be32(buffer.data()) == static_cast<std::uint32_t>(frame));
  } catch (const TransportError& e) {
    check(e.code >= 102 && e.code <= 109);
  }
  return 0;
}
