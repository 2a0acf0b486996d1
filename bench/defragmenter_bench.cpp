// GetEmptySpace over a simulated volume of 2^29 clusters (a 64 MiB bitmap)
// whose only free run lies at its end, beside one pass of std::find_if over
// the same bitmap's 64-bit words looking for one that is not full. Both are
// counted as bitmap bytes per second.
//
// Where the process may mount a loop device (root, e2fsprogs), also
// DefragmentFile on an ext4 file system of the bench's own beside e4defrag
// on the same layout, made afresh before each run: 32 files of 1 MiB in 64
// extents each, and one file of 31 MiB in 8,000 extents. The image lies in
// /dev/shm where there is one, so that the disk's load does not swamp the
// figures. Compared by real
// time (e4defrag runs as its own process); "extents_after" counts the
// extents of the files afterwards as FIEMAP reports them. In smoke mode the
// volume has 2^20 clusters, the image 64 MiB and the layouts a few files of
// 64 extents.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/simulated_volume.h"
#include "platform/volume_io.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "storage_io/defragmenter.h"
#include "tests/support/loop_ext4.h"

extern char** environ;

namespace {

const std::int64_t kClusters = vault_bench::fullOrSmoke(std::int64_t{1} << 29, std::int64_t{1} << 20);
constexpr std::int64_t kRun = 100;
const std::int64_t kBytes = kClusters / 8;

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

// The layouts on the real volume: files of `blocks` 4 KiB blocks whose
// pieces of `chunk` blocks alternate between two places.
struct Layout {
  int files;
  std::int64_t blocks;
  std::int64_t chunk;
};
const Layout kManyFiles = vault_bench::fullOrSmoke(Layout{32, 256, 4}, Layout{2, 256, 4});
const Layout kOneFile = vault_bench::fullOrSmoke(Layout{1, 8000, 1}, Layout{1, 64, 1});

std::string benchRoot;

std::string fileOf(int i) { return benchRoot + "/drives/d/bench/f" + std::to_string(i); }

void makeLayout(const Layout& layout, benchmark::State& state) {
  std::filesystem::remove_all(benchRoot + "/drives/d/bench");
  std::filesystem::create_directories(benchRoot + "/drives/d/bench");
  for (int i = 0; i < layout.files; ++i) {
    if (!vault_test::writeFragmented(fileOf(i), layout.blocks, layout.chunk, static_cast<unsigned>(i + 1))) {
      state.SkipWithError("the layout could not be made");
    }
  }
  ::sync();
}

void countExtents(const Layout& layout, benchmark::State& state) {
  std::size_t extents = 0;
  for (int i = 0; i < layout.files; ++i) extents += vault_test::fiemapRuns(fileOf(i)).size();
  state.counters["extents_after"] = static_cast<double>(extents);
}

void defragmentFiles(benchmark::State& state, const Layout& layout) {
  int failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    makeLayout(layout, state);
    state.ResumeTiming();
    for (int i = 0; i < layout.files; ++i) {
      try {
        VaultUtilities::Defragmenter::DefragmentFile("D:\\bench\\f" + std::to_string(i));
      } catch (const std::exception&) {
        ++failures;
      }
    }
  }
  countExtents(layout, state);
  state.counters["failures"] = failures;
}

void e4defrag(benchmark::State& state, const Layout& layout) {
  const std::string folder = benchRoot + "/drives/d/bench";
  for (auto _ : state) {
    state.PauseTiming();
    makeLayout(layout, state);
    state.ResumeTiming();
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>("/usr/sbin/e4defrag"), const_cast<char*>(folder.c_str()), nullptr};
    pid_t child = -1;
    int status = 0;
    if (::posix_spawn(&child, args[0], &quiet, nullptr, args, environ) != 0 || ::waitpid(child, &status, 0) != child) {
      state.SkipWithError("e4defrag did not run");
    }
    posix_spawn_file_actions_destroy(&quiet);
  }
  countExtents(layout, state);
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

  benchRoot = root;
  std::vector<std::pair<std::string, std::string>> timePairs;
  const std::string image = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string(root)) +
                            "/vault-bench-" + std::to_string(::getpid()) + ".img";
  auto ext4 =
      std::make_unique<vault_test::LoopExt4>(image, std::string(root) + "/drives/d", vault_bench::fullOrSmoke(512, 64));
  if (ext4->mounted() && ::access("/usr/sbin/e4defrag", X_OK) == 0) {
    for (const Layout& layout : {kManyFiles, kOneFile}) {
      const Layout chosen = layout;
      const std::string name = std::to_string(layout.files) + (layout.files == 1 ? " file" : " files") + " of " +
                               std::to_string(layout.blocks / layout.chunk) + " extents";
      benchmark::RegisterBenchmark(("DefragmentFile, " + name).c_str(),
                                   [chosen](benchmark::State& state) { defragmentFiles(state, chosen); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("e4defrag, " + name).c_str(),
                                   [chosen](benchmark::State& state) { e4defrag(state, chosen); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
      timePairs.push_back(
          {"DefragmentFile, " + name + "/iterations:1/real_time", "e4defrag, " + name + "/iterations:1/real_time"});
    }
  } else {
    std::fprintf(stderr, "no real-volume case: %s\n",
                 ext4->mounted() ? "e4defrag is not installed" : ext4->reason().c_str());
  }
  const int rc = vault_bench::runWithRatios(argc, argv, {{"GetEmptySpace", "find_if words"}}, timePairs);
  ext4.reset();
  ::unlink(image.c_str());
  platform::install_volume_back_end('v', nullptr);
  std::filesystem::remove_all(root);
  return rc;
}
