// Agent frames over loopback: a packet built, sent through TcpTransport over
// WinSocket, received and parsed, beside raw send/recv of the same sizes on
// a loopback pair. EncryptedTransport's sends (to a socket that takes every
// byte) beside OpenSSL's EVP cipher of the same primitive over the same
// bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/encryption_algorithm.h"
#include "loopback_reference.h"
#include "openssl_cipher_reference.h"
#include "openssl_providers.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "tests/support/loopback_pair.h"
#include "transport/encrypted_transport.h"
#include "transport/packet.h"
#include "transport/tcp_transport.h"

namespace {

// One iteration builds, sends, receives and parses one packet, all on this thread. The send must
// finish before anything reads, so the whole frame has to fit in the loopback's socket buffers.
void ours(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  vault_test::LoopbackPair pair;
  boost::shared_ptr<WinSocket> sending(new WinSocket), receiving(new WinSocket);
  sending->initialize(pair.server);
  receiving->initialize(pair.client);
  TcpTransport out(sending), in(receiving);
  // The payload is 20 bytes short of the nominal size: 8,192 gives 8,172 payload bytes, while the
  // receive buffer has room for 8,192.
  const std::vector<char> payload(static_cast<std::size_t>(size - 20), 'p');
  std::vector<char> buffer(static_cast<std::size_t>(size));
  PacketHdrParams sendParams, receiveParams;
  int number = 0;
  for (auto _ : state) {
    CompositePacket packet(sendParams, payload.data(), size - 20, ++number, nullptr, 0);
    int length = 0;
    char* bytes = packet.self(&length);
    out.tcpSend(bytes, static_cast<unsigned>(length));
    const int got = in.tcpRecv(buffer.data(), static_cast<unsigned>(buffer.size()), 5000);
    RawPacket raw(receiveParams, buffer.data(), got);
    // Reading the number gives the parsed packet a use, so the compiler cannot drop the parse from
    // the timed loop.
    benchmark::DoNotOptimize(raw.pckNo());
  }
  // Each frame counts once, although its bytes are both sent and received.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

// Takes every byte and keeps none.
class SinkSocket : public VSocket {
 public:
  boost::shared_ptr<VSocket> accept() override { return boost::shared_ptr<VSocket>(); }
  // Reports the full length as sent without reading the buffer, so no network time enters the
  // cipher measurement.
  int send(unsigned char*, unsigned len) override { return static_cast<int>(len); }
  int recv(unsigned char*, unsigned, std::uint32_t) override { return 0; }
  int close() override { return 1; }
  int getLastError() override { return 0; }
};

// The whole frame, its four-byte length word included; the part after that word is 32,764 bytes.
constexpr int kCipherFrame = 32 * 1024;

void oursEnciphered(benchmark::State& state, int typeId) {
  EncryptedTransport transport(
      boost::shared_ptr<NetTransport>(new TcpTransport(boost::shared_ptr<VSocket>(new SinkSocket))),
      boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(typeId)));
  // Set once before the loop, so this call is outside the timed part.
  transport.setEncryptionKey("benchmark key text");
  std::vector<char> frame(kCipherFrame, 'x');
  // The length word is big-endian and counts itself: it holds 32,768, not 32,764.
  coding::put_be32(frame.data(), kCipherFrame);
  for (auto _ : state) {
    transport.tcpSend(frame.data(), kCipherFrame);
    // Makes the compiler treat memory as read here, so writes made by the send are not optimised
    // away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCipherFrame);
}

// The cipher's part of a frame: everything after the length word.
void openssl(benchmark::State& state, const char* name) {
  vault_bench::opensslEncipher(state, name, kCipherFrame - 4, kCipherFrame);
}

}  // namespace

int main(int argc, char** argv) {
  // Lives until main returns, so it still exists while runWithRatios runs the benchmarks.
  const vault_bench::OpenSslProviders providers;
  std::vector<std::pair<std::string, std::string>> names;
  for (const std::int64_t size : vault_bench::sizes({8 * 1024, 32 * 1024})) {
    const std::string k = std::to_string(size / 1024) + "K";
    benchmark::RegisterBenchmark(("TcpTransport " + k).c_str(), ours)->Arg(size);
    benchmark::RegisterBenchmark(("raw loopback " + k).c_str(), vault_bench::rawLoopback)->Arg(size);
    // Arg appends its value to the registered name, so size 8,192 runs as "TcpTransport 8K/8192".
    // The pair must spell the names that way to match.
    names.emplace_back("TcpTransport " + k + "/" + std::to_string(size),
                       "raw loopback " + k + "/" + std::to_string(size));
  }
  const struct {
    int typeId;
    const char* reference;
  } ciphers[] = {{1, "DES-ECB"}, {5, "DES-EDE-CBC"}};
  for (const auto& c : ciphers) {
    const std::string name = std::string("Encrypted ") + c.reference;
    // The type id is bound as an extra argument, not through Arg, so this name gets no "/" suffix
    // and is paired as it stands.
    benchmark::RegisterBenchmark(name.c_str(), oursEnciphered, c.typeId);
    benchmark::RegisterBenchmark((std::string("OpenSSL ") + c.reference).c_str(), openssl, c.reference);
    names.emplace_back(name, std::string("OpenSSL ") + c.reference);
  }
  return vault_bench::runWithRatios(argc, argv, names);
}
