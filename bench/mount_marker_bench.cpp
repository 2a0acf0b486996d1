// Reading a mount's marker of 4,000 and 20,000 File lines (the two
// synchronisation files and then secondary index files, as a mount of an
// export with that many ".sec" files writes it) beside splitting the same
// text into its lines, the least any reading of it does. Goal: the parse of
// 20,000 lines within 6 times that of 4,000 (a linear parse takes 5 times),
// printed as the ratio of the two beside the same ratio of the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/mount_marker.h"
#include "ratio_reporter.h"
#include "smoke.h"

namespace {

std::string markerText(std::size_t fileLines) {
  Pool::MountMarker marker;
  marker.taskGuid = "5b0c2b4e-0000-4000-8000-0000000000a1";
  marker.computerId = 7;
  marker.token = "0123456789ABCDEF0123456789ABCDEF";
  marker.state = Pool::MountMarker::State::Copied;
  marker.files.push_back({"synch.dat", Pool::CopiedFile{1u << 20, 0x9a3f0c21u}});
  marker.files.push_back({"synch.mir", Pool::CopiedFile{1u << 20, 0x9a3f0c21u}});
  char name[32];
  for (std::size_t at = 2; at < fileLines; ++at) {
    std::snprintf(name, sizeof name, "%08zu.sec", at);
    marker.files.push_back({name, Pool::CopiedFile{4096 + at, static_cast<std::uint32_t>(at * 2654435761u)}});
  }
  return marker.text();
}

void BM_MarkerParse(benchmark::State& state) {
  const std::string text = markerText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const Pool::MountMarker marker = Pool::MountMarker::parse(text);
    benchmark::DoNotOptimize(marker.files.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MarkerParse)->ArgsProduct({vault_bench::sizes({4000, 20000})})->Unit(benchmark::kMillisecond);

void BM_SplitLines(benchmark::State& state) {
  const std::string text = markerText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SplitLines)->ArgsProduct({vault_bench::sizes({4000, 20000})})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {},
                                    {{"BM_MarkerParse/20000", "BM_MarkerParse/4000"},
                                     {"BM_SplitLines/20000", "BM_SplitLines/4000"},
                                     {"BM_MarkerParse/4000", "BM_SplitLines/4000"},
                                     {"BM_MarkerParse/20000", "BM_SplitLines/20000"}});
}
