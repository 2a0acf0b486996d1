// BackupFolder of a tree of 10,000 files and 64 MiB beside "cp -a" of the
// same tree (goal: at least half its rate). Both end with the copy on disk:
// the backup flushes its file system before it reports success, so the
// reference is followed by "sync -f" of its copy. Real time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/corvell_exports.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

extern char** environ;

namespace {

const int kFiles = vault_bench::fullOrSmoke(10000, 100);
const std::size_t kBytes = vault_bench::fullOrSmoke<std::size_t>(64u << 20, 1u << 20);

const std::string& tree() {
  static const std::string path = [] {
    const std::string root = vault_bench::temporaryRoot() + "/drives/c/Bench/Tree";
    const std::string content(kBytes / kFiles, 'v');
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = root + "/d" + std::to_string(i / 100);
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/f" + std::to_string(i)) << content;
    }
    return root;
  }();
  return path;
}

int run(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void backupFolder(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    if (BackupFolder("C:\\Bench\\Tree") != 0) state.SkipWithError("BackupFolder failed");
    state.PauseTiming();
    CommitInstallation(true);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void copyArchive(benchmark::State& state) {
  const std::string copy = vault_bench::temporaryRoot() + "/drives/c/Bench/Copy";
  tree();
  for (auto _ : state) {
    if (run({"cp", "-a", tree(), copy}) != 0 || run({"sync", "-f", copy}) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    std::filesystem::remove_all(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BackupFolder 10000 files 64 MiB", backupFolder)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("cp -a 10000 files 64 MiB", copyArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
  return vault_bench::runWithRatios(
      argc, argv, {{"BackupFolder 10000 files 64 MiB/real_time", "cp -a 10000 files 64 MiB/real_time"}});
}
