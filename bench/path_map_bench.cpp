// Windows-to-POSIX path mapping beside a plain stat of the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/path_map.h"

namespace {
std::string setUp() {
  static std::string root;
  if (root.empty()) {
    char pattern[] = "/tmp/vault-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VAULT_ROOT", root.c_str(), 1);
    for (const char* dir : {"/drives", "/drives/c", "/drives/c/Vault", "/drives/c/Vault/Data"}) {
      ::mkdir((root + dir).c_str(), 0700);
    }
    std::ofstream(root + "/drives/c/Vault/Data/file.bin") << "x";
  }
  return root;
}
}  // namespace

static void BM_MapExactCase(benchmark::State& state) {
  setUp();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_posix_path("C:\\Vault\\Data\\file.bin", out));
}
BENCHMARK(BM_MapExactCase);

static void BM_MapOtherCase(benchmark::State& state) {
  setUp();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_posix_path("c:\\VAULT\\DATA\\FILE.BIN", out));
}
BENCHMARK(BM_MapOtherCase);

static void BM_PlainStat(benchmark::State& state) {
  std::string path = setUp() + "/drives/c/Vault/Data/file.bin";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_PlainStat);
