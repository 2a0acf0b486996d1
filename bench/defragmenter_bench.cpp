// GetEmptySpace over a simulated volume of 2^29 clusters (a 64 MiB bitmap)
// whose only free run lies at its end, beside one pass of std::find_if over
// the same bitmap's 64-bit words looking for one that is not full. Both are
// counted as bitmap bytes per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/simulated_volume.h"
#include "platform/volume_io.h"
#include "ratio_reporter.h"
#include "storage_io/defragmenter.h"

namespace {

constexpr std::int64_t kClusters = std::int64_t{1} << 29;
constexpr std::int64_t kRun = 100;
constexpr std::int64_t kBytes = kClusters / 8;

void getEmptySpace(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VaultUtilities::Defragmenter::GetEmptySpace("\\\\.\\V:", kRun));
  if (VaultUtilities::Defragmenter::GetEmptySpace("\\\\.\\V:", kRun) != kClusters - kRun) {
    state.SkipWithError("wrong run");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}

void findIfWords(benchmark::State& state) {
  std::vector<std::uint64_t> words(static_cast<std::size_t>(kClusters / 64), ~std::uint64_t{0});
  words.back() = 0;
  for (auto _ : state) {
    auto found = std::find_if(words.begin(), words.end(), [](std::uint64_t w) { return w != ~std::uint64_t{0}; });
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/vault-bench-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  std::filesystem::create_directories(std::string(root) + "/drives/v");
  ::setenv("VAULT_ROOT", root, 1);
  ::setenv("VAULT_IPC_PREFIX", "vault-bench.", 1);
  auto volume = std::make_shared<platform::SimulatedVolume>(kClusters);
  volume->set_in_use(0, kClusters - kRun, true);
  platform::install_volume_back_end('v', volume);

  benchmark::RegisterBenchmark("GetEmptySpace", getEmptySpace)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("find_if words", findIfWords)->Unit(benchmark::kMillisecond);
  const int rc = vault_bench::runWithRatios(argc, argv, {{"GetEmptySpace", "find_if words"}});
  platform::install_volume_back_end('v', nullptr);
  std::filesystem::remove_all(root);
  return rc;
}
