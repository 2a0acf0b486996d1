// VBigInt arithmetic and text beside the native 64-bit integer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "foundation/big_int.h"
#include "smoke.h"

static void BM_VBigIntAccumulate(benchmark::State& state) {
  for (auto _ : state) {
    VBigInt total;
    // Adds 3 * i for i from 0 to 999, so the total ends at 1498500; building both operands is part
    // of the time.
    for (unsigned i = 0; i < 1000; ++i) total += VBigInt(i) * VBigInt(3u);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_VBigIntAccumulate);

static void BM_NativeAccumulate(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (unsigned i = 0; i < 1000; ++i) {
      // Makes the compiler treat i as unknown on each pass; otherwise it could fold the whole loop
      // into the constant 1498500.
      benchmark::DoNotOptimize(i);
      total += std::uint64_t(i) * 3u;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_NativeAccumulate);

static void BM_VBigIntFormat(benchmark::State& state) {
  VBigInt value(0x12345678u, 0x9u);
  for (auto _ : state) benchmark::DoNotOptimize(value.Format(16, 2, 0, 1, 1));
}
BENCHMARK(BM_VBigIntFormat);

static void BM_ToString(benchmark::State& state) {
  // The two words given to the VBigInt above, 0x9 over 0x12345678, as one value; its decimal text
  // is 38960125560.
  std::int64_t value = 0x912345678LL;
  for (auto _ : state) benchmark::DoNotOptimize(std::to_string(value));
}
BENCHMARK(BM_ToString);

int main(int argc, char** argv) { return vault_bench::runPlain(argc, argv); }
