// Tolvern's operation log: 10,000 time-stamped lines through LogBase's
// writeEntry (one open, one close) beside write(2) of the same formatted
// lines (stamp, text, CR LF) to an append-mode descriptor. Goal: ours at
// least half the reference's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "account_component/log_base.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const int kLines = vault_bench::fullOrSmoke(10000, 100);
const std::string kText = "Detected update Customer 5 request...R-20261213-0001";

void BM_WriteEntry(benchmark::State& state) {
  vault_bench::temporaryRoot();
  for (auto _ : state) {
    Tolvern::LogBase log("C:\\Bench\\operation.log");
    log.open();
    for (int i = 0; i < kLines; ++i) log.writeEntry(kText.c_str(), 0);
    log.close();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_WriteEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendWrite(benchmark::State& state) {
  const std::string path = vault_bench::temporaryRoot() + "/drives/c/Bench/reference.log";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = Tolvern::LogBase::stamp() + " " + kText + "\r\n";
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
    ::fsync(fd);  // as the log's close makes its lines durable
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_AppendWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_WriteEntry/real_time", "BM_AppendWrite/real_time"}});
}
