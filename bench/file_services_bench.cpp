// The file-services facade beside the plain POSIX calls on the same files:
// open, read and close of small files, and a 64 MiB sequential read. The
// facade's cost is the provider choice, a handle value with its provider
// reference and the timing of each read; on the large read it should stay
// within a few percent of read(2). A Windows read also honours other
// handles' byte-range locks, which here takes one lock query of the kernel
// per read: the second reference makes that query too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "smoke.h"
#include "storage_io/file_services.h"

namespace {

constexpr int kSmallCount = 64;
constexpr std::size_t kSmallBytes = 4096;
const std::size_t kLargeBytes = vault_bench::fullOrSmoke<std::size_t>(64u << 20, 1u << 20);

// The same files by their Windows names (through the facade) and POSIX names.
struct BenchFiles {
  std::string root;
  std::vector<std::string> windowsSmall, posixSmall;
  std::string windowsLarge, posixLarge;
};

void fill(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string block(1 << 20, 'f');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = left < block.size() ? left : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) std::abort();
}

const BenchFiles& benchFiles() {
  static const BenchFiles made = [] {
    BenchFiles f;
    char pattern[] = "/tmp/vault-fsbench-XXXXXX";
    f.root = ::mkdtemp(pattern);
    ::setenv("VAULT_ROOT", f.root.c_str(), 1);
    std::filesystem::create_directories(f.root + "/drives/c/Bench");
    std::filesystem::create_directories(f.root + "/registry");
    // Kept apart from the files' record, which is gone by the time exit handlers run.
    static const std::string* removeAtExit = new std::string(f.root);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*removeAtExit, ignored);
    });
    for (int i = 0; i < kSmallCount; ++i) {
      const std::string name = "s" + std::to_string(i) + ".dat";
      f.windowsSmall.push_back("C:\\Bench\\" + name);
      f.posixSmall.push_back(f.root + "/drives/c/Bench/" + name);
      fill(f.posixSmall.back(), kSmallBytes);
    }
    f.windowsLarge = "C:\\Bench\\large.dat";
    f.posixLarge = f.root + "/drives/c/Bench/large.dat";
    fill(f.posixLarge, kLargeBytes);
    return f;
  }();
  return made;
}

void BM_SmallOpenReadClose_Facade(benchmark::State& state) {
  const BenchFiles& f = benchFiles();
  std::vector<char> buffer(kSmallBytes);
  FileServices services;
  int i = 0;
  for (auto _ : state) {
    FileServicesHandle handle =
        services.__CreateFile(f.windowsSmall[i++ % kSmallCount].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    DWORD n = 0;
    services.__ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
    services.__CloseHandle(handle);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SmallOpenReadClose_Facade);

void BM_SmallOpenReadClose_Posix(benchmark::State& state) {
  const BenchFiles& f = benchFiles();
  std::vector<char> buffer(kSmallBytes);
  int i = 0;
  for (auto _ : state) {
    const int fd = ::open(f.posixSmall[i++ % kSmallCount].c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SmallOpenReadClose_Posix);

void BM_LargeSequentialRead_Facade(benchmark::State& state) {
  const BenchFiles& f = benchFiles();
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  FileServices services;
  for (auto _ : state) {
    FileServicesHandle handle = services.__CreateFile(f.windowsLarge.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, FileServicesHandle());
    DWORD n = 0;
    std::size_t total = 0;
    while (services.__ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
      total += n;
    }
    services.__CloseHandle(handle);
    if (total != kLargeBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLargeBytes));
}
BENCHMARK(BM_LargeSequentialRead_Facade)->ArgsProduct({vault_bench::sizes({64 << 10, 1 << 20})});

// read(2) of the whole file, with or without a byte-range lock query before each read.
void posixSequentialRead(benchmark::State& state, bool lockTest) {
  const BenchFiles& f = benchFiles();
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const int fd = ::open(f.posixLarge.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::size_t total = 0;
    for (;;) {
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = static_cast<off_t>(total);
      lock.l_len = static_cast<off_t>(buffer.size());
      if (lockTest && (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK)) break;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (total != kLargeBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLargeBytes));
}

void BM_LargeSequentialRead_Posix(benchmark::State& state) { posixSequentialRead(state, false); }
BENCHMARK(BM_LargeSequentialRead_Posix)->ArgsProduct({vault_bench::sizes({64 << 10, 1 << 20})});

void BM_LargeSequentialRead_PosixLockTest(benchmark::State& state) { posixSequentialRead(state, true); }
BENCHMARK(BM_LargeSequentialRead_PosixLockTest)->ArgsProduct({vault_bench::sizes({64 << 10, 1 << 20})});

}  // namespace

int main(int argc, char** argv) { return vault_bench::runPlain(argc, argv); }
