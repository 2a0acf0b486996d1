// The platform's file-call seam and its atomic replace beside the plain
// system calls. The seam, with no test layer on, should cost nothing next to
// pwrite; replace_file adds a second name for the old file (to undo a rename
// whose folder flush fails) to the write, fsync, rename and folder fsync that
// any crash-safe replace needs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

const std::string kBlock(4096, 'b');

std::string benchFile(const char* name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

void seamPwrite(benchmark::State& state) {
  const int fd = ::open(benchFile("seam").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) benchmark::DoNotOptimize(platform::io::pwrite(fd, kBlock.data(), kBlock.size(), 0));
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock.size()));
}

void plainPwrite(benchmark::State& state) {
  const int fd = ::open(benchFile("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) benchmark::DoNotOptimize(::pwrite(fd, kBlock.data(), kBlock.size(), 0));
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock.size()));
}

void replaceFile(benchmark::State& state) {
  const std::string target = benchFile("replaced");
  for (auto _ : state) benchmark::DoNotOptimize(platform::replace_file(target, kBlock));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock.size()));
}

// The least a crash-safe replace does, with nothing checked.
void bareReplace(benchmark::State& state) {
  const std::string target = benchFile("bare");
  const std::string temporary = target + ".tmp";
  const std::string folder = vault_bench::temporaryRoot() + "/drives/c/Bench";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, kBlock.data(), kBlock.size()));
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("seam pwrite 4 KiB", seamPwrite);
  benchmark::RegisterBenchmark("plain pwrite 4 KiB", plainPwrite);
  benchmark::RegisterBenchmark("replace_file 4 KiB", replaceFile);
  benchmark::RegisterBenchmark("bare replace 4 KiB", bareReplace);
  return vault_bench::runWithRatios(argc, argv,
                                    {{"seam pwrite 4 KiB", "plain pwrite 4 KiB"},
                                     {"replace_file 4 KiB", "bare replace 4 KiB"}});
}
