// File data streamed to the agent through OStrmMgr: 256 MiB per iteration
// as read replies of 32 KiB, each a numbered packet of the connection
// manager, plain and enciphered with DES. The agent (another thread) reads
// the packets and answers the manager's acknowledgement requests, on which
// the stream waits as it does in the vault; the vault's receiving side
// takes the answers and lets the stream go on. Beside raw send/recv of
// 32 KiB frames over loopback TCP (the goal's reference: one thread, one
// frame kept in cache) and OpenSSL's EVP DES over the same bytes. A second
// plain reference streams the same 256 MiB in 32 KiB sends to a reading
// thread, as the stream does: what loopback TCP itself allows this shape.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encryption_algorithm.h"
#include "loopback_reference.h"
#include "openssl_cipher_reference.h"
#include "openssl_providers.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "rpc/svc_loop.h"
#include "smoke.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/socket_io.h"
#include "transport/encrypted_transport.h"
#include "transport/tcp_transport.h"

namespace {

constexpr std::uint32_t kChunk = 32 * 1024;
const std::uint32_t kStream = vault_bench::fullOrSmoke(256u * 1024 * 1024, 1024u * 1024);
constexpr std::uint32_t kBufferSize = 40000;  // a chunk and the reply and packet headers
const char kKey[] = "benchmark key text";

// The agent: reads every packet and answers a request for acknowledgement
// (word pair 1, n) with an empty packet carrying (2, last number received).
// DES is ECB over whole blocks, so deciphering the header's blocks is enough.
void agent(int fd, bool enciphered) {
  std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(1));
  cipher->setKey(kKey);
  std::vector<char> frame(kBufferSize + 1024);
  std::uint32_t last = 0;
  for (;;) {
    if (!vault_test::readAll(fd, frame.data(), 4)) return;
    const std::uint32_t total = coding::get_be32(frame.data());
    if (total < 24 || total > frame.size() || !vault_test::readAll(fd, frame.data() + 4, total - 4)) return;
    if (enciphered) cipher->decrypt(frame.data() + 4, 16);
    const std::uint32_t hdrLen = coding::get_be32(frame.data() + 4);
    if (hdrLen < 20 || hdrLen > total || (hdrLen - 20) % 8 != 0) return;
    if (enciphered && hdrLen > 20) cipher->decrypt(frame.data() + 20, static_cast<int>((hdrLen - 20 + 7) / 8 * 8));
    const std::int32_t number = static_cast<std::int32_t>(coding::get_be32(frame.data() + 8));
    if (number > 0) last = static_cast<std::uint32_t>(number);
    bool requested = false;
    for (std::uint32_t at = 20; at < hdrLen; at += 8) requested |= coding::get_be32(frame.data() + at) == 1;
    if (!requested) continue;
    std::string answer;
    coding::append_be32(answer, 28);
    coding::append_be32(answer, 28);
    coding::append_be32(answer, 0);
    coding::append_be32(answer, 0);
    coding::append_be32(answer, ~static_cast<std::uint32_t>(::crc32(0L, nullptr, 0)));
    coding::append_be32(answer, 2);
    coding::append_be32(answer, last);
    if (enciphered) cipher->encrypt(&answer[4], static_cast<int>(answer.size() - 4));
    if (!vault_test::sendAll(fd, answer)) return;
  }
}

void stream(benchmark::State& state, bool enciphered) {
  vault_test::LoopbackPair pair;
  const SOCKET server = vault_test::LoopbackPair::take(pair.server);
  boost::shared_ptr<WinSocket> socket(new WinSocket);
  socket->initialize(server);
  boost::shared_ptr<NetTransport> transport(new TcpTransport(socket));
  if (enciphered) {
    boost::shared_ptr<EncryptedTransport> cipher(
        new EncryptedTransport(transport, boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(1))));
    cipher->setEncryptionKey(kKey);
    transport = cipher;
  }
  Svc_Handle h;
  SvrConnMgr& manager = h.connMgr();
  manager.setBrtpVersion(SvrConnMgr::NEW_BRTP_VERSION);
  manager.setTransport(transport);
  manager.setWinSocket(socket);
  svcxprt* t = svc_fd_create(&h, server, kBufferSize, kBufferSize);
  svc_reg(t, 4, 4, nullptr, nullptr);
  svc_setxdrversion(t, 3);
  HANDLE abort = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  std::thread reader(agent, static_cast<int>(pair.client), enciphered);
  // The vault's receiving side: an acknowledgement lets the stream go on.
  // It runs while the stream waits for one, as the service loop would.
  std::thread receiver([&] {
    std::vector<char> payload(kBufferSize);
    for (;;) {
      unsigned value = server;
      int empty = 0;
      if (manager.cmrecv(&value, payload.data(), kBufferSize, 0, &empty, 0, 0) < 0) return;
      SetEvent(h.sendReadyEvent());
    }
  });
  const std::vector<char> data(kStream, 'd');
  OStrmMgr sender(t, kChunk);
  sender.open(h.sendReadyEvent(), abort);
  for (auto _ : state) {
    if (sender.write(data.data(), kStream) != kStream) state.SkipWithError("the stream stopped");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kStream);
  ::shutdown(static_cast<int>(server), SHUT_RDWR);
  receiver.join();
  reader.join();
  svc_destroy(t);
  CloseHandle(abort);
}

void rawStream(benchmark::State& state) {
  vault_test::LoopbackPair pair;
  std::thread reader([fd = static_cast<int>(pair.client)] {
    std::vector<char> frame(kChunk);
    while (vault_test::readAll(fd, frame.data(), kChunk)) {
    }
  });
  const std::vector<char> data(kStream, 'd');
  for (auto _ : state) {
    for (std::uint32_t at = 0; at < kStream; at += kChunk) {
      for (std::uint32_t sent = 0; sent < kChunk;) {
        const int n = winsock::send(pair.server, data.data() + at + sent, static_cast<int>(kChunk - sent), 0);
        if (n <= 0) {
          state.SkipWithError("the raw stream stopped");
          break;
        }
        sent += static_cast<std::uint32_t>(n);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kStream);
  ::shutdown(static_cast<int>(pair.server), SHUT_RDWR);
  reader.join();
}

void openssl(benchmark::State& state) { vault_bench::opensslEncipher(state, "DES-ECB", kChunk, kChunk); }

}  // namespace

int main(int argc, char** argv) {
  const vault_bench::OpenSslProviders providers;
  benchmark::RegisterBenchmark("OStrmMgr plain", stream, false)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("raw loopback 32K", vault_bench::rawLoopback)->Arg(kChunk)->UseRealTime();
  benchmark::RegisterBenchmark("raw loopback stream", rawStream)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("OStrmMgr DES", stream, true)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("OpenSSL DES-ECB", openssl);
  return vault_bench::runWithRatios(argc, argv,
                                    {{"OStrmMgr plain/iterations:1/real_time", "raw loopback 32K/32768/real_time"},
                                     {"OStrmMgr DES/iterations:1/real_time", "OpenSSL DES-ECB"},
                                     {"OStrmMgr plain/iterations:1/real_time", "raw loopback stream/iterations:1/real_time"}});
}
