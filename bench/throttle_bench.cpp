// A loopback transfer held to 800 Kbps by the bulk-transfer throttler for
// three measuring periods, beside the same bytes paced exactly at the
// configured limit. The ratio of the two rates is the throttler's accuracy;
// the goal is 0.95 to 1.0. The sender sends packets of the recommended size
// (argument 0) or of the size given, reports them and then adjusts; each
// measuring period spends one packet's time waiting, so smaller packets come
// closer to the limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/smoke.h"
#include "jobs/bulk_transfer_throttler.h"
#include "tests/support/loopback_pair.h"

namespace {

constexpr std::uint32_t kLimitKbps = 800;
constexpr double kLimitBytesPerSecond = kLimitKbps / 8 * 1024.0;
const auto kDuration = std::chrono::milliseconds(vault_bench::fullOrSmoke(3 * 7000, 300));
constexpr std::size_t kReferencePacket = kLimitKbps * 1024 / 16;

// Drains the receiving side until the sender closes.
std::thread drain(SOCKET socket) {
  return std::thread([socket] {
    std::vector<char> buffer(64 * 1024);
    while (winsock::recv(socket, buffer.data(), static_cast<int>(buffer.size()), 0) > 0) {
    }
  });
}

void sendAll(SOCKET socket, const std::vector<char>& packet, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    const int n = winsock::send(socket, packet.data() + sent, static_cast<int>(size - sent), 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// A window covering the whole of today, so the limit holds whenever this runs.
DataObjects::ReplicationThrottling allDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  DataObjects::ReplicationThrottling row;
  row.weekDay = local.tm_wday;
  row.maxBandwidthKbps = kLimitKbps;
  row.start = isotime(1900, 1, 1, 0, 0, 0);
  row.end = row.start;
  return row;
}

void finish(benchmark::State& state, std::int64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(bytes);
  state.counters["of_limit"] = bytes / seconds / kLimitBytesPerSecond;
}

void throttled(benchmark::State& state) {
  for (auto _ : state) {
    vault_test::LoopbackPair pair;
    std::thread receiver = drain(pair.client);
    LVRThrottling::BulkTransferThrottler throttler({allDay()});
    const std::uint32_t size =
        state.range(0) ? static_cast<std::uint32_t>(state.range(0)) : throttler.recommendedPacketSize();
    std::vector<char> packet(size, 't');
    std::int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kDuration) {
      sendAll(pair.server, packet, size);
      bytes += size;
      throttler.addSentBytes(size);
      throttler.adjustBandwidth(size);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    winsock::shutdown(pair.server, SHUT_WR);
    receiver.join();
    finish(state, bytes, elapsed);
  }
}

// Each packet leaves when the configured limit allows it, to the microsecond.
void pacedAtLimit(benchmark::State& state) {
  for (auto _ : state) {
    vault_test::LoopbackPair pair;
    std::thread receiver = drain(pair.client);
    std::vector<char> packet(kReferencePacket, 'r');
    std::int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kDuration) {
      sendAll(pair.server, packet, packet.size());
      bytes += static_cast<std::int64_t>(packet.size());
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(static_cast<std::int64_t>(bytes / kLimitBytesPerSecond * 1e6)));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    winsock::shutdown(pair.server, SHUT_WR);
    receiver.join();
    finish(state, bytes, elapsed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string suffix = "/iterations:1/repeats:1/manual_time";
  benchmark::RegisterBenchmark("paced at 800 Kbps", pacedAtLimit)->Iterations(1)->Repetitions(1)->UseManualTime();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int packet : {0, 8192}) {
    benchmark::RegisterBenchmark("BulkTransferThrottler 800 Kbps", throttled)
        ->Arg(packet)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime();
    pairs.emplace_back("BulkTransferThrottler 800 Kbps/" + std::to_string(packet) + suffix,
                       "paced at 800 Kbps" + suffix);
  }
  return vault_bench::runWithRatios(argc, argv, pairs);
}
