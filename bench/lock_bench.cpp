// The system's locks beside bare references in one run: the in-process lock
// against std::mutex, the named lock and the reader/writer lock against a
// process-shared robust pthread mutex or a process-shared pthread rwlock,
// alone and with a second process taking the same lock.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "foundation/atomic_lock.h"
#include "foundation/lockable.h"
#include "foundation/read_write_lock.h"
#include "ratio_reporter.h"

namespace {

using CriticalSectionLock = OS::LockableImpl<OS::Traits::CriticalSection>;
using NamedLock = OS::NamedLockableImpl<OS::Traits::NamedMutex>;

// The static initializer runs once per process, so benchmarks that the library calls repeatedly
// keep one prefix: process 4321 sets "vlockbench4321.", and two runs at the same time get
// different ones. Benchmarks that build a lock from a name call this before the lock's
// constructor, so the variable is already in place.
void setUpEnvironment() {
  static const bool done = [] {
    std::string prefix = "vlockbench" + std::to_string(::getpid()) + ".";
    return ::setenv("VAULT_IPC_PREFIX", prefix.c_str(), 1) == 0;
  }();
  (void)done;
}

// Lives in memory that stays common to parent and child after a fork. Each benchmark uses just one
// of the members, but makeShared prepares them all.
struct SharedWords {
  pthread_mutex_t mutex;
  pthread_rwlock_t rwlock;
  volatile std::int32_t word;
};

// Each call maps a fresh block, which the caller unmaps with munmap. MAP_SHARED makes a child
// forked later work on the same pages; with a private mapping each process would lock its own copy
// and never contend.
SharedWords* makeShared() {
  auto* shared = static_cast<SharedWords*>(
      ::mmap(nullptr, sizeof(SharedWords), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // Robust means that if the owner dies holding the mutex, the next locker gets EOWNERDEAD instead
  // of waiting forever.
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&shared->mutex, &attr);
  // POSIX has no robust attribute for rwlocks, so only process sharing is set here.
  pthread_rwlockattr_t rwattr;
  ::pthread_rwlockattr_init(&rwattr);
  ::pthread_rwlockattr_setpshared(&rwattr, PTHREAD_PROCESS_SHARED);
  ::pthread_rwlock_init(&shared->rwlock, &rwattr);
  shared->word = 0;
  return shared;
}

// A second process that takes and releases the lock until it is killed.
template <class Body>
pid_t startContender(Body body) {
  // The child never returns from this function: it loops until stop kills it, so it runs neither
  // the rest of the benchmark nor the parent's exit handlers. Because fork copies the stack, a
  // body that captures the caller's locals by reference still works in the child.
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) body();
  }
  return pid;
}

// SIGKILL can land while the contender holds the lock, so the lock may be left taken. The waitpid
// reaps the child, so repeated runs leave no zombies.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

static void BM_StdMutex(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutex);

static void BM_CriticalSectionLock(benchmark::State& state) {
  CriticalSectionLock lock;
  for (auto _ : state) {
    OS::AutoLock guard(&lock);
  }
}
BENCHMARK(BM_CriticalSectionLock);

// Same uncontended loop as the untimed case, but through the guard's two-argument constructor;
// both are compared with BM_StdMutex.
static void BM_CriticalSectionLockTimed(benchmark::State& state) {
  CriticalSectionLock lock;
  for (auto _ : state) {
    OS::AutoLock guard(&lock, 1000);
  }
}
BENCHMARK(BM_CriticalSectionLockTimed);

static void BM_PthreadSharedMutex(benchmark::State& state) {
  SharedWords* shared = makeShared();
  for (auto _ : state) {
    ::pthread_mutex_lock(&shared->mutex);
    ::pthread_mutex_unlock(&shared->mutex);
  }
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_PthreadSharedMutex);

static void BM_NamedLock(benchmark::State& state) {
  setUpEnvironment();
  NamedLock lock("Global\\LockBenchAlone");
  for (auto _ : state) {
    OS::AutoLock guard(&lock);
  }
}
BENCHMARK(BM_NamedLock);

// The lock is built directly on a word in the shared mapping and has no name, so setUpEnvironment
// isn't needed.
static void BM_AtomicLock(benchmark::State& state) {
  SharedWords* shared = makeShared();
  for (auto _ : state) {
    AtomicLock lock(shared->word);
  }
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_AtomicLock);

static void BM_PthreadSharedRwlockRead(benchmark::State& state) {
  SharedWords* shared = makeShared();
  for (auto _ : state) {
    ::pthread_rwlock_rdlock(&shared->rwlock);
    ::pthread_rwlock_unlock(&shared->rwlock);
  }
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_PthreadSharedRwlockRead);

static void BM_PthreadSharedRwlockWrite(benchmark::State& state) {
  SharedWords* shared = makeShared();
  for (auto _ : state) {
    ::pthread_rwlock_wrlock(&shared->rwlock);
    ::pthread_rwlock_unlock(&shared->rwlock);
  }
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_PthreadSharedRwlockWrite);

static void BM_ReadWriteLockRead(benchmark::State& state) {
  setUpEnvironment();
  ReadWriteLock lock("LockBenchRead");
  for (auto _ : state) {
    ReadWriteLock::ScopedReadLock reader(lock, 1000);
  }
}
BENCHMARK(BM_ReadWriteLockRead);

static void BM_ReadWriteLockWrite(benchmark::State& state) {
  setUpEnvironment();
  ReadWriteLock lock("LockBenchWrite");
  for (auto _ : state) {
    ReadWriteLock::ScopedWriteLock writer(lock, 1000);
  }
}
BENCHMARK(BM_ReadWriteLockWrite);

static void BM_PthreadSharedMutexTwoProcesses(benchmark::State& state) {
  SharedWords* shared = makeShared();
  // Forked after the mapping exists, so both processes reach the same mutex.
  pid_t other = startContender([&] {
    ::pthread_mutex_lock(&shared->mutex);
    ::pthread_mutex_unlock(&shared->mutex);
  });
  for (auto _ : state) {
    ::pthread_mutex_lock(&shared->mutex);
    ::pthread_mutex_unlock(&shared->mutex);
  }
  stop(other);
  ::munmap(shared, sizeof(*shared));
}
// Time spent asleep waiting for the other process doesn't count as CPU time, so wall time is
// needed to show the cost of contention.
BENCHMARK(BM_PthreadSharedMutexTwoProcesses)->UseRealTime();

static void BM_NamedLockTwoProcesses(benchmark::State& state) {
  setUpEnvironment();
  NamedLock lock("Global\\LockBenchContended");
  // The child inherits the lock object built before the fork; the guard releases at the end of
  // each call.
  pid_t other = startContender([&] { OS::AutoLock guard(&lock); });
  for (auto _ : state) {
    OS::AutoLock guard(&lock);
  }
  stop(other);
}
BENCHMARK(BM_NamedLockTwoProcesses)->UseRealTime();

// Both processes take only the read side, so this measures readers beside readers, not a reader
// against a writer.
static void BM_ReadWriteLockReadTwoProcesses(benchmark::State& state) {
  setUpEnvironment();
  ReadWriteLock lock("LockBenchReadContended");
  pid_t other = startContender([&] { ReadWriteLock::ScopedReadLock reader(lock, INFINITE); });
  for (auto _ : state) {
    ReadWriteLock::ScopedReadLock reader(lock, INFINITE);
  }
  stop(other);
}
BENCHMARK(BM_ReadWriteLockReadTwoProcesses)->UseRealTime();

int main(int argc, char** argv) {
  // Names must match the registered ones, including the "/real_time" suffix that UseRealTime adds.
  // BM_ReadWriteLockReadTwoProcesses is in no pair.
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_CriticalSectionLock", "BM_StdMutex"},
                                     {"BM_CriticalSectionLockTimed", "BM_StdMutex"},
                                     {"BM_NamedLock", "BM_PthreadSharedMutex"},
                                     {"BM_AtomicLock", "BM_PthreadSharedMutex"},
                                     {"BM_ReadWriteLockRead", "BM_PthreadSharedRwlockRead"},
                                     {"BM_ReadWriteLockWrite", "BM_PthreadSharedRwlockWrite"},
                                     {"BM_NamedLockTwoProcesses/real_time", "BM_PthreadSharedMutexTwoProcesses/real_time"}});
}
