// The sorted large container beside GNU sort at equal memory, with an
// in-memory std::sort as the floor: 10 M block records (BENCH_RECORDS sets
// another number, e.g. 50000000 where the disk holds them) with random
// hashes, ordered by hash through a buffer of 500 000 records (the block
// reader's default, 20 000 000 bytes). GNU sort gets the same records as
// hexadecimal lines, LC_ALL=C, --parallel=1, -S 20000000b and its
// temporary files on the same file system. One run each, real time.
// Goal: at least 3 times GNU sort's records per second. In smoke mode
// 20 000 records through a buffer of 5 000, once.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pool/block_record.h"
#include "pool/sorted_large_container.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

extern char** environ;

namespace {

using Pool::PoolBlockRecord;
const std::uint32_t kCapacity = vault_bench::fullOrSmoke(500000u, 5000u);

std::size_t recordCount() {
  const char* asked = std::getenv("BENCH_RECORDS");
  return asked ? std::strtoull(asked, nullptr, 10) : vault_bench::fullOrSmoke(10000000u, 20000u);
}

const std::vector<PoolBlockRecord>& records() {
  static const std::vector<PoolBlockRecord> made = [] {
    std::mt19937_64 random(75);
    std::vector<PoolBlockRecord> out(recordCount());
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (std::size_t b = 0; b < Pool::VaultHash::SIZE; b += 8) {
        const std::uint64_t word = random();
        for (std::size_t k = 0; k < 8; ++k) out[i].first.data()[b + k] = static_cast<unsigned char>(word >> (8 * k));
      }
      out[i].second = Pool::BlockRecord(i / 100000, (i / 100) % 1000, static_cast<std::uint32_t>(i % 100));
    }
    return out;
  }();
  return made;
}

std::string benchDirectory() { return vault_bench::temporaryRoot() + "/drives/c/Bench"; }

// The records as GNU sort reads them, written once.
const std::string& linesFile() {
  static const std::string path = [] {
    const std::string file = benchDirectory() + "/lines.txt";
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) std::abort();
    for (const PoolBlockRecord& r : records()) {
      const std::string hash = r.first;
      std::fprintf(out, "%s %016llX %016llX %08X\n", hash.c_str(), static_cast<unsigned long long>(r.second.fileIndex),
                   static_cast<unsigned long long>(r.second.streamIndex), r.second.blockIndex);
    }
    if (std::fclose(out) != 0) std::abort();
    return file;
  }();
  return path;
}

void sortedLargeContainer(benchmark::State& state) {
  const std::vector<PoolBlockRecord>& all = records();
  for (auto _ : state) {
    SortedLargeContainer<PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash> container;
    container.setFinalName("C:\\Bench\\all-blocks.tmp");
    container.setCapacity(kCapacity);
    container.reserve();
    for (const PoolBlockRecord& r : all) container.add(r);
    container.finalize(false);
    state.PauseTiming();
    container.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void gnuSort(benchmark::State& state) {
  const std::string in = linesFile();
  const std::string out = benchDirectory() + "/sorted.txt";
  const std::string temporary = benchDirectory();
  const std::string memory = std::to_string(std::uint64_t{kCapacity} * 40) + "b";
  for (auto _ : state) {
    const char* argv[] = {"/usr/bin/env", "LC_ALL=C",        "sort", "--parallel=1", "-S",       memory.c_str(),
                          "-T",           temporary.c_str(), "-o",   out.c_str(),    in.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
  }
  std::remove(out.c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records().size()));
}

void stdSort(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<PoolBlockRecord> copy = records();
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end(), Pool::ComparePoolBlockRecordsByHash());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records().size()));
}

}  // namespace

int main(int argc, char** argv) {
  records();
  linesFile();
  for (auto [name, function] : {std::make_pair("SortedLargeContainer", &sortedLargeContainer),
                                std::make_pair("GNU sort", &gnuSort), std::make_pair("std::sort", &stdSort)}) {
    benchmark::RegisterBenchmark(name, function)
        ->Iterations(1)
        ->Repetitions(vault_bench::fullOrSmoke(3, 1))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  const std::string suffix = "/iterations:1/repeats:3/real_time";
  return vault_bench::runWithRatios(argc, argv,
                                    {{"SortedLargeContainer" + suffix, "GNU sort" + suffix},
                                     {"SortedLargeContainer" + suffix, "std::sort" + suffix}});
}
