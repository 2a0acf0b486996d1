// Calls per second of procedure 1 (no argument, the protocol version as the
// result) through the vault protocol client, beside a bare loopback request
// and response of the same sizes over sockets with the same 8 KiB buffers.
// Both talk to one canned responder thread; the ratio is the figure (goal
// at least 0.7). Rates are given as bytes per second of call and reply.

#include <string>

#include "canned_responder.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_client.h"
#include "vault_protocol/diva_interface2.h"

namespace {

constexpr std::size_t kCallBytes = 44;
constexpr std::size_t kReplyBytes = 40;  // header of 28 bytes and three words

// The canned reply of procedure 1.
vault_bench::CannedResponder& responder() {
  static vault_bench::CannedResponder r([] {
    std::string reply;
    for (std::uint32_t word : {std::uint32_t(kReplyBytes), 0u, 1u, 0u, 0u, 0u, 0u, 0u, 5724u, 0u})
      coding::append_be32(reply, word);
    return reply;
  }());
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
  const int fd = responder().connectRaw();
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  char reply[kReplyBytes];
  std::string call = vault_bench::rawCall(kCallBytes);
  std::uint32_t xid = 0;
  for (auto _ : state) {
    vault_bench::rawRoundTrip(fd, call, ++xid, reply);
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
