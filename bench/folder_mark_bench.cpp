// A folder mark held and let go (its lock file opened, checked and marked
// in use, one byte read-locked, closed), and a probe of whether a mark is
// held, beside the bare calls that do the same on a plain file: open,
// a read lock (or a probe), close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/folder_mark.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

const std::string& markedFolder() {
  static const std::string folder = [] {
    std::filesystem::create_directories(vault_bench::temporaryRoot() + "/drives/c/Bench/Marked");
    return vault_bench::temporaryRoot() + "/drives/c/Bench/Marked";
  }();
  return folder;
}

void BM_FolderMarkHold(benchmark::State& state) {
  markedFolder();
  for (auto _ : state) {
    platform::FolderMark mark;
    if (!mark.hold("C:\\Bench\\Marked", 7)) state.SkipWithError(platform::FolderMark::reason().c_str());
  }
}
BENCHMARK(BM_FolderMarkHold);

void BM_FolderMarkHeld(benchmark::State& state) {
  markedFolder();
  for (auto _ : state) benchmark::DoNotOptimize(platform::FolderMark::held("C:\\Bench\\Marked", 7));
}
BENCHMARK(BM_FolderMarkHeld);

// The reference: the same file calls without the platform's checks.
void plainLock(benchmark::State& state, short type, int command) {
  const std::string file = markedFolder() + "/plain-marks";
  ::close(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 7;
    range.l_len = 1;
    if (fd < 0 || ::fcntl(fd, command, &range) != 0) state.SkipWithError("plain lock failed");
    ::close(fd);
  }
}

void BM_PlainReadLock(benchmark::State& state) { plainLock(state, F_RDLCK, F_OFD_SETLK); }
BENCHMARK(BM_PlainReadLock);

void BM_PlainLockProbe(benchmark::State& state) { plainLock(state, F_WRLCK, F_OFD_GETLK); }
BENCHMARK(BM_PlainLockProbe);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_FolderMarkHold", "BM_PlainReadLock"}, {"BM_FolderMarkHeld", "BM_PlainLockProbe"}});
}
