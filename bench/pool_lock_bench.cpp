// The pool lock manager: an uncontended tryLock + unlock with 1, 100 and
// 1000 records in the task's table (the other records held by live threads
// of this process), beside the raw work of one table step (a process-shared
// robust mutex taken, a 64 KiB view read and rewritten, released); and a
// safeset write lock going back and forth between two processes, beside the
// same through a bare robust mutex and an event.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync_objects.h"
#include "pool/lock_manager.h"
#include "ratio_reporter.h"
#include "shared_robust_mutex.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

using namespace Pool::Locking;

constexpr std::size_t kView = 65536;

void setUpEnvironment() {
  static bool done = false;
  if (done) return;
  done = true;
  vault_bench::temporaryRoot();
  const std::string prefix = "vplbench" + std::to_string(::getpid()) + ".";
  ::setenv("VAULT_IPC_PREFIX", prefix.c_str(), 1);
}

DataObjects::TaskDataObject benchTask() {
  DataObjects::TaskDataObject task;
  task.name = "Bench";
  task.guid = "{BE4C0000-0000-4000-8000-000000000001}";
  return task;
}

// Threads that each hold one safeset read lock until the object ends.
class Holders {
 public:
  explicit Holders(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        LockManager manager;
        manager.init(benchTask(), "");
        manager.lock(SafesetLock(static_cast<std::uint32_t>(100 + i), READ_LOCK));
        std::unique_lock<std::mutex> lock(mutex_);
        ++ready_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_ == count; });
  }
  ~Holders() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ready_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

struct SharedStep {
  pthread_mutex_t mutex;
  char view[kView];
};

SharedStep* makeShared() {
  auto* shared = static_cast<SharedStep*>(
      ::mmap(nullptr, sizeof(SharedStep), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  platform::init_shared_robust_mutex(&shared->mutex);
  return shared;
}

}  // namespace

static void BM_PoolTryLockUnlock(benchmark::State& state) {
  setUpEnvironment();
  Holders holders(static_cast<int>(state.range(0)) - 1);
  LockManager manager;
  manager.init(benchTask(), "");
  const SafesetLock lock(1, WRITE_LOCK);
  // Once, untimed: the first look at each holder is a one-time cost.
  manager.tryLock(lock);
  manager.unlock(lock);
  for (auto _ : state) {
    if (!manager.tryLock(lock)) state.SkipWithError("not granted");
    manager.unlock(lock);
  }
}
BENCHMARK(BM_PoolTryLockUnlock)->ArgsProduct({vault_bench::sizes({1, 100, 1000})});

static void BM_RawTableStep(benchmark::State& state) {
  SharedStep* shared = makeShared();
  std::vector<char> copy(kView);
  for (auto _ : state) {
    ::pthread_mutex_lock(&shared->mutex);
    std::memcpy(copy.data(), shared->view, kView);
    benchmark::DoNotOptimize(copy.data());
    std::memcpy(shared->view, copy.data(), kView);
    benchmark::ClobberMemory();
    ::pthread_mutex_unlock(&shared->mutex);
  }
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_RawTableStep);

static void BM_PoolWriteLockTwoProcesses(benchmark::State& state) {
  setUpEnvironment();
  const SafesetLock lock(1, WRITE_LOCK);
  const pid_t other = ::fork();
  if (other == 0) {
    LockManager manager;
    manager.init(benchTask(), "");
    for (;;) {
      manager.lock(lock);
      manager.unlock(lock);
    }
  }
  LockManager manager;
  manager.init(benchTask(), "");
  for (auto _ : state) {
    manager.lock(lock);
    manager.unlock(lock);
  }
  vault_bench::stopChild(other);
}
BENCHMARK(BM_PoolWriteLockTwoProcesses)->UseRealTime();

// The same hand-off with nothing but the table's two objects: a robust
// process-shared mutex guards who holds the lock, and a side that finds the
// other holding it waits on the event that a release signals, as a lock
// manager waits on its table's change event.
static void BM_MutexAndEventTwoProcesses(benchmark::State& state) {
  setUpEnvironment();
  SharedStep* shared = makeShared();
  auto* holder = reinterpret_cast<std::atomic<pid_t>*>(shared->view);
  holder->store(0);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\PoolLockBenchEvent");
  auto take = [&] {
    const pid_t self = ::getpid();
    for (;;) {
      if (::pthread_mutex_lock(&shared->mutex) == EOWNERDEAD) ::pthread_mutex_consistent(&shared->mutex);
      const bool free = holder->load() == 0;
      if (free) holder->store(self);
      ::pthread_mutex_unlock(&shared->mutex);
      if (free) return;
      WaitForSingleObject(event, INFINITE);
    }
  };
  auto give = [&] {
    if (::pthread_mutex_lock(&shared->mutex) == EOWNERDEAD) ::pthread_mutex_consistent(&shared->mutex);
    holder->store(0);
    SetEvent(event);
    ::pthread_mutex_unlock(&shared->mutex);
  };
  const pid_t other = ::fork();
  if (other == 0) {
    for (;;) {
      take();
      give();
    }
  }
  for (auto _ : state) {
    take();
    give();
  }
  vault_bench::stopChild(other);
  CloseHandle(event);
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_MutexAndEventTwoProcesses)->UseRealTime();

int main(int argc, char** argv) {
  // A thousand holders, each with its table objects, need more descriptors
  // than the usual soft limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return vault_bench::runWithRatios(
      argc, argv, {},
      {{"BM_PoolTryLockUnlock/1", "BM_RawTableStep"},
       {"BM_PoolTryLockUnlock/1000", "BM_PoolTryLockUnlock/1"},
       {"BM_PoolWriteLockTwoProcesses/real_time", "BM_MutexAndEventTwoProcesses/real_time"}});
}
