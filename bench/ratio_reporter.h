#pragma once
// A console reporter that, after the usual table, prints each of our
// benchmarks beside its reference: the median of the repetitions with min
// and max, and the ratio of the medians. Throughput (bytes or items per
// second) is compared as ours / reference, so above 1 is faster; a benchmark
// without one is compared by time per iteration as ours / reference, so
// above 1 is slower. Times and rates are of CPU time unless a benchmark
// asked for real time. One noisy repetition moves min or max, not the median.
// Pairs given as time pairs are compared by time per iteration whatever
// their counters (ours / reference, above 1 is slower); counter pairs by
// the named counter of each (ours / reference).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "smoke.h"

namespace vault_bench {

// Two benchmarks compared by one of their counters.
struct CounterPair {
  std::string counter;
  std::string ours;
  std::string reference;
};

class RatioReporter : public CheckedReporter {
 public:
  // Pairs of (ours, reference) benchmark names.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs,
                         std::vector<std::pair<std::string, std::string>> timePairs = {},
                         std::vector<CounterPair> counterPairs = {})
      : pairs_(std::move(pairs)), timePairs_(std::move(timePairs)), counterPairs_(std::move(counterPairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Samples& samples = samples_[run.run_name.str()];
      // CPU time, as the counters are, unless the benchmark asked for real time.
      const double time = (run.run_name.time_type.empty() ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime()) *
                          nanosecondsPer(run.time_unit);
      Samples& times = times_[run.run_name.str()];
      times.unit = "ms";
      times.values.push_back(time / 1e6);
      auto bytes = run.counters.find("bytes_per_second");
      auto items = run.counters.find("items_per_second");
      if (bytes != run.counters.end()) {
        samples.unit = "MB/s";
        samples.values.push_back(bytes->second.value / 1e6);
      } else if (items != run.counters.end()) {
        samples.unit = "items/s";
        samples.values.push_back(items->second.value);
      } else {
        samples.unit = "ns";
        samples.values.push_back(time);
      }
      for (const auto& [name, counter] : run.counters) {
        Samples& values = counters_[name][run.run_name.str()];
        values.unit = "";
        values.values.push_back(counter.value);
      }
    }
    CheckedReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmedian [min .. max] of each benchmark's repetitions\n");
    std::printf("%-40s %-36s %-40s %-36s %8s\n", "ours", "", "reference", "", "ratio");
    printPairs(pairs_, samples_);
    printPairs(timePairs_, times_);
    const std::string* shown = nullptr;
    for (const CounterPair& pair : counterPairs_) {
      const auto values = counters_.find(pair.counter);
      if (values == counters_.end()) continue;
      if (!shown || *shown != pair.counter) std::printf("by %s:\n", pair.counter.c_str());
      shown = &pair.counter;
      printPairs({{pair.ours, pair.reference}}, values->second);
    }
  }

 private:
  struct Samples {
    const char* unit = "";
    std::vector<double> values;
  };
  struct Summary {
    double median = 0;
    std::string text;
  };

  static void printPairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                         const std::map<std::string, Samples>& samples) {
    for (const auto& [ours, reference] : pairs) {
      auto a = samples.find(ours), b = samples.find(reference);
      if (a == samples.end() || b == samples.end()) continue;
      Summary x = summarise(a->second), y = summarise(b->second);
      std::printf("%-40s %-36s %-40s %-36s %8.3f\n", ours.c_str(), x.text.c_str(), reference.c_str(), y.text.c_str(),
                  x.median / y.median);
    }
  }

  static double nanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }

  static Summary summarise(Samples samples) {
    std::vector<double>& v = samples.values;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    Summary summary;
    summary.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.4g %s [%.4g .. %.4g]", summary.median, samples.unit, v.front(), v.back());
    summary.text = text;
    return summary;
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<std::pair<std::string, std::string>> timePairs_;
  std::map<std::string, Samples> samples_;
  // Time per iteration of every benchmark, for the time pairs.
  std::map<std::string, Samples> times_;
  std::vector<CounterPair> counterPairs_;
  // Each counter's values, by benchmark.
  std::map<std::string, std::map<std::string, Samples>> counters_;
};

// Runs the registered benchmarks with the ratio table at the end; five
// repetitions unless the command line asks otherwise (one in smoke mode).
inline int runWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs,
                         std::vector<std::pair<std::string, std::string>> timePairs = {},
                         std::vector<CounterPair> counterPairs = {}) {
  RatioReporter reporter(std::move(pairs), std::move(timePairs), std::move(counterPairs));
  return runBenchmarks(argc, argv, &reporter, 5);
}

}  // namespace vault_bench
