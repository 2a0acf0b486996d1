// Stand-in for the accepting process, which is outside the vault: it
// accepts agents on 127.0.0.1, reads each agent's first message (a 32-bit
// big-endian length counting itself, then the rest) and hands the socket
// and the message over to a worker's listener.
//
//   agent_acceptor HANDOVER_PATH STATUS_FD
//
// Writes "port N" to STATUS_FD once listening; runs until killed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "platform/handover_channel.h"
#include "tests/support/socket_io.h"

namespace {

const std::uint32_t kLargest = 65536;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const std::string path = argv[1];
  const int status = std::atoi(argv[2]);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 2;
  const std::string ready = "port " + std::to_string(ntohs(address.sin_port)) + "\n";
  if (::write(status, ready.data(), ready.size()) < 0) return 3;
  for (;;) {
    const int agent = ::accept(listener, nullptr, nullptr);
    if (agent < 0) continue;
    char word[4];
    if (vault_test::readAll(agent, word, 4)) {
      const std::uint32_t total = coding::get_be32(word);
      if (total >= 4 && total <= kLargest) {
        std::vector<char> message(word, word + 4);
        message.resize(total);
        if (vault_test::readAll(agent, message.data() + 4, total - 4))
          platform::sendHandover(path, agent, message.data(), message.size());
      }
    }
    ::close(agent);
  }
}
