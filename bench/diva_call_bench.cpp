// Calls per second of procedure 1 (no argument, the protocol version as the
// result) through the vault protocol client, beside a bare loopback request
// and response of the same sizes over sockets with the same 8 KiB buffers.
// Both talk to one canned responder thread; the ratio is the figure (goal
// at least 0.7). Rates are given as bytes per second of call and reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "foundation/coding.h"
#include "ratio_reporter.h"
#include "socket_io.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_client.h"
#include "vault_protocol/diva_interface2.h"

namespace {

constexpr int kBufferBytes = 8192;
constexpr std::size_t kCallBytes = 44;
constexpr std::size_t kReplyBytes = 40;  // header of 28 bytes and three words

void setBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
}

using vault_bench::readAll;

// Answers every call record on a connection with the canned reply of
// procedure 1, echoing the transaction id.
void respond(int fd) {
  setBuffers(fd);
  std::string reply;
  for (std::uint32_t word : {std::uint32_t(kReplyBytes), 0u, 1u, 0u, 0u, 0u, 0u, 0u, 5724u, 0u})
    coding::append_be32(reply, word);
  char call[kCallBytes];
  while (readAll(fd, call, 4)) {
    const std::uint32_t length = coding::get_be32(call);
    if (length < 8 || length > sizeof call || !readAll(fd, call + 4, length - 4)) break;
    std::memcpy(&reply[4], call + 4, 4);  // the xid, already big-endian
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
  }
  ::close(fd);
}

class Responder {
 public:
  Responder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) std::thread(respond, fd).detach();
    }).detach();
  }
  unsigned short port() const { return port_; }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
};

Responder& responder() {
  static Responder r;
  return r;
}

void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kCallBytes + kReplyBytes)));
}

void clientCalls(benchmark::State& state) {
  DIVA::DIVAClient::Client client("127.0.0.1", responder().port());
  for (auto _ : state) {
    auto version = DIVA::DIVAInterface::DIVAInterface2::invoke<DIVA::DIVAClient::GetVersionCall>(client);
    benchmark::DoNotOptimize(version);
  }
  countBytes(state);
}

void bareCalls(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  setBuffers(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(responder().port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect");
    return;
  }
  std::string call(kCallBytes, '\0');
  coding::put_be32(&call[0], kCallBytes);
  char reply[kReplyBytes];
  std::uint32_t xid = 0;
  for (auto _ : state) {
    coding::put_be32(&call[4], ++xid);
    ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
    readAll(fd, reply, 4);
    readAll(fd, reply + 4, coding::get_be32(reply) - 4);
    benchmark::DoNotOptimize(reply);
  }
  ::close(fd);
  countBytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("diva call procedure 1", clientCalls);
  benchmark::RegisterBenchmark("bare loopback call", bareCalls);
  return vault_bench::runWithRatios(argc, argv, {{"diva call procedure 1", "bare loopback call"}});
}
