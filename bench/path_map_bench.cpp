// Windows-to-POSIX path mapping beside plain POSIX calls on the same files:
// mapping a name, creating many new files in one folder (by one process,
// by two or four at once, each making its own names, and by one process
// spreading them over 100 folders), and opening a file by a name in another
// case beside many others.
//
// The creates are timed by the clock on the wall (the work of several
// processes), with every path made before the clock starts: the reference
// is the bare open(O_CREAT | O_EXCL) and close of each name. Their ratios
// are of files a second, ours / reference: 0.5 is twice the reference's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_api.h"
#include "platform/path_map.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {
std::string setUp() {
  static const std::string root = [] {
    const std::string& made = vault_bench::temporaryRoot();
    std::filesystem::create_directories(made + "/drives/c/Vault/Data");
    std::ofstream(made + "/drives/c/Vault/Data/file.bin") << "x";
    return made;
  }();
  return root;
}

std::string fileName(int i) { return "Block_" + std::to_string(i) + ".Dat"; }

// A folder of `count` files made once, kept for the run.
std::string fullFolder(int count) {
  std::string dir = setUp() + "/drives/c/Full" + std::to_string(count);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    ::mkdir(dir.c_str(), 0700);
    for (int i = 0; i < count; ++i) ::close(::open((dir + "/" + fileName(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  return dir;
}

// The names one process makes below C:\New, in that folder itself or
// spread over `folders` folders F0, F1, ... in turn.
struct Names {
  std::vector<std::string> windows, posix;
};

Names namesOf(int worker, int count, int folders) {
  Names names;
  const std::string posixRoot = setUp() + "/drives/c/New";
  for (int i = 0; i < count; ++i) {
    const std::string folder = folders > 1 ? "F" + std::to_string(i % folders) : std::string();
    const std::string name = "W" + std::to_string(worker) + "_" + fileName(i);
    names.windows.push_back("C:\\New\\" + (folder.empty() ? name : folder + "\\" + name));
    names.posix.push_back(posixRoot + "/" + (folder.empty() ? name : folder + "/" + name));
  }
  return names;
}

enum class Way { CreateFileA, Open };

// Makes every name; false at the first failure.
bool make(Way way, const Names& names) {
  for (std::size_t i = 0; i < names.posix.size(); ++i) {
    if (way == Way::CreateFileA) {
      HANDLE h = CreateFileA(names.windows[i].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE || !platform::file_close(h)) return false;
    } else {
      const int fd = ::open(names.posix[i].c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0 || ::close(fd) != 0) return false;
    }
  }
  return true;
}

// Children that each make their names once let go, all at the same moment.
bool makeInProcesses(Way way, const std::vector<Names>& work, benchmark::State& state) {
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (const Names& names : work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0) {
      }
      ::_exit(make(way, names) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  state.ResumeTiming();
  ::close(go[1]);  // the end of the pipe lets every child go
  bool made = true;
  for (pid_t child : children) {
    int status = 0;
    made = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && made;
  }
  state.PauseTiming();
  return made;
}

// state.range(0) processes each make state.range(1) new names in a new
// folder, or spread over `folders`; items are files.
void createNew(benchmark::State& state, Way way, int folders) {
  const int processes = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  std::vector<Names> work;
  for (int worker = 0; worker < processes; ++worker) work.push_back(namesOf(worker, count, folders));
  const std::string posix = setUp() + "/drives/c/New";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(posix);
    for (int f = 0; folders > 1 && f < folders; ++f) ::mkdir((posix + "/F" + std::to_string(f)).c_str(), 0700);
    bool made;
    if (processes == 1) {
      state.ResumeTiming();
      made = make(way, work.front());
      state.PauseTiming();
    } else {
      made = makeInProcesses(way, work, state);
    }
    if (!made) state.SkipWithError("create failed");
    std::filesystem::remove_all(posix);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * processes * count);
}

void createArgs(benchmark::internal::Benchmark* b) {
  for (const std::int64_t count : vault_bench::sizes({1000, 10000, 20000, 30000, 100000})) b->Args({1, count});
  for (const std::int64_t count : vault_bench::sizes({1000, 10000, 30000, 100000})) b->Args({2, count});
  for (const std::int64_t count : vault_bench::sizes({1000, 10000, 30000})) b->Args({4, count});
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void spreadArgs(benchmark::internal::Benchmark* b) {
  for (const std::int64_t count : vault_bench::sizes({1000, 10000, 100000})) b->Args({1, count});
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::vector<std::pair<std::string, std::string>> createPairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&](const char* ours, const char* reference, int processes, int count) {
    const std::string args = "/" + std::to_string(processes) + "/" + std::to_string(count) + "/iterations:1/real_time";
    pairs.emplace_back(ours + args, reference + args);
  };
  for (int processes : {1, 2, 4}) {
    for (int count : {1000, 10000, 20000, 30000, 100000}) {
      if (count != 20000 || processes == 1) add("BM_CreateFileANew", "BM_PosixOpenNew", processes, count);
    }
  }
  for (int count : {1000, 10000, 100000}) add("BM_CreateFileANewIn100Folders", "BM_PosixOpenNewIn100Folders", 1, count);
  return pairs;
}
}  // namespace

static void BM_MapExactCase(benchmark::State& state) {
  setUp();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_posix_path("C:\\Vault\\Data\\file.bin", out));
}
BENCHMARK(BM_MapExactCase);

static void BM_MapOtherCase(benchmark::State& state) {
  setUp();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_posix_path("c:\\VAULT\\DATA\\FILE.BIN", out));
}
BENCHMARK(BM_MapOtherCase);

static void BM_PlainStat(benchmark::State& state) {
  std::string path = setUp() + "/drives/c/Vault/Data/file.bin";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_PlainStat);

static void BM_CreateFileANew(benchmark::State& state) { createNew(state, Way::CreateFileA, 1); }
BENCHMARK(BM_CreateFileANew)->Apply(createArgs);

static void BM_PosixOpenNew(benchmark::State& state) { createNew(state, Way::Open, 1); }
BENCHMARK(BM_PosixOpenNew)->Apply(createArgs);

// One process spreading its creates over more folders than a process
// keeps an index of in memory at once (once 64).
static void BM_CreateFileANewIn100Folders(benchmark::State& state) { createNew(state, Way::CreateFileA, 100); }
BENCHMARK(BM_CreateFileANewIn100Folders)->Apply(spreadArgs);

static void BM_PosixOpenNewIn100Folders(benchmark::State& state) { createNew(state, Way::Open, 100); }
BENCHMARK(BM_PosixOpenNewIn100Folders)->Apply(spreadArgs);

// A file found by a name in another case beside 10^5 others (10^3 in
// smoke mode).
const int kFullFolder = vault_bench::fullOrSmoke(100000, 1000);

static void BM_MapOtherCaseInFullFolder(benchmark::State& state) {
  fullFolder(kFullFolder);
  const std::string name =
      "C:\\FULL" + std::to_string(kFullFolder) + "\\BLOCK_" + std::to_string(kFullFolder / 20) + ".DAT";
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_posix_path(name.c_str(), out));
}
BENCHMARK(BM_MapOtherCaseInFullFolder);

static void BM_StatInFullFolder(benchmark::State& state) {
  std::string path = fullFolder(kFullFolder) + "/" + fileName(kFullFolder / 20);
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatInFullFolder);

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"BM_MapExactCase", "BM_PlainStat"},
                                                            {"BM_MapOtherCase", "BM_PlainStat"},
                                                            {"BM_MapOtherCaseInFullFolder", "BM_StatInFullFolder"}};
  for (auto& pair : createPairs()) pairs.push_back(std::move(pair));
  return vault_bench::runWithRatios(argc, argv, pairs);
}
