// Call round trips of the RPC runtimes over loopback TCP, 1 KiB and 8 KiB
// of arguments echoed back as results, plain and DES records, beside a bare
// request and response of the same sizes with send and recv. In secure mode
// each runtime keeps one deciphering handle for both directions, as its
// peer, the agent, enciphers both ways; the client here plays that peer,
// its handle left enciphering, so both ends still do all of their DES work.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/encryption_handle.h"
#include "openssl_providers.h"
#include "ratio_reporter.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "smoke.h"
#include "tests/support/loopback_pair.h"

namespace {

const std::uint32_t kRecordSize = 16384;
const char* const kKey = "bench session key";

// Counted bytes in a buffer of their largest size.
struct Block {
  std::vector<char> bytes;
  std::uint32_t count;
};

int xdrBlock(xdr* x, void* p) {
  Block* b = static_cast<Block*>(p);
  char* data = b->bytes.data();
  return xdr_bytes(x, &data, &b->count, static_cast<std::uint32_t>(b->bytes.size()));
}

void echo(svc_req*, svcxprt* t) {
  Block block{std::vector<char>(8192), 0};
  if (!svc_getargs(t, xdrBlock, &block)) return svcerr_decode(t);
  svc_sendreply(t, xdrBlock, &block, 0);
}

void rpcRoundTrip(benchmark::State& state, bool enciphered) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  vault_test::LoopbackPair pair;
  const SOCKET serverSocket = pair.server;
  pair.server = INVALID_SOCKET;  // the transport closes it
  std::thread server([&] {
    Svc_Handle handle;
    handle.connMgr().setBrtpVersion(1);
    svcxprt* t = svc_fd_create(&handle, serverSocket, kRecordSize, kRecordSize);
    if (enciphered) svc_secure(t, kKey);
    svc_reg(t, 4, 4, echo, nullptr);
    for (;;) {
      rpc_msg m;
      if (!svc_recv(t, &m, nullptr, 0)) break;
      if (m.rm_length > 0) svc_dispatch(t, &m);
    }
  });
  client* c = clnt_fd_create(pair.client, nullptr, 4, 4, kRecordSize, kRecordSize);
  clnt_control(c, 8, nullptr);  // the pair closes the socket
  if (enciphered && !(clnt_secure(c, kKey) && enc_setkey(c->cl_private->cd_cipher, kKey, 1))) {
    state.SkipWithError("no cipher");
  }
  Block arguments{std::vector<char>(size, 'r'), static_cast<std::uint32_t>(size)};
  Block results{std::vector<char>(size), 0};
  for (auto _ : state) {
    if (clnt_call_record(c, 1, xdrBlock, &arguments, xdrBlock, &results, 30) != RPC_SUCCESS) {
      state.SkipWithError("call failed");
      break;
    }
  }
  clnt_destroy(c);
  ::shutdown(static_cast<int>(pair.client), SHUT_WR);
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
}

void bareRoundTrip(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  vault_test::LoopbackPair pair;
  std::thread server([&] {
    std::vector<char> buffer(static_cast<std::size_t>(size));
    for (;;) {
      int got = 0;
      while (got < size) {
        const int n = winsock::recv(pair.server, buffer.data() + got, size - got, 0);
        if (n <= 0) return;
        got += n;
      }
      for (int sent = 0; sent < size;) sent += winsock::send(pair.server, buffer.data() + sent, size - sent, 0);
    }
  });
  std::vector<char> request(static_cast<std::size_t>(size), 'r'), response(static_cast<std::size_t>(size));
  for (auto _ : state) {
    for (int sent = 0; sent < size;) sent += winsock::send(pair.client, request.data() + sent, size - sent, 0);
    for (int got = 0; got < size;) got += winsock::recv(pair.client, response.data() + got, size - got, 0);
  }
  ::shutdown(static_cast<int>(pair.client), SHUT_WR);
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size * 2);
}

}  // namespace

int main(int argc, char** argv) {
  const vault_bench::OpenSslProviders providers;
  std::vector<std::pair<std::string, std::string>> names;
  for (const std::int64_t size : vault_bench::sizes({1024, 8 * 1024})) {
    const std::string k = std::to_string(size / 1024) + "K";
    const std::string arg = "/" + std::to_string(size);
    benchmark::RegisterBenchmark(("RPC plain " + k).c_str(), rpcRoundTrip, false)->Arg(size);
    benchmark::RegisterBenchmark(("RPC DES " + k).c_str(), rpcRoundTrip, true)->Arg(size);
    benchmark::RegisterBenchmark(("bare loopback " + k).c_str(), bareRoundTrip)->Arg(size);
    names.emplace_back("RPC plain " + k + arg, "bare loopback " + k + arg);
    names.emplace_back("RPC DES " + k + arg, "bare loopback " + k + arg);
  }
  return vault_bench::runWithRatios(argc, argv, names);
}
