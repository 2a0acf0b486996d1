// The file-services facade's per-call cost with the storage-location
// counters on beside the same calls with counting off, over the stand-in
// counter library (a shared-memory increment per counter, as the real
// library's counters are). Counting on adds the path copy, the location
// lookup and the library calls: a path call counts once, a read four times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "logging/performance_instance_counter_storage_locations.h"
#include "smoke.h"
#include "storage_io/file_services.h"

namespace {

using Locations = PerformanceInstanceCounterStorageLocations;

const char kFile[] = "C:\\Vault\\Loc2\\task\\00000001.dat";

// A VAULT_ROOT with three storage locations and the counters started.
void startCounting() {
  static const bool started = [] {
    char pattern[] = "/tmp/vault-countbench-XXXXXX";
    static const std::string root = ::mkdtemp(pattern);
    ::setenv("VAULT_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/drives/c/Vault/Loc2/task");
    std::filesystem::create_directories(root + "/registry");
    std::ofstream(root + "/drives/c/Vault/Loc2/task/00000001.dat", std::ios::binary) << std::string(4096, 'x');
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    sys_setconfignum("UseLocalLibraries", 2);
    sys_setconfigstr("UseLocalLibrariesPath", VAULT_STANDIN_DIR);
    Locations::setStorageLocationLister([] {
      return Locations::StorageGroupPaths{{"C:\\Vault\\Loc1", "C:\\Vault\\Loc2"}, {"\\\\filer\\share\\Loc3"}};
    });
    Locations::instance().init();
    if (!Locations::pc_inited_) std::abort();  // the stand-in did not load
    return true;
  }();
  (void)started;
}

void setCounting(benchmark::State& state) {
  startCounting();
  Locations::pc_inited_ = state.range(0) != 0;
  state.SetLabel(state.range(0) ? "counting on" : "counting off");
}

void BM_PathFileExists(benchmark::State& state) {
  setCounting(state);
  FileServices services;
  for (auto _ : state) benchmark::DoNotOptimize(services.__PathFileExists(kFile));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PathFileExists)->Arg(0)->Arg(1);

void BM_Read4KiB(benchmark::State& state) {
  setCounting(state);
  FileServices services;
  FileServicesHandle handle = services.__CreateFile(kFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    DWORD n = 0;
    services.__SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    services.__ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
    benchmark::DoNotOptimize(n);
  }
  services.__CloseHandle(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Read4KiB)->Arg(0)->Arg(1);

void BM_CreateAndClose(benchmark::State& state) {
  setCounting(state);
  FileServices services;
  for (auto _ : state) {
    FileServicesHandle handle = services.__CreateFile(kFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                      FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    services.__CloseHandle(handle);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CreateAndClose)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) { return vault_bench::runPlain(argc, argv); }
