// ConvertLineEndings of 64 MiB of mixed line ends beside a buffered read and
// write of the same bytes into a new file (goal: at least half its speed).
// Both flush the new file; the conversion also renames it over the old one.
// Real time: the flushes are most of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "installer/corvell_exports.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const std::size_t kSize = vault_bench::fullOrSmoke<std::size_t>(64u << 20, 1u << 20);

std::string benchFile(const char* name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

// Lines of 40 bytes, ended by LF, CR LF or a lone CR in turn.
std::string mixedText() {
  std::string text;
  text.reserve(kSize);
  const char* const ends[] = {"\n", "\r\n", "\r"};
  for (int n = 0; text.size() < kSize; ++n) text += std::string(40, 'a' + n % 26) + ends[n % 3];
  text.resize(kSize);
  return text;
}

void writeWhole(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

void convertLineEndings(benchmark::State& state) {
  const std::string text = mixedText();
  const std::string path = benchFile("convert.txt");
  for (auto _ : state) {
    state.PauseTiming();
    writeWhole(path, text);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ConvertLineEndings("C:\\Bench\\convert.txt"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void bufferedCopy(benchmark::State& state) {
  const std::string text = mixedText();
  const std::string path = benchFile("copy.txt");
  writeWhole(path, text);
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    FILE* in = std::fopen(path.c_str(), "rb");
    FILE* out = std::fopen(benchFile("copy.new").c_str(), "wb");
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
      std::fwrite(buffer.data(), 1, got, out);
    }
    std::fflush(out);
    ::fsync(fileno(out));
    std::fclose(out);
    std::fclose(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ConvertLineEndings 64 MiB", convertLineEndings)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("buffered read and write 64 MiB", bufferedCopy)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return vault_bench::runWithRatios(
      argc, argv, {{"ConvertLineEndings 64 MiB/real_time", "buffered read and write 64 MiB/real_time"}});
}
