// A drive's free space asked where no override folder exists (the usual
// case; a commit asks several times), beside the bare statfs it answers
// from.
#include <benchmark/benchmark.h>
#include <sys/statfs.h>

#include <string>

#include "platform/file_system.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

void BM_GetDiskFreeSpaceNoOverride(benchmark::State& state) {
  vault_bench::temporaryRoot();
  ULARGE_INTEGER available;
  ULARGE_INTEGER total;
  for (auto _ : state) {
    if (!GetDiskFreeSpaceExA("C:\\Bench", &available, &total, nullptr)) {
      state.SkipWithError("GetDiskFreeSpaceExA failed");
    }
    benchmark::DoNotOptimize(available);
  }
}
BENCHMARK(BM_GetDiskFreeSpaceNoOverride);

// The reference: the file system's own answer for the drive's folder.
void BM_PlainStatfs(benchmark::State& state) {
  const std::string drive = vault_bench::temporaryRoot() + "/drives/c/Bench";
  struct statfs facts;
  for (auto _ : state) {
    if (::statfs(drive.c_str(), &facts) != 0) state.SkipWithError("statfs failed");
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_PlainStatfs);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_GetDiskFreeSpaceNoOverride", "BM_PlainStatfs"}});
}
