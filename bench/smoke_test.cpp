#include "bench/smoke.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What a bench's main answered, and each run it reported as
// "<size>/<minimum time>:<iterations>" (":error" after a reported error), in
// order.
struct Outcome {
  int exitCode = -1;
  std::string runs;
};

// Writes each run to `fd` as the bench's reporter sees it.
class RecordingReporter : public vault_bench::CheckedReporter {
 public:
  explicit RecordingReporter(int fd) : fd_(fd) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string line = run.run_name.args + "/" + run.run_name.min_time + ":" +
                               (run.error_occurred ? "error" : std::to_string(run.iterations)) + " ";
      if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }
    CheckedReporter::ReportRuns(runs);
  }

 private:
  int fd_;
};

void counted(benchmark::State& state, bool fail) {
  for (auto _ : state) benchmark::DoNotOptimize(state.range(0));
  if (fail) state.SkipWithError("the benchmark failed");
}

// A bench's main in a child process whose VAULT_BENCH_SMOKE is `smoke`
// (nullptr: unset): one benchmark at the sizes 10, 1000 and 100000 with a
// minimum time of its own, two repetitions unless smoke mode says otherwise.
Outcome runBench(const char* smoke, bool fail) {
  int pipe[2];
  if (::pipe(pipe) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    if (smoke) {
      ::setenv("VAULT_BENCH_SMOKE", smoke, 1);
    } else {
      ::unsetenv("VAULT_BENCH_SMOKE");
    }
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(120);
    benchmark::RegisterBenchmark("counted", counted, fail)
        ->ArgsProduct({vault_bench::sizes({10, 1000, 100000})})
        ->MinTime(vault_bench::minTime(0.001));
    char name[] = "smoke_test";
    char* argv[] = {name, nullptr};
    RecordingReporter reporter(pipe[1]);
    ::_exit(vault_bench::runBenchmarks(1, argv, &reporter, 2));
  }
  ::close(pipe[1]);
  Outcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) outcome.runs.append(buffer, n);
  ::close(pipe[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

TEST(BenchSmoke, RunsEachBenchmarkOnceAtItsSmallestSizeAndFailsOnAnError) {
  const Outcome passed = runBench("1", false);
  EXPECT_EQ(0, passed.exitCode);
  EXPECT_EQ("10/min_time:0.000:1 ", passed.runs);
  const Outcome failed = runBench("1", true);
  EXPECT_EQ(1, failed.exitCode);
  EXPECT_EQ("10/min_time:0.000:error ", failed.runs);
}

// Unset, empty or "0": every size, the repetitions and minimum time asked
// for, as before smoke mode existed; an error fails the bench all the same,
// since the figures of calls that failed mean nothing.
TEST(BenchSmoke, OffLeavesTheBenchAsItWasButAnErrorFailsIt) {
  for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
    const std::string what = off ? std::string("\"") + off + "\"" : "unset";
    const Outcome outcome = runBench(off, true);
    EXPECT_EQ(1, outcome.exitCode) << what;
    EXPECT_EQ(
        "10/min_time:0.001:error 10/min_time:0.001:error 1000/min_time:0.001:error 1000/min_time:0.001:error "
        "100000/min_time:0.001:error 100000/min_time:0.001:error ",
        outcome.runs)
        << what;
  }
}

}  // namespace
