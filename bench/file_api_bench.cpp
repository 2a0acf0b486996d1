// The platform's file calls beside the plain POSIX calls on the same files:
// open, read and close of small files, and a 64 MiB sequential read. A read
// through the platform must fail where another handle or process holds a
// byte-range lock, so it asks the kernel about locks on the range it reads;
// the second reference does the same query before each read(2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_api.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

// Both sides of each comparison work on one set of files, built by the first call of files() and
// held under two names: a drive path for the platform's calls and a path below the temporary root
// for the POSIX calls. Each benchmark calls files() before its timed loop, so making the data is
// not measured. main pairs the platform's benchmarks with their references by registered name, so
// renaming a benchmark or changing its arguments means changing the pairs too.
constexpr int kSmallFiles = 64;
constexpr std::size_t kSmallSize = 4096;
// The large benchmarks keep 64MiB in their names even when the 1 MiB size is chosen; their byte
// rates and length checks follow this constant.
const std::size_t kLargeSize = vault_bench::fullOrSmoke<std::size_t>(64u << 20, 1u << 20);

struct Files {
  std::string root;
  std::vector<std::string> small_windows, small_posix;
  std::string large_windows, large_posix;
};

// Writes at most 1 MiB at a time: a small file takes one write of 4096 bytes, the 64 MiB file 64
// full ones. Any short write aborts the program, and so does a failed open, since writing to
// descriptor -1 returns -1.
void write_posix(const std::string& path, std::size_t size) {
  std::vector<char> data(1 << 20, 'v');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(data.size(), size - done);
    if (::write(fd, data.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

const Files& files() {
  static Files f = [] {
    Files made;
    made.root = vault_bench::temporaryRoot();  // removed when the program ends
    // Entry i of both vectors names the same file, so the two small-file benchmarks go through the
    // same files in the same order.
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string name = "small" + std::to_string(i) + ".bin";
      made.small_windows.push_back("C:\\Bench\\" + name);
      // The Bench folder has to exist by now: O_CREAT makes the file but no missing folders.
      made.small_posix.push_back(made.root + "/drives/c/Bench/" + name);
      write_posix(made.small_posix.back(), kSmallSize);
    }
    made.large_windows = "C:\\Bench\\large.bin";
    made.large_posix = made.root + "/drives/c/Bench/large.bin";
    write_posix(made.large_posix, kLargeSize);
    return made;
  }();
  return f;
}

void BM_SmallOpenReadClose_Platform(benchmark::State& state) {
  const Files& f = files();
  std::vector<char> buffer(kSmallSize);
  int i = 0;
  for (auto _ : state) {
    // The index wraps after 64 files, so iteration 64 opens small0.bin again.
    HANDLE h = CreateFileA(f.small_windows[i++ % kSmallFiles].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
    platform::file_close(h);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SmallOpenReadClose_Platform);

void BM_SmallOpenReadClose_Posix(benchmark::State& state) {
  const Files& f = files();
  std::vector<char> buffer(kSmallSize);
  int i = 0;
  for (auto _ : state) {
    int fd = ::open(f.small_posix[i++ % kSmallFiles].c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SmallOpenReadClose_Posix);

void BM_SequentialRead64MiB_Platform(benchmark::State& state) {
  const Files& f = files();
  // The benchmark's argument is the read size: 64 MiB takes 1024 full reads of 65536 bytes or 64
  // of 1048576, and then one more that finds the end.
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    HANDLE h = CreateFileA(f.large_windows.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with n = 0, while a failed read returns false.
    // Either ends the loop, so only the total tells a complete read from a broken one.
    std::size_t total = 0;
    while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) total += n;
    platform::file_close(h);
    if (total != kLargeSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLargeSize));
}
BENCHMARK(BM_SequentialRead64MiB_Platform)->ArgsProduct({vault_bench::sizes({64 << 10, 1 << 20})});

// Whether another open file description holds a lock on the range a read
// of `length` bytes at `offset` would take.
bool lockedAgainstReading(int fd, std::size_t offset, std::size_t length) {
  // Zeroing the structure matters: F_OFD_GETLK requires l_pid to be 0 on entry.
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  // The kernel sets l_type to F_UNLCK when the read lock could be placed, and otherwise describes
  // the lock in the way. Asking for F_RDLCK means that only write locks conflict. A failed query
  // counts as locked.
  return ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// read(2) of the large file, with or without the lock query before each read.
void sequentialPosixRead(benchmark::State& state, bool askLocks) {
  const Files& f = files();
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(f.large_posix.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ssize_t n;
    std::size_t total = 0;
    // total doubles as the offset of the next read, because read(2) moves on from 0 by what it
    // returned. With askLocks false the query is skipped altogether. A conflicting lock ends the
    // loop before the read, and the total then comes out short.
    while (!(askLocks && lockedAgainstReading(fd, total, buffer.size())) &&
           (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (total != kLargeSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLargeSize));
}

void BM_SequentialRead64MiB_Posix(benchmark::State& state) { sequentialPosixRead(state, false); }
BENCHMARK(BM_SequentialRead64MiB_Posix)->ArgsProduct({vault_bench::sizes({64 << 10, 1 << 20})});

void BM_SequentialRead64MiB_PosixLockQuery(benchmark::State& state) { sequentialPosixRead(state, true); }
BENCHMARK(BM_SequentialRead64MiB_PosixLockQuery)->ArgsProduct({vault_bench::sizes({64 << 10, 1 << 20})});

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"BM_SmallOpenReadClose_Platform", "BM_SmallOpenReadClose_Posix"}};
  // The library appends the argument to the name, so these suffixes are 64 << 10 and 1 << 20
  // written out. Each size gives two pairs, one per reference, which with the small files makes
  // five.
  for (const char* size : {"65536", "1048576"}) {
    std::string ours = std::string("BM_SequentialRead64MiB_Platform/") + size;
    pairs.emplace_back(ours, std::string("BM_SequentialRead64MiB_Posix/") + size);
    pairs.emplace_back(ours, std::string("BM_SequentialRead64MiB_PosixLockQuery/") + size);
  }
  return vault_bench::runWithRatios(argc, argv, pairs);
}
