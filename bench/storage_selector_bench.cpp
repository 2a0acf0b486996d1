// Greedy selection over 1, 10 and 50 locations (warm policy cache, fresh
// allocation table) beside what it cannot do with less: two statvfs calls
// per location and one policy lookup. And updateAllocation from 1, 2, 4
// and 8 processes beside a bare robust process-shared mutex around a 64 KiB
// copy. Rates are counted as 64 KiB per operation, so the ratio table
// compares operations per second.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "smoke.h"
#include "storage_locations/storage_allocation.h"
#include "storage_locations/storage_location_selectors.h"
#include "temporary_root.h"
#include "tests/support/storage_policy_database.h"

namespace {

// Times two pairs of benchmarks and prints each as a ratio. The selection pair runs in one
// process: setUp installs the policy database once, locations makes folders and wrappers, and the
// loop then holds only the selection, or only the system calls and the lookup. The allocation pair
// goes through inProcesses, which forks new children in every iteration and waits for them, so
// fork and exit count in both sides' time.
constexpr std::int64_t kBlock = 65536;
// Spreads the cost of a fork over many operations: with 4 processes a full iteration is 4 * 200 =
// 800 operations, in smoke mode 40.
const int kUpdatesPerProcess = vault_bench::fullOrSmoke(200, 10);

// The benchmark library may call a benchmark function several times while it settles the iteration
// count, so the flag keeps the policy from being added again.
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  vault_bench::temporaryRoot();
  // The process id gives two runs at the same time different prefixes; children forked later
  // inherit the variable and so share the parent's.
  const std::string prefix = "vselbench" + std::to_string(::getpid()) + ".";
  ::setenv("VAULT_IPC_PREFIX", prefix.c_str(), 1);
  vault_test::StoragePolicyDatabase::install();
  vault_test::StoragePolicyDatabase::add("Bench").minFreeSpace = 1;
}

// Answers a request for a connection with an exception instead of a share; the locations below are
// all plain C: paths.
class NoShares : public StorageGroupsLocations::AbstractConnectionPolicy {
 public:
  boost::shared_ptr<VaultUtilities::DeviceShare> connect(std::string&, const std::string&, const std::string&,
                                                         bool*) override {
    throw std::runtime_error("no shares here");
  }
};

std::vector<StorageGroupsLocations::StorageLocationWrapper> locations(int count) {
  std::vector<StorageGroupsLocations::StorageLocationWrapper> out;
  for (int i = 0; i < count; ++i) {
    // The folder is made under the host path while the location names it as a drive path: i = 3
    // gives drives/c/Bench/Loc3 and C:\Bench\Loc3\. A folder left by an earlier call is no error.
    std::filesystem::create_directories(vault_bench::temporaryRoot() + "/drives/c/Bench/Loc" + std::to_string(i));
    StorageGroupsLocations::StorageLocation plain;
    plain.path = "C:\\Bench\\Loc" + std::to_string(i) + "\\";
    plain.storagePolicy = "Bench";
    out.push_back(StorageGroupsLocations::StorageLocationWrapper(plain));
  }
  return out;
}

void BM_GreedySelection(benchmark::State& state) {
  setUp();
  NoShares shares;
  StorageGroupsLocations::GreedyStorageLocationSelector selector;
  selector.init(locations(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(selector.selectStorageLocation(1, 1, shares, DataObjects::OnlineStorageGroup,
                                                            DataObjects::StoragePolicyDataObject::NoFileType,
                                                            nullptr));
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_GreedySelection)->ArgsProduct({vault_bench::sizes({1, 10, 50})});

void BM_StatvfsAndOnePolicyLookup(benchmark::State& state) {
  setUp();
  const int count = static_cast<int>(state.range(0));
  const std::string path = vault_bench::temporaryRoot() + "/drives/c/Bench";
  std::map<std::string, DataObjects::StoragePolicyDataObject> policies = {{"Bench", {}}};
  std::mutex lock;
  for (auto _ : state) {
    struct statvfs figures;
    // 50 locations make 100 calls, all on the one Bench folder.
    for (int i = 0; i < 2 * count; ++i) benchmark::DoNotOptimize(::statvfs(path.c_str(), &figures));
    std::lock_guard<std::mutex> guard(lock);
    benchmark::DoNotOptimize(policies.find("Bench"));
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_StatvfsAndOnePolicyLookup)->ArgsProduct({vault_bench::sizes({1, 10, 50})});

// `processes` children doing kUpdatesPerProcess operations each.
template <typename Operation>
void inProcesses(int processes, Operation operation) {
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child ends with _exit, which neither runs exit handlers nor flushes stdio buffers
      // copied from the parent, so no output appears twice.
      for (int n = 0; n < kUpdatesPerProcess; ++n) operation();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
}

void BM_UpdateAllocation(benchmark::State& state) {
  setUp();
  const int processes = static_cast<int>(state.range(0));
  AllocationInShm table;  // keeps the block between the rounds
  table.updateAllocation("C:\\Bench\\", 0, 1ull << 40, 1ull << 41);
  for (auto _ : state) {
    inProcesses(processes, [] {
      // Built on the first call in each child, since the parent never runs this lambda, and kept
      // for the rest of that child's operations.
      static AllocationInShm own;
      own.updateAllocation("C:\\Bench\\", 1, 1ull << 40, 1ull << 41);
    });
  }
  state.SetBytesProcessed(state.iterations() * processes * kUpdatesPerProcess * kBlock);
}
BENCHMARK(BM_UpdateAllocation)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

struct SharedBlock {
  pthread_mutex_t mutex;
  unsigned char block[kBlock];
};

void BM_RobustMutexAndCopy(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  // Shared and anonymous, so the children inherit the same pages through fork; with a private
  // mapping each would lock and change its own copy.
  auto* shared = static_cast<SharedBlock*>(
      ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&shared->mutex, &attributes);
  for (auto _ : state) {
    inProcesses(processes, [shared] {
      static unsigned char local[kBlock];
      // EOWNERDEAD still means the lock is held; unless the mutex is marked consistent before the
      // unlock, later lockers get ENOTRECOVERABLE.
      if (::pthread_mutex_lock(&shared->mutex) == EOWNERDEAD) ::pthread_mutex_consistent(&shared->mutex);
      std::memcpy(local, shared->block, kBlock);
      local[0]++;
      std::memcpy(shared->block, local, kBlock);
      ::pthread_mutex_unlock(&shared->mutex);
    });
  }
  ::munmap(shared, sizeof(SharedBlock));
  state.SetBytesProcessed(state.iterations() * processes * kUpdatesPerProcess * kBlock);
}
BENCHMARK(BM_RobustMutexAndCopy)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* n : {"1", "10", "50"}) {
    pairs.emplace_back(std::string("BM_GreedySelection/") + n, std::string("BM_StatvfsAndOnePolicyLookup/") + n);
  }
  for (const char* n : {"1", "2", "4", "8"}) {
    // UseRealTime adds /real_time to the registered name, and the pair has to spell that name in
    // full.
    pairs.emplace_back(std::string("BM_UpdateAllocation/") + n + "/real_time",
                       std::string("BM_RobustMutexAndCopy/") + n + "/real_time");
  }
  return vault_bench::runWithRatios(argc, argv, pairs);
}
