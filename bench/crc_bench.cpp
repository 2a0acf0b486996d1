// Each CRC kind and AdlerCrc beside zlib's crc32 and adler32 over the same
// 64 KiB buffer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "foundation/adler_crc.h"
#include "foundation/crc.h"
#include "ratio_reporter.h"

namespace {

constexpr std::uint32_t kSize = 64 * 1024;

// The lambda runs on the first call and the vector then lives as long as the process, so the
// benchmarks here read the same bytes. The product wraps at 32 bits and is taken before the shift,
// which keeps its top byte: i = 1 gives 0x9E3779B1 and so 0x9E, i = 2 wraps to 0x3C6EF362 and
// gives 0x3C.
const std::vector<char>& data() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kSize);
    for (std::uint32_t i = 0; i < kSize; ++i) b[i] = static_cast<char>(i * 2654435761u >> 24);
    return b;
  }();
  return bytes;
}

// The record is made before the loop and destroyed after it, so neither step counts in the
// measured time.
void crcKind(benchmark::State& state, int kind) {
  crc* record = crc_create(static_cast<crc_t>(kind));
  for (auto _ : state) benchmark::DoNotOptimize(crc_calculate(record, data().data(), kSize, 0xFFFFFFFFu));
  crc_destroy(record);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void zlibCrc32(benchmark::State& state) {
  const auto* bytes = reinterpret_cast<const Bytef*>(data().data());
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, bytes, kSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void adlerCrc(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh object per iteration keeps one pass's sum out of the next; it starts from 1, as the
    // adler32 reference does.
    AdlerCrc adler(1);
    adler.process_bytes(data().data(), kSize);
    benchmark::DoNotOptimize(adler.checksum());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void zlibAdler32(benchmark::State& state) {
  const auto* bytes = reinterpret_cast<const Bytef*>(data().data());
  for (auto _ : state) benchmark::DoNotOptimize(adler32(1, bytes, kSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  benchmark::RegisterBenchmark("zlib crc32", zlibCrc32);
  // The five kinds share one reference. The name in the pair must equal the registered one, so
  // both come from the same string.
  for (int kind = 1; kind <= 5; ++kind) {
    std::string name = "crc kind " + std::to_string(kind);
    benchmark::RegisterBenchmark(name.c_str(), crcKind, kind);
    pairs.emplace_back(name, "zlib crc32");
  }
  benchmark::RegisterBenchmark("AdlerCrc", adlerCrc);
  benchmark::RegisterBenchmark("zlib adler32", zlibAdler32);
  pairs.emplace_back("AdlerCrc", "zlib adler32");
  return vault_bench::runWithRatios(argc, argv, pairs);
}
