#pragma once
// Smoke mode: with VAULT_BENCH_SMOKE=1 in the environment each benchmark
// runs once (one repetition of one iteration, per thread where it runs on
// several) at its smallest size, on inputs shrunk to a few MiB. CI starts
// every bench so, since a bench that only builds can rot unseen; the
// figures of such a run mean nothing. Unset (or "0"), every bench runs as
// it always has. In either mode the program exits 1 when a benchmark
// reports an error: figures of calls that failed mean nothing either.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vault_bench {

inline bool smoke() {
  static const bool on = [] {
    const char* value = std::getenv("VAULT_BENCH_SMOKE");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return on;
}

// `full` normally; `small` in smoke mode.
template <class T>
T fullOrSmoke(T full, T small) {
  return smoke() ? small : full;
}

// The sizes a benchmark runs at, smallest first: all of them, or in smoke
// mode only the first.
inline std::vector<std::int64_t> sizes(std::vector<std::int64_t> all) {
  if (smoke() && all.size() > 1) all.resize(1);
  return all;
}

// A benchmark's own minimum time; in smoke mode the least there is, so that
// one iteration does.
inline double minTime(double seconds) { return smoke() ? 1e-9 : seconds; }

// main's exit code for a bench whose reference cannot run on this machine,
// after saying why: in smoke mode a skip (0), as the tests of the same paths
// skip there; run by hand, a failure (1).
inline int cannotRun(const std::string& why) {
  std::fprintf(stderr, "%s%s\n", why.c_str(), smoke() ? "; not run" : "");
  return smoke() ? 0 : 1;
}

// A console reporter that remembers whether a benchmark reported an error
// (SkipWithError), which Google Benchmark's own exit code does not tell.
class CheckedReporter : public benchmark::ConsoleReporter {
 public:
  // Without colours in smoke mode, whose output is read in a log.
  CheckedReporter() : ConsoleReporter(smoke() ? OO_Tabular : OO_Defaults) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_ = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Runs the registered benchmarks through `reporter` (none: the one the
// command line chooses, as BENCHMARK_MAIN does). `repetitions` (0: the
// library's own) applies unless the command line asks otherwise; in smoke
// mode one repetition and the least minimum time come first, so flags given
// on the command line still override them. Returns main's exit code: 1 when
// a benchmark reported an error, whose figures would mean nothing.
inline int runBenchmarks(int argc, char** argv, CheckedReporter* reporter, int repetitions) {
  static char smokeMinTime[] = "--benchmark_min_time=0.000000001";
  static char smokeRepetitions[] = "--benchmark_repetitions=1";
  static char defaultRepetitions[48];
  std::vector<char*> args(argv, argv + argc);
  const bool asked = std::any_of(args.begin(), args.end(),
                                 [](const char* arg) { return std::strncmp(arg, "--benchmark_repetitions", 23) == 0; });
  const auto first = args.begin() + (argc > 0 ? 1 : 0);
  if (smoke()) {
    args.insert(first, {smokeMinTime, smokeRepetitions});
  } else if (repetitions > 0 && !asked) {
    std::snprintf(defaultRepetitions, sizeof defaultRepetitions, "--benchmark_repetitions=%d", repetitions);
    args.insert(first, defaultRepetitions);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (reporter) {
    benchmark::RunSpecifiedBenchmarks(reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  if (reporter && reporter->failed()) {
    std::fprintf(stderr, "a benchmark reported an error\n");
    return 1;
  }
  return 0;
}

// main of a bench without a ratio table: BENCHMARK_MAIN, and smoke mode.
inline int runPlain(int argc, char** argv) {
  CheckedReporter reporter;
  return runBenchmarks(argc, argv, &reporter, 0);
}

}  // namespace vault_bench
