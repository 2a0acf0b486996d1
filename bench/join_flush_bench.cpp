// The flush a join makes of the files its engine just placed, left
// unflushed as an engine leaves them (FileFlushes: the files directly in
// the folder given, each file the engine lists for the pool, half of them
// in subfolders of 100, and each folder on the way, flushed by flushMany),
// against one syncfs of the file system after the same files were written.
// Goal: at 10,000 files the join's flush at most 2 times the syncfs. At 16
// files the join flushes file by file, at 64 it takes the file system's
// flush: the two sides of the switch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/file_flushes.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

constexpr std::size_t kFileSize = 4096;
constexpr int kPerSubfolder = 100;

std::string posixFolder(const std::string& name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

void syncFileSystem() {
  const int fd = ::open(vault_bench::temporaryRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) std::abort();
  ::close(fd);
}

// `count` files of 4 KiB written and not flushed in the folder `name`, the
// second half in its subfolders; their Windows paths.
std::vector<std::string> placeFiles(const std::string& name, int count) {
  const std::string block(kFileSize, 'p');
  std::vector<std::string> paths;
  std::filesystem::create_directories(posixFolder(name));
  for (int n = 0; n < count; ++n) {
    std::string relative = "f" + std::to_string(n);
    if (n >= count / 2) {
      const std::string below = "s" + std::to_string((n - count / 2) / kPerSubfolder);
      std::filesystem::create_directories(posixFolder(name) + "/" + below);
      relative = below + "/" + relative;
    }
    const int fd = ::open((posixFolder(name) + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
    std::string windows = "C:\\Bench\\" + name + "\\" + relative;
    for (char& c : windows) {
      if (c == '/') c = '\\';
    }
    paths.push_back(windows);
  }
  return paths;
}

// The files gone, and the file system quiet, before the next round.
void clear(const std::string& name) {
  std::filesystem::remove_all(posixFolder(name));
  syncFileSystem();
}

void BM_JoinFlush(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  clear("join");
  for (auto _ : state) {
    const std::vector<std::string> listed = placeFiles("join", count);
    const auto start = std::chrono::steady_clock::now();
    FileFlushes placed;
    placed.addFilesIn("C:\\Bench\\join");
    for (const std::string& path : listed) placed.addBelow(path, {"C:\\Bench\\join\\"});
    placed.flushMany();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    clear("join");
  }
}
BENCHMARK(BM_JoinFlush)
    ->ArgsProduct({vault_bench::sizes({16, 64, 10000})})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SyncFs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  clear("syncfs");
  for (auto _ : state) {
    placeFiles("syncfs", count);
    const auto start = std::chrono::steady_clock::now();
    syncFileSystem();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    clear("syncfs");
  }
}
BENCHMARK(BM_SyncFs)
    ->ArgsProduct({vault_bench::sizes({16, 64, 10000})})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv, {},
      {{"BM_JoinFlush/16/iterations:3/manual_time", "BM_SyncFs/16/iterations:3/manual_time"},
       {"BM_JoinFlush/64/iterations:3/manual_time", "BM_SyncFs/64/iterations:3/manual_time"},
       {"BM_JoinFlush/10000/iterations:3/manual_time", "BM_SyncFs/10000/iterations:3/manual_time"}});
}
