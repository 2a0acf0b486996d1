// Closing a version-5 catalog (the close builds the directory index) of 10
// entries in each of 10^3, 10^5, 3*10^5, 10^6, 2*10^6 and 4*10^6
// directories (10^4 to 4*10^7 entries) beside one sequential write of as
// many bytes as the closed catalog holds into a new file, synced with its
// folder as the close makes the new catalog durable (its data, then its
// name). Goal: the close at most 3 times the write (the close timed alone,
// its catalog written untimed), in a process that closed catalogs before
// and in the first close of a new process (BM_CatalogV5_FirstClose, timed
// in a child process). Real time, as the close waits for the disk.
// Memory: the close holds its temporary files in page caches of at most
// 128 MiB each ("CatDir1.tmp", "CatDir2.tmp", the hash table, which holds
// up to 4 194 304 keys in memory in at most 80 MiB instead; at most three
// at once, so 384 MiB), whatever the catalog's size; each takes only the
// pages its file has. Each close case says its peak: the most resident
// memory the close added to what the process held before it
// (close_peak_MiB), and the first close its processor time (cpu_ms, the
// child's whole process).
//
// The close's cost per directory (us_per_folder, real time, and
// cpu_us_per_folder) stays flat past the sizes where its files outgrow
// their caches (the directory file past about 2.5*10^6 directories, the
// runs file past about 3.8*10^6; the hash table's file passes its cache at
// 1.7*10^6 keys, but the table is held in memory up to 4 194 304 keys):
// goal, at 2*10^6 and 4*10^6 directories at most 1.5 times its cost at
// 10^6, in one run (the ratios by those counters at the end). Past 4 194 304
// directories (runs of a directory, here one each) the hash table is
// reached in its file through its page cache, where nearly every probe
// reads or writes a page:
// BM_CatalogV5_FirstClosePastTheBound, one first close of 5*10^6
// directories, shows what a directory costs there (no goal; about twenty
// times its cost at 10^6).
//
// Then one directory's search of a 10^5-directory catalog's index beside a
// version-4 catalog of the same entries (a full scan) and a search of a
// sorted in-memory vector of the same paths. Goal: the index search at least
// 10 times faster than the version-4 scan. The same for a catalog whose
// 100 000 directories all hang off the drive. Each benchmark stands alone,
// in any order: what it needs it writes itself, untimed, after what earlier
// cases left for the disk has been written (sync), so that no case's
// write-back lands in another's time.
//
// The cases of 10^6 directories and more write 10^7 entries and more per
// repetition (untimed, but long; the one past the bound takes minutes):
// --benchmark_filter picks the sizes wanted. In smoke mode the searches
// meet catalogs of 10^3 directories, and the first close past the bound is
// one of 10^3 directories.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/catalog_stream_v4.h"
#include "formats/catalog_stream_v5.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

extern char** environ;

namespace {

constexpr int kFilesPerDirectory = 10;
const int kSearchDirectories = vault_bench::fullOrSmoke(100000, 1000);
const std::vector<std::int64_t> kSizes = vault_bench::sizes({1000, 100000, 300000, 1000000, 2000000, 4000000});
// The size whose cost per directory the largest ones are measured against.
constexpr int kPerFolderBase = 1000000;
// Directories past the most keys the close's hash table holds in memory.
constexpr int kPastTheBound = 5000000;

std::string posix(const char* name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

// Directory d of the three-level tree: 100 top directories, 10 below each,
// and the leaves below those.
std::string treeDirectory(int d) {
  return "C:\\top" + std::to_string(d % 100) + "\\mid" + std::to_string(d / 100 % 10) + "\\leaf" +
         std::to_string(d / 1000) + "\\";
}

// Directory d one level below the drive.
std::string flatDirectory(int d) { return "C:\\leaf" + std::to_string(d) + "\\"; }

// Writes kFilesPerDirectory entries in each of `directories` directories,
// the directory of number d given by `directoryOf`.
template <class DirectoryOf>
void writeEntries(VCatalogStream& catalog, int directories, DirectoryOf directoryOf) {
  VCatalogEntry entry;
  entry.type = 3;
  for (int d = 0; d < directories; ++d) {
    const std::string directory = directoryOf(d);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      entry.name = VFileName(directory + "file" + std::to_string(f) + ".dat");
      entry.type = 3;
      entry.value1 = VBigInt(static_cast<unsigned>(f * 4096 + 17));
      entry.id = d;
      if (!catalog.WriteEntry(&entry)) std::abort();
    }
  }
}

// Opens a new version-5 catalog "C:\Bench\<name>" of the tree's entries,
// written but not closed.
std::unique_ptr<VCatalogStreamV5> writtenCatalog(const char* name, int directories) {
  ::unlink(posix(name).c_str());
  // What earlier cases left for the disk is written first, not behind
  // this one's close.
  ::sync();
  std::unique_ptr<VCatalogStreamV5> catalog(new VCatalogStreamV5);
  if (!catalog->OpenNew((std::string("C:\\Bench\\") + name).c_str())) std::abort();
  writeEntries(*catalog, directories, treeDirectory);
  return catalog;
}

std::int64_t fileSize(const char* name) {
  struct stat st {};
  if (::stat(posix(name).c_str(), &st) != 0) std::abort();
  return st.st_size;
}

// Bytes of the closed catalog of each size, known after one close.
std::map<int, std::int64_t>& knownBytes() {
  static std::map<int, std::int64_t> bytes;
  return bytes;
}

std::int64_t closedBytes(int directories) {
  std::int64_t& bytes = knownBytes()[directories];
  if (bytes == 0) {
    if (!writtenCatalog("i5.CAT", directories)->Close(nullptr)) std::abort();
    bytes = fileSize("i5.CAT");
    ::unlink(posix("i5.CAT").c_str());
  }
  return bytes;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double statusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  double kib = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') kib = std::atof(line + length + 1);
  }
  std::fclose(status);
  return kib;
}

// The peak of resident memory is counted from here on (the kernel's mark
// is reset); the resident KiB now.
double startPeak() {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  return statusKiB("VmRSS");
}

// MiB the peak reached above `before` (KiB).
double peakMiBAbove(double before) { return (statusKiB("VmHWM") - before) / 1024; }

// The process's processor seconds, all its threads.
double processSeconds() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The close's microseconds per directory, of real and of processor time.
void perFolder(benchmark::State& state, int directories, double seconds, double cpuSeconds) {
  const double runs = static_cast<double>(state.iterations()) * directories;
  state.counters["us_per_folder"] = seconds * 1e6 / runs;
  state.counters["cpu_us_per_folder"] = cpuSeconds * 1e6 / runs;
}

// Writes a catalog untimed and times its close, once per iteration.
void BM_CatalogV5_Close(benchmark::State& state) {
  const int directories = static_cast<int>(state.range(0));
  double peak = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<VCatalogStreamV5> catalog = writtenCatalog("i5.CAT", directories);
    const double before = startPeak();
    const double cpuStart = processSeconds();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    if (!catalog->Close(nullptr)) std::abort();
    state.PauseTiming();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += processSeconds() - cpuStart;
    peak = std::max(peak, peakMiBAbove(before));
    catalog.reset();
    state.ResumeTiming();
  }
  state.counters["close_peak_MiB"] = peak;
  perFolder(state, directories, seconds, cpu);
  knownBytes()[directories] = fileSize("i5.CAT");
  ::unlink(posix("i5.CAT").c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * knownBytes()[directories]);
}
BENCHMARK(BM_CatalogV5_Close)->ArgsProduct({kSizes})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The child's side of the first close: writes the catalog, closes it, and
// prints the close's seconds, processor seconds and peak MiB.
int firstCloseChild(int directories) {
  std::unique_ptr<VCatalogStreamV5> catalog = writtenCatalog("first.CAT", directories);
  const double before = startPeak();
  const double cpuStart = processSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (!catalog->Close(nullptr)) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double cpu = processSeconds() - cpuStart;
  std::printf("\nfirst close: %.9f %.9f %.3f\n", took.count(), cpu, peakMiBAbove(before));
  return 0;
}

// The first close of a new process: this program run again as a child;
// `withBytes`: its bytes processed too, which takes a close in this process.
void firstClose(benchmark::State& state, bool withBytes) {
  const int directories = static_cast<int>(state.range(0));
  const std::string argument = "--first-close=" + std::to_string(directories);
  double cpu = 0;
  double peak = 0;
  double took = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = "/proc/self/exe";
    std::vector<char> text(argument.begin(), argument.end());
    text.push_back('\0');
    char* argv[] = {program, text.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The child's log lines come first.
    std::string said;
    char piece[4096];
    for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) said.append(piece, static_cast<std::size_t>(n));
    ::close(out[0]);
    const std::size_t at = said.rfind("first close: ");
    int status = 0;
    ::waitpid(child, &status, 0);
    double seconds = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos ||
        std::sscanf(said.c_str() + at, "first close: %lf %lf %lf", &seconds, &cpuSeconds, &peakMiB) != 3) {
      std::abort();
    }
    state.SetIterationTime(seconds);
    took += seconds;
    cpu += cpuSeconds;
    peak = std::max(peak, peakMiB);
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["close_peak_MiB"] = peak;
  perFolder(state, directories, took, cpu);
  if (withBytes) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * closedBytes(directories));
}

void BM_CatalogV5_FirstClose(benchmark::State& state) { firstClose(state, true); }
BENCHMARK(BM_CatalogV5_FirstClose)
    ->ArgsProduct({kSizes})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// Past the bound of the hash table held in memory the close reaches the
// table in its file: one first close shows what a directory costs there.
void BM_CatalogV5_FirstClosePastTheBound(benchmark::State& state) { firstClose(state, false); }
BENCHMARK(BM_CatalogV5_FirstClosePastTheBound)
    ->Arg(vault_bench::fullOrSmoke<std::int64_t>(kPastTheBound, 1000))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime();

void BM_Sequential_SameBytes(benchmark::State& state) {
  const std::int64_t total = closedBytes(static_cast<int>(state.range(0)));
  const std::string path = posix("seq.bin");
  const std::string folder = path.substr(0, path.rfind('/'));
  std::vector<char> block(64 * 1024, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(path.c_str());
    ::sync();
    state.ResumeTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) std::abort();
    for (std::int64_t left = total; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      const std::size_t n =
          left < static_cast<std::int64_t>(block.size()) ? static_cast<std::size_t>(left) : block.size();
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
    const int names = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (names < 0 || ::fsync(names) != 0) std::abort();
    ::close(names);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_Sequential_SameBytes)->ArgsProduct({kSizes})->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string kSearched =
    vault_bench::fullOrSmoke<std::string>("C:\\top42\\mid3\\leaf7\\*.*", "C:\\top42\\mid3\\leaf0\\*.*");

std::size_t searchAll(VCatalogStream& catalog) {
  VCatalogEntry entry;
  std::size_t found = 0;
  for (bool first = true; catalog.ReadEntry(kSearched.c_str(), -1, 0, first, entry); first = false) ++found;
  return found;
}

// Writes the catalog "C:\Bench\<name>" of `version` once, untimed.
template <class DirectoryOf>
const char* searchedCatalog(const char* name, int version, DirectoryOf directoryOf) {
  static std::map<std::string, bool> written;
  if (written[name]) return name;
  vault_bench::temporaryRoot();  // makes the drive
  ::unlink(posix(name + 9).c_str());
  std::unique_ptr<VCatalogStream> catalog;
  if (version == 5) {
    catalog.reset(new VCatalogStreamV5);
  } else {
    catalog.reset(new VCatalogStreamV4);
  }
  if (!catalog->OpenNew(name)) std::abort();
  writeEntries(*catalog, kSearchDirectories, directoryOf);
  if (!catalog->Close(nullptr)) std::abort();
  written[name] = true;
  return name;
}

void searchTree(benchmark::State& state, int version) {
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(
      searchedCatalog(version == 5 ? "C:\\Bench\\s5.CAT" : "C:\\Bench\\s4.CAT", version, treeDirectory)));
  if (!catalog) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(searchAll(*catalog));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CatalogV5_SearchOneDirectory(benchmark::State& state) { searchTree(state, 5); }
BENCHMARK(BM_CatalogV5_SearchOneDirectory)->Unit(benchmark::kMicrosecond);

void BM_CatalogV4_FullScan(benchmark::State& state) { searchTree(state, 4); }
BENCHMARK(BM_CatalogV4_FullScan)->Unit(benchmark::kMicrosecond);

void BM_SortedVector_Search(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int d = 0; d < kSearchDirectories; ++d) {
    for (int f = 0; f < kFilesPerDirectory; ++f)
      paths.push_back(treeDirectory(d) + "file" + std::to_string(f) + ".dat");
  }
  std::sort(paths.begin(), paths.end());
  const std::string directory = kSearched.substr(0, kSearched.rfind('\\') + 1);
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto it = std::lower_bound(paths.begin(), paths.end(), directory);
         it != paths.end() && it->compare(0, directory.size(), directory) == 0; ++it) {
      found += it->find('\\', directory.size()) == std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SortedVector_Search)->Unit(benchmark::kMicrosecond);

// The same number of directories, each one level below the drive: a
// search of one of them meets the drive's whole child list.
const std::string kFlatSearched = vault_bench::fullOrSmoke<std::string>("C:\\leaf77777\\*.*", "C:\\leaf777\\*.*");

void searchFlat(benchmark::State& state, int version) {
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(
      searchedCatalog(version == 5 ? "C:\\Bench\\f5.CAT" : "C:\\Bench\\f4.CAT", version, flatDirectory)));
  if (!catalog) std::abort();
  for (auto _ : state) {
    VCatalogEntry entry;
    std::size_t found = 0;
    for (bool first = true; catalog->ReadEntry(kFlatSearched.c_str(), -1, 0, first, entry); first = false) ++found;
    if (found != kFilesPerDirectory) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CatalogV5_SearchFlatDrive(benchmark::State& state) { searchFlat(state, 5); }
BENCHMARK(BM_CatalogV5_SearchFlatDrive)->Unit(benchmark::kMicrosecond);

void BM_CatalogV4_FlatFullScan(benchmark::State& state) { searchFlat(state, 4); }
BENCHMARK(BM_CatalogV4_FlatFullScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--first-close=", 14) == 0) {
    return firstCloseChild(std::atoi(argv[1] + 14));
  }
  auto close = [](std::int64_t size) {
    return "BM_CatalogV5_Close/" + std::to_string(size) + "/iterations:1/real_time";
  };
  auto firstClose = [](std::int64_t size) {
    return "BM_CatalogV5_FirstClose/" + std::to_string(size) + "/iterations:1/manual_time";
  };
  std::vector<std::pair<std::string, std::string>> timePairs;
  for (const std::int64_t size : kSizes) {
    const std::string reference = "BM_Sequential_SameBytes/" + std::to_string(size) + "/real_time";
    timePairs.push_back({close(size), reference});
    timePairs.push_back({firstClose(size), reference});
  }
  std::vector<vault_bench::CounterPair> perFolderPairs;
  for (const char* counter : {"us_per_folder", "cpu_us_per_folder"}) {
    for (const std::int64_t size : kSizes) {
      if (size <= kPerFolderBase) continue;
      perFolderPairs.push_back({counter, close(size), close(kPerFolderBase)});
      perFolderPairs.push_back({counter, firstClose(size), firstClose(kPerFolderBase)});
    }
    perFolderPairs.push_back({counter,
                              "BM_CatalogV5_FirstClosePastTheBound/" + std::to_string(kPastTheBound) +
                                  "/iterations:1/repeats:1/manual_time",
                              firstClose(kPerFolderBase)});
  }
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_CatalogV5_SearchOneDirectory", "BM_CatalogV4_FullScan"},
                                     {"BM_CatalogV5_SearchOneDirectory", "BM_SortedVector_Search"},
                                     {"BM_CatalogV5_SearchFlatDrive", "BM_CatalogV4_FlatFullScan"}},
                                    timePairs, perFolderPairs);
}
