// Windows-to-POSIX path mapping beside plain POSIX calls on the same files:
// mapping a name, creating many new files in one folder, and opening a file
// by a name in another case beside many others.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/file_api.h"
#include "platform/path_map.h"
#include "ratio_reporter.h"

namespace {
std::string setUp() {
  static std::string root;
  if (root.empty()) {
    char pattern[] = "/tmp/vault-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VAULT_ROOT", root.c_str(), 1);
    for (const char* dir : {"/drives", "/drives/c", "/drives/c/Vault", "/drives/c/Vault/Data"}) {
      ::mkdir((root + dir).c_str(), 0700);
    }
    std::ofstream(root + "/drives/c/Vault/Data/file.bin") << "x";
  }
  return root;
}

void removeFolder(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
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

// Creating state.range(0) new files in a new folder, each by `create`
// (false on failure); items are files.
template <class Create>
void createInNewFolder(benchmark::State& state, Create create) {
  const int count = static_cast<int>(state.range(0));
  std::string posix = setUp() + "/drives/c/New";
  for (auto _ : state) {
    state.PauseTiming();
    ::mkdir(posix.c_str(), 0700);
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) {
      if (!create(posix, fileName(i))) state.SkipWithError("create failed");
    }
    state.PauseTiming();
    removeFolder(posix);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

static void BM_CreateFileANew(benchmark::State& state) {
  createInNewFolder(state, [](const std::string&, const std::string& name) {
    HANDLE h = CreateFileA(("C:\\New\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE && platform::file_close(h);
  });
}
BENCHMARK(BM_CreateFileANew)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_PosixOpenNew(benchmark::State& state) {
  createInNewFolder(state, [](const std::string& dir, const std::string& name) {
    int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    return fd >= 0 && ::close(fd) == 0;
  });
}
BENCHMARK(BM_PosixOpenNew)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A file found by a name in another case beside 10^5 others.
static void BM_MapOtherCaseInFullFolder(benchmark::State& state) {
  fullFolder(100000);
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_posix_path("C:\\FULL100000\\BLOCK_5000.DAT", out));
}
BENCHMARK(BM_MapOtherCaseInFullFolder);

static void BM_StatInFullFolder(benchmark::State& state) {
  std::string path = fullFolder(100000) + "/" + fileName(5000);
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatInFullFolder);

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_MapExactCase", "BM_PlainStat"},
                                     {"BM_MapOtherCase", "BM_PlainStat"},
                                     {"BM_CreateFileANew/1000/iterations:1", "BM_PosixOpenNew/1000/iterations:1"},
                                     {"BM_CreateFileANew/10000/iterations:1", "BM_PosixOpenNew/10000/iterations:1"},
                                     {"BM_CreateFileANew/100000/iterations:1", "BM_PosixOpenNew/100000/iterations:1"},
                                     {"BM_MapOtherCaseInFullFolder", "BM_StatInFullFolder"}});
}
