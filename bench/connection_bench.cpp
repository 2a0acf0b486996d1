// Payloads through the server connection manager over loopback, cmsend on
// one end and cmrecv on the other (CRCs, acknowledgement words, both packet
// stores), beside raw send/recv of the same frame sizes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "loopback_reference.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "tests/support/loopback_pair.h"
#include "transport/svr_conn_mgr.h"
#include "transport/tcp_transport.h"

namespace {

// A manager over one end of the pair.
struct End {
  boost::shared_ptr<WinSocket> socket{new WinSocket};
  SvrConnMgr manager;
  unsigned value;

  explicit End(SOCKET s) : value(s) {
    socket->initialize(s);
    manager.setWinSocket(socket);
    manager.setTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)));
  }
};

void ours(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  vault_test::LoopbackPair pair;
  End sender(pair.server), receiver(pair.client);
  std::vector<char> payload(static_cast<std::size_t>(size - 20), 'p'), buffer(65536);
  for (auto _ : state) {
    sender.manager.cmsend(&sender.value, payload.data(), size - 20, 0, 0, nullptr, 0, 0);
    const int got =
        receiver.manager.cmrecv(&receiver.value, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr, 0, 0);
    if (got != size - 20) state.SkipWithError("receive failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const std::int64_t size : vault_bench::sizes({8 * 1024, 32 * 1024})) {
    const std::string k = std::to_string(size / 1024) + "K";
    const std::string arg = "/" + std::to_string(size);
    benchmark::RegisterBenchmark(("cmsend-cmrecv " + k).c_str(), ours)->Arg(size);
    benchmark::RegisterBenchmark(("raw loopback " + k).c_str(), vault_bench::rawLoopback)->Arg(size);
    names.emplace_back("cmsend-cmrecv " + k + arg, "raw loopback " + k + arg);
  }
  return vault_bench::runWithRatios(argc, argv, names);
}
