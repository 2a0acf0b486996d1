// A task transaction beside the raw work it stands for: recording ten
// 64 MiB working copies (each file's CRC) and committing them (the log
// written and flushed with its folder, ten renames made durable, the log
// removed), against zlib crc32 over the same bytes plus the same ten
// renames, each followed by a flush of the folder. Goal: at least 0.9 times
// the reference's throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "pool/task_transaction.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

constexpr int kFiles = 10;
const std::size_t kSize = vault_bench::fullOrSmoke<std::size_t>(64u << 20, 1u << 20);
constexpr std::size_t kPiece = 64u << 10;

std::string folder() { return vault_bench::temporaryRoot() + "/drives/c/Bench"; }
std::string posix(const std::string& name) { return folder() + "/" + name; }
std::string windows(const std::string& name) { return "C:\\Bench\\" + name; }
std::string working(int i) { return "f" + std::to_string(i) + ".work"; }
std::string original(int i) { return "f" + std::to_string(i); }

// The working copies, made once; each iteration's renames are undone
// outside the timing.
void makeFiles() {
  static const bool made = [] {
    std::vector<char> piece(kPiece);
    for (int i = 0; i < kFiles; ++i) {
      for (std::size_t b = 0; b < kPiece; ++b) piece[b] = static_cast<char>((b * 131 + i) % 251);
      const int fd = ::open(posix(working(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (std::size_t done = 0; done < kSize; done += kPiece) {
        if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
      }
      ::fsync(fd);
      ::close(fd);
    }
    return true;
  }();
  (void)made;
}

void undoRenames() {
  for (int i = 0; i < kFiles; ++i) {
    if (::rename(posix(original(i)).c_str(), posix(working(i)).c_str()) != 0) std::abort();
  }
}

void syncFolder() {
  const int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

void BM_Transaction_RecordCommit(benchmark::State& state) {
  makeFiles();
  DataObjects::TaskDataObject task;
  task.name = "Bench";
  task.standalone = true;
  for (auto _ : state) {
    Pool::TaskTransaction transaction(task, "C:\\Bench");
    for (int i = 0; i < kFiles; ++i) transaction.recordRename(windows(working(i)), windows(original(i)));
    transaction.commit();
    state.PauseTiming();
    undoRenames();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kSize);
}
BENCHMARK(BM_Transaction_RecordCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transaction_Crc32Renames(benchmark::State& state) {
  makeFiles();
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      const int fd = ::open(posix(working(i)).c_str(), O_RDONLY);
      uLong crc = 0;
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
      }
      ::close(fd);
      benchmark::DoNotOptimize(crc);
    }
    for (int i = 0; i < kFiles; ++i) {
      if (::rename(posix(working(i)).c_str(), posix(original(i)).c_str()) != 0) std::abort();
      syncFolder();
    }
    state.PauseTiming();
    undoRenames();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kSize);
}
BENCHMARK(BM_Transaction_Crc32Renames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_Transaction_RecordCommit/real_time", "BM_Transaction_Crc32Renames/real_time"}});
}
