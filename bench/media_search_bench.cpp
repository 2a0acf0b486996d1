// Listing a directory of 100 000 entries through the disk device's search
// beside readdir with fnmatch of the same pattern, in items per second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "media/media_device.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const int kEntries = vault_bench::fullOrSmoke(100000, 1000);

// The folder C:\Bench\Many with half of its entries matching "*.dat".
std::string fullFolder() {
  const std::string dir = vault_bench::temporaryRoot() + "/drives/c/Bench/Many";
  struct stat st;
  // An existing folder is taken as already filled, so the second benchmark reuses the entries the
  // first one made.
  if (::stat(dir.c_str(), &st) != 0) {
    ::mkdir(dir.c_str(), 0700);
    // Odd numbers get ".dat" and even ones ".idx": 50000 matches out of 100000, or 500 out of 1000
    // in smoke mode.
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = dir + "/Block_" + std::to_string(i) + (i % 2 ? ".dat" : ".idx");
      ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600));
    }
  }
  return dir;
}

}  // namespace

static void BM_DeviceSearch(benchmark::State& state) {
  fullFolder();
  MediaDevice* device = dev_assign("C:\\Bench\\Many\\*.dat", 1);
  char out[513];
  std::int64_t found = 0;
  for (auto _ : state) {
    // The first call passes no handle and the pattern; the following ones pass the handle back
    // without a pattern, until a null handle ends the search.
    for (void* handle = dev_fsearch(device, nullptr, "C:\\Bench\\Many\\*.dat", out); handle;
         handle = dev_fsearch(device, handle, nullptr, out)) {
      ++found;
    }
  }
  dev_dassgn(device);
  // Counts the matches over all iterations, not the entries looked through; the reference counts
  // in the same way.
  state.SetItemsProcessed(found);
}
BENCHMARK(BM_DeviceSearch)->Unit(benchmark::kMillisecond);

static void BM_ReaddirFnmatch(benchmark::State& state) {
  const std::string dir = fullFolder();
  std::int64_t found = 0;
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    while (dirent* entry = ::readdir(d)) {
      // Folds case as Windows file names do. The "." and ".." entries that readdir also returns do
      // not match the pattern.
      if (::fnmatch("*.dat", entry->d_name, FNM_CASEFOLD) == 0) ++found;
    }
    ::closedir(d);
  }
  state.SetItemsProcessed(found);
}
BENCHMARK(BM_ReaddirFnmatch)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_DeviceSearch", "BM_ReaddirFnmatch"}});
}
