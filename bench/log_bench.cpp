// Lines per second to a batch log file, from one and from eight threads
// sharing the process's default log, beside a plain write(2) of a line of
// the same size per call, and beside spdlog's file sink flushing each line
// when it is built in (else fprintf with a flush per line): once writing the
// very line ours writes, once in its own default form, which it formats
// fastest. Also the trace gate's cost for a stopped trace message beside an
// empty loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifdef VAULT_BENCH_SPDLOG
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "foundation/settings.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "platform/path_map.h"
#include "ratio_reporter.h"

namespace {

// The text of one line: about as long as a typical log line.
const std::string kText(60, 'x');

// The run's own root, removed at the end: the logs grow by gigabytes.
const std::string& scratchRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/vault-bench-XXXXXX";
    const std::string made = ::mkdtemp(pattern);
    ::setenv("VAULT_ROOT", made.c_str(), 1);
    ::setenv("VAULT_IPC_PREFIX", ("vb" + std::to_string(::getpid()) + ".").c_str(), 1);
    std::system(("mkdir -p " + made + "/drives/c/logs " + made + "/registry").c_str());
    return made;
  }();
  return root;
}

std::string scratchDirectory() { return scratchRoot() + "/drives/c/logs"; }

// The default log of the process, opened once by the first thread.
void openBatchLog() {
  scratchDirectory();
  if (batutil_GetLogName().empty()) batutil_LogOpen("C:\\logs", "bench", 0, 0);
}

void BM_LogShowToFile(benchmark::State& state) {
  if (state.thread_index() == 0) openBatchLog();
  for (auto _ : state) log_show(nullptr, 1, 4097, kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogShowToFile)->Threads(1)->Threads(8)->UseRealTime();

// The reference: the same size of line with a prefix, formatted and
// handed to write(2), one call per line, on a shared descriptor.
int g_plainFd = -1;
void BM_PlainWritePerLine(benchmark::State& state) {
  if (state.thread_index() == 0 && g_plainFd < 0) {
    g_plainFd = ::open((scratchDirectory() + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  char line[160];
  for (auto _ : state) {
    const int n = std::snprintf(line, sizeof line, "Jan05 13:45:12.123 [%d] QOLT-I-0001 %s\r\n", 1234, kText.c_str());
    benchmark::DoNotOptimize(::write(g_plainFd, line, static_cast<size_t>(n)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWritePerLine)->Threads(1)->Threads(8)->UseRealTime();

#ifdef VAULT_BENCH_SPDLOG
// The same line as ours: local time to the millisecond, thread id, text, CR LF.
void BM_SpdlogFileSink(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto made = spdlog::basic_logger_mt("bench", scratchDirectory() + "/spdlog.log", true);
    made->set_formatter(std::make_unique<spdlog::pattern_formatter>("%b%d %H:%M:%S.%e [%t] %v",
                                                                    spdlog::pattern_time_type::local, "\r\n"));
    made->flush_on(spdlog::level::info);  // written per line, as ours is
    return made;
  }();
  for (auto _ : state) logger->info("QOLT-I-0001 {}", kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFileSink)->Threads(1)->Threads(8)->UseRealTime();

// Its default form: "[2012-01-05 13:45:12.123] [bench] [info] text", LF.
void BM_SpdlogDefaultPattern(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger =
      spdlog::basic_logger_mt("bench-default", scratchDirectory() + "/spdlog-default.log", true);
  logger->flush_on(spdlog::level::info);  // written per line, as ours is
  for (auto _ : state) logger->info("QOLT-I-0001 {}", kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogDefaultPattern)->Threads(1)->Threads(8)->UseRealTime();
#else
void BM_FprintfFlushPerLine(benchmark::State& state) {
  static FILE* file = std::fopen((scratchDirectory() + "/fprintf.log").c_str(), "a");
  for (auto _ : state) {
    std::fprintf(file, "Jan05 13:45:12.123 [%d] QOLT-I-0001 %s\r\n", 1234, kText.c_str());
    std::fflush(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFlushPerLine)->Threads(1)->Threads(8)->UseRealTime();
#endif

// A trace message with tracing off: the gate stops it before any formatting.
void BM_TraceGateStopped(benchmark::State& state) {
  scratchDirectory();
  for (auto _ : state) benchmark::DoNotOptimize(log_showEx(nullptr, 1, 16385, "trace"));
}
BENCHMARK(BM_TraceGateStopped)->Threads(1)->Threads(8);

void BM_TraceGateCheck(benchmark::State& state) {
  scratchDirectory();
  for (auto _ : state) benchmark::DoNotOptimize(logCheckTraceLevel(16385));
}
BENCHMARK(BM_TraceGateCheck)->Threads(1)->Threads(8);

// The reference for the gate: a loop that does nothing but keep its value.
void BM_EmptyLoop(benchmark::State& state) {
  int id = 16385;
  for (auto _ : state) benchmark::DoNotOptimize(id);
}
BENCHMARK(BM_EmptyLoop);

}  // namespace

// Lines per second as ours / reference: at least 1 is the goal against the
// outside reference.
int main(int argc, char** argv) {
#ifdef VAULT_BENCH_SPDLOG
  const std::string reference = "BM_SpdlogFileSink";
#else
  const std::string reference = "BM_FprintfFlushPerLine";
#endif
  // Repetitions of ours and of the references take turns, so that a change
  // in the machine's load falls on both; a flag given later overrides.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  const int result = vault_bench::runWithRatios(
      static_cast<int>(args.size()), args.data(),
      {{"BM_LogShowToFile/real_time/threads:1", reference + "/real_time/threads:1"},
       {"BM_LogShowToFile/real_time/threads:8", reference + "/real_time/threads:8"},
       {"BM_LogShowToFile/real_time/threads:1", "BM_PlainWritePerLine/real_time/threads:1"},
       {"BM_LogShowToFile/real_time/threads:8", "BM_PlainWritePerLine/real_time/threads:8"},
       {"BM_LogShowToFile/real_time/threads:1", "BM_SpdlogDefaultPattern/real_time/threads:1"},
       {"BM_LogShowToFile/real_time/threads:8", "BM_SpdlogDefaultPattern/real_time/threads:8"},
       {"BM_TraceGateStopped/threads:1", "BM_EmptyLoop"}});
  std::filesystem::remove_all(scratchRoot());
  return result;
}
