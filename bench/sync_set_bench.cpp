// Opening a synchronisation set of 100 000 safesets (both files verified by
// their CRC, the chosen one's records read into entries) beside raw POSIX
// reads of the same two files with zlib's crc32 over their bytes (warm
// cache). Goal: at most twice the reference's time. The first open in a
// process is measured as a whole process (start, open, exit) beside a process
// of the same program that reads both files with their CRC.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/synch_entry.h"
#include "formats/synch_set.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const std::uint32_t kEntries = vault_bench::fullOrSmoke(100000u, 1000u);
constexpr std::size_t kPiece = 64u << 10;

void writeFile(const char* name) {
  RecordContainer<SyncEntryRecord> file;
  file.open((std::string("C:\\Bench\\") + name).c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
  OutputRecordContainerIterator<SyncEntryRecord> out(file);
  VSynchEntry entry;
  entry.active = true;
  entry.flags = 0x1;
  entry.peripheral = VSynchEntry::ONLINE;
  entry.backuptime = isotime(2026, 5, 1, 10, 0, 0);
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    entry.synchnum = n;
    entry.synchcmp = n - 1;
    entry.location = VFileName("C:\\Vault\\Customer\\Computer\\Task\\" + std::to_string(n));
    *out++ = entry;
  }
  file.header().setTaskIdentification("nullptr");
  coding::put_le32(file.header().taskArea + 40, 1);
  file.commit(true, name);
  file.close(true);
}

const std::vector<std::string>& files() {
  static const std::vector<std::string> paths = [] {
    const std::string root = vault_bench::temporaryRoot();
    writeFile(VSynchSet::MAIN_FILE_NAME);
    writeFile(VSynchSet::MIRROR_FILE_NAME);
    return std::vector<std::string>{root + "/drives/c/Bench/synch.dat", root + "/drives/c/Bench/synch.mir"};
  }();
  return paths;
}

void BM_SyncSet_Open(benchmark::State& state) {
  files();
  for (auto _ : state) {
    std::unique_ptr<VSynchSet> set(new VSynchSet);
    set->Open("C:\\Bench");
    if (set->NumEntries() != kEntries) state.SkipWithError("entries missing");
    // Letting the entries go is not part of opening.
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_SyncSet_Open)->Unit(benchmark::kMillisecond);

// Both files read whole, each with zlib's crc32 over its bytes.
void readWithCrc(const std::vector<std::string>& paths, std::vector<unsigned char>& buffer) {
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    uLong crc = crc32(0L, Z_NULL, 0);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
    ::close(fd);
    benchmark::DoNotOptimize(crc);
  }
}

void BM_SyncSet_ReadCrc32(benchmark::State& state) {
  std::vector<unsigned char> buffer(kPiece);
  for (auto _ : state) readWithCrc(files(), buffer);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_SyncSet_ReadCrc32)->Unit(benchmark::kMillisecond);

constexpr char kFirstOpen[] = "--child-first-open";
constexpr char kReadCrc[] = "--child-read-crc";

// The work of a child process; its exit code tells whether it was done. The
// entries are let go with the process, as in the benchmark above.
int childMain(const char* role) {
  const std::string root = std::getenv("VAULT_ROOT");
  if (std::strcmp(role, kFirstOpen) == 0) {
    VSynchSet* set = new VSynchSet;
    set->Open("C:\\Bench");
    std::_Exit(set->NumEntries() == kEntries ? 0 : 1);
  }
  std::vector<unsigned char> buffer(kPiece);
  readWithCrc({root + "/drives/c/Bench/synch.dat", root + "/drives/c/Bench/synch.mir"}, buffer);
  std::_Exit(0);
}

// Seconds from starting this program again in `role` to its end.
double timedChild(const char* role) {
  char program[] = "/proc/self/exe";
  std::vector<char*> arguments{program, const_cast<char*>(role), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (::posix_spawn(&child, program, nullptr, nullptr, arguments.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void childBenchmark(benchmark::State& state, const char* role) {
  files();
  for (auto _ : state) {
    const double seconds = timedChild(role);
    if (seconds < 0) {
      state.SkipWithError("the child process failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

void BM_SyncSet_FirstOpenProcess(benchmark::State& state) { childBenchmark(state, kFirstOpen); }
BENCHMARK(BM_SyncSet_FirstOpenProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncSet_ReadCrc32Process(benchmark::State& state) { childBenchmark(state, kReadCrc); }
BENCHMARK(BM_SyncSet_ReadCrc32Process)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], kFirstOpen) == 0 || std::strcmp(argv[1], kReadCrc) == 0)) {
    return childMain(argv[1]);
  }
  return vault_bench::runWithRatios(
      argc, argv,
      {{"BM_SyncSet_Open", "BM_SyncSet_ReadCrc32"},
       {"BM_SyncSet_FirstOpenProcess/manual_time", "BM_SyncSet_ReadCrc32Process/manual_time"}});
}
