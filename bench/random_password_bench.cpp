// A 64-character service-account password from GenerateRandomPassword
// (OpenSSL's generator, rejection-sampled over 70 characters, one log line)
// beside RAND_bytes of 64 bytes alone. After the usual table the password
// rate is printed as a share of the raw generator's (above 1 is faster).
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "installer/corvell_exports.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

void setUp() {
  static const bool done = [] {
    vault_bench::temporaryRoot();
    ::setenv("VAULT_IPC_PREFIX", ("vb" + std::to_string(::getpid()) + ".").c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

static void BM_GenerateRandomPassword(benchmark::State& state) {
  setUp();
  char password[65];
  for (auto _ : state) {
    GenerateRandomPassword(password, 64);
    benchmark::DoNotOptimize(password);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateRandomPassword);

static void BM_RandBytes(benchmark::State& state) {
  setUp();
  unsigned char bytes[64];
  for (auto _ : state) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandBytes);

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_GenerateRandomPassword", "BM_RandBytes"}});
}
