#pragma once
// A console reporter that, after the usual table, prints each of our
// benchmarks beside its reference: MB/s of both and their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vault_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Pairs of (ours, reference) benchmark names.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %12s   %-24s %12s %8s\n", "ours", "MB/s", "reference", "MB/s", "ratio");
    for (const auto& [ours, reference] : pairs_) {
      auto a = rates_.find(ours), b = rates_.find(reference);
      if (a == rates_.end() || b == rates_.end()) continue;
      std::printf("%-24s %12.1f   %-24s %12.1f %8.3f\n", ours.c_str(), a->second, reference.c_str(), b->second,
                  a->second / b->second);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> rates_;
};

// Runs the registered benchmarks with the ratio table at the end.
inline int runWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vault_bench
