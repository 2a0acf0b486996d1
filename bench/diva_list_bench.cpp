// One task list of 10,000 records (procedure 56 at protocol 5724) called,
// received and decoded through the vault protocol client, beside the same
// call sent and the same reply bytes received raw over loopback with the
// same 8 KiB socket buffers. Both talk to one canned responder thread; the
// figure is the ratio of real times (goal at most 3).

#include <list>
#include <string>
#include <vector>

#include "canned_responder.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_object_calls.h"

namespace {

constexpr std::uint32_t kProtocol = 5724;
constexpr std::uint32_t kTasks = 10000;
constexpr std::size_t kCallBytes = 44 + 8;  // call header, first-batch flag and computer id

// The reply record: accepted-reply header, the list, the status.
const std::string& cannedReply() {
  static const std::string reply = [] {
    std::list<DIVA::DIVAComputerTask> tasks;
    for (std::uint32_t i = 0; i < kTasks; ++i) {
      DIVA::DIVAComputerTask task;
      task.id = i + 1;
      task.vaultId = 1;
      task.computerId = 7;
      task.name = "task" + std::to_string(i);
      task.guid = "0F3A6C2E-5B1D-4E8F-9A7C-" + std::to_string(100000000000 + i);
      task.storageArea = "D:\\Vault\\Storage";
      task.archivePath = "ARCHIVE";
      task.status = 1;
      task.poolVersion = 50;
      task.physicalPoolSize = VBigInt(123456789u, 2u);
      task.usedPoolSize = VBigInt(98765432u, 1u);
      task.secondaryGroup = "SECOND";
      tasks.push_back(task);
    }
    DIVA::RPCXDR::Xdr<0> body;
    body.setVersion(kProtocol);
    DIVA::RPCXDR::encode(body, tasks);
    DIVA::RPCXDR::encode(body, std::int32_t{0});
    std::string out;
    for (std::uint32_t word : {0u, 0u, 1u, 0u, 0u, 0u, 0u}) coding::append_be32(out, word);
    out.append(body.bytes().begin(), body.bytes().end());
    coding::put_be32(&out[0], static_cast<std::uint32_t>(out.size()));
    return out;
  }();
  return reply;
}

vault_bench::CannedResponder& responder() {
  static vault_bench::CannedResponder r(cannedReply());
  return r;
}

void clientList(benchmark::State& state) {
  DIVA::DIVAClient::Client client("127.0.0.1", responder().port());
  client.setPeerProtocolVersion(kProtocol);
  std::list<DIVA::DIVAComputerTask> tasks;
  for (auto _ : state) {
    DIVA::DIVAClient::ComputerTaskListCall::Result page{&tasks};
    DIVA::DIVAInterface::DIVAInterface2::invoke<DIVA::DIVAClient::ComputerTaskListCall>(client, {1, 7}, page);
    if (tasks.size() != kTasks) state.SkipWithError("short list");
    benchmark::DoNotOptimize(page.status);
  }
}

void rawList(benchmark::State& state) {
  const int fd = responder().connectRaw();
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  std::vector<char> reply(cannedReply().size());
  std::string call = vault_bench::rawCall(kCallBytes);
  std::uint32_t xid = 0;
  for (auto _ : state) {
    vault_bench::rawRoundTrip(fd, call, ++xid, reply.data());
    benchmark::DoNotOptimize(reply.data());
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("diva task list of 10000", clientList)->UseRealTime();
  benchmark::RegisterBenchmark("raw loopback of the same bytes", rawList)->UseRealTime();
  return vault_bench::runWithRatios(
      argc, argv, {{"diva task list of 10000/real_time", "raw loopback of the same bytes/real_time"}});
}
