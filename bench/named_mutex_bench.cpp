// Named mutex lock and release, without and with a second process taking
// the same lock, beside a bare process-shared robust pthread mutex; and a
// handle opened, locked, released and closed at every lock (as the set lock
// does), by one thread and by four at once, beside the same on a bare POSIX
// shared memory object (open, map, lock, unlock, unmap, close).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/last_error.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"
#include "ratio_reporter.h"
#include "shared_robust_mutex.h"

namespace {

void set_up_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string prefix = "vbench" + std::to_string(::getpid()) + ".";
  ::setenv("VAULT_IPC_PREFIX", prefix.c_str(), 1);
}

struct SharedPthreadMutex {
  pthread_mutex_t mutex;
};

SharedPthreadMutex* make_pthread_mutex() {
  auto* shared = static_cast<SharedPthreadMutex*>(
      ::mmap(nullptr, sizeof(SharedPthreadMutex), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  platform::init_shared_robust_mutex(&shared->mutex);
  return shared;
}

// A second process that takes and releases the lock until it is killed.
template <class Lock, class Unlock>
pid_t start_contender(Lock lock, Unlock unlock) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      lock();
      unlock();
    }
  }
  return pid;
}

// A named mutex of the bench, made or opened; null after reporting the
// refusal, whose figures would time nothing.
HANDLE open_named(benchmark::State& state, const char* name) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (!mutex) {
    const DWORD error = GetLastError();
    state.SkipWithError(("the named mutex could not be made: error " + std::to_string(error) +
                         platform::named_object_reason_text(error))
                            .c_str());
  }
  return mutex;
}

// Takes and releases `mutex`; false after reporting a failed call.
bool lock_and_release(benchmark::State& state, HANDLE mutex) {
  if (WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0 && ReleaseMutex(mutex)) return true;
  state.SkipWithError(("a wait or release failed: error " + std::to_string(GetLastError())).c_str());
  return false;
}

}  // namespace

static void BM_NamedMutexUncontended(benchmark::State& state) {
  set_up_environment();
  HANDLE mutex = open_named(state, "Global\\BenchUncontended");
  if (!mutex) return;
  for (auto _ : state) {
    if (!lock_and_release(state, mutex)) break;
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexUncontended);

static void BM_PthreadMutexUncontended(benchmark::State& state) {
  SharedPthreadMutex* shared = make_pthread_mutex();
  for (auto _ : state) {
    ::pthread_mutex_lock(&shared->mutex);
    ::pthread_mutex_unlock(&shared->mutex);
  }
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_PthreadMutexUncontended);

static void BM_NamedMutexTwoProcesses(benchmark::State& state) {
  set_up_environment();
  HANDLE mutex = open_named(state, "Global\\BenchContended");
  if (!mutex) return;
  pid_t other = start_contender([&] { WaitForSingleObject(mutex, INFINITE); }, [&] { ReleaseMutex(mutex); });
  for (auto _ : state) {
    if (!lock_and_release(state, mutex)) break;
  }
  vault_bench::stopChild(other);
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexTwoProcesses)->UseRealTime();

// Another handle stays open outside the loop, so the object lives on.
static void BM_NamedMutexOpenLockClose(benchmark::State& state) {
  set_up_environment();
  static HANDLE kept = nullptr;
  if (state.thread_index() == 0) kept = open_named(state, "Global\\BenchOpenClose");
  for (auto _ : state) {
    HANDLE mutex = open_named(state, "Global\\BenchOpenClose");
    const bool locked = mutex && lock_and_release(state, mutex);
    if (mutex && !CloseHandle(mutex)) {
      state.SkipWithError("a close failed");
      break;
    }
    if (!locked) break;
  }
  if (state.thread_index() == 0 && kept) CloseHandle(kept);
}
BENCHMARK(BM_NamedMutexOpenLockClose)->Threads(1)->Threads(4)->UseRealTime();

static void BM_PthreadMutexOpenLockClose(benchmark::State& state) {
  static const std::string name = "/vbench" + std::to_string(::getpid()) + ".openclose";
  static SharedPthreadMutex* kept = nullptr;
  if (state.thread_index() == 0) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(SharedPthreadMutex)) != 0) state.SkipWithError("shm_open");
    kept = static_cast<SharedPthreadMutex*>(
        ::mmap(nullptr, sizeof(SharedPthreadMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    platform::init_shared_robust_mutex(&kept->mutex);
    ::close(fd);
  }
  for (auto _ : state) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    auto* shared = static_cast<SharedPthreadMutex*>(
        ::mmap(nullptr, sizeof(SharedPthreadMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::pthread_mutex_lock(&shared->mutex);
    ::pthread_mutex_unlock(&shared->mutex);
    ::munmap(shared, sizeof(SharedPthreadMutex));
    ::close(fd);
  }
  if (state.thread_index() == 0) {
    ::munmap(kept, sizeof(SharedPthreadMutex));
    ::shm_unlink(name.c_str());
  }
}
BENCHMARK(BM_PthreadMutexOpenLockClose)->Threads(1)->Threads(4)->UseRealTime();

static void BM_PthreadMutexTwoProcesses(benchmark::State& state) {
  SharedPthreadMutex* shared = make_pthread_mutex();
  pid_t other =
      start_contender([&] { ::pthread_mutex_lock(&shared->mutex); }, [&] { ::pthread_mutex_unlock(&shared->mutex); });
  for (auto _ : state) {
    ::pthread_mutex_lock(&shared->mutex);
    ::pthread_mutex_unlock(&shared->mutex);
  }
  vault_bench::stopChild(other);
  ::munmap(shared, sizeof(*shared));
}
BENCHMARK(BM_PthreadMutexTwoProcesses)->UseRealTime();

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv,
      {{"BM_NamedMutexUncontended", "BM_PthreadMutexUncontended"},
       {"BM_NamedMutexTwoProcesses/real_time", "BM_PthreadMutexTwoProcesses/real_time"},
       {"BM_NamedMutexOpenLockClose/real_time/threads:1", "BM_PthreadMutexOpenLockClose/real_time/threads:1"},
       {"BM_NamedMutexOpenLockClose/real_time/threads:4", "BM_PthreadMutexOpenLockClose/real_time/threads:4"}});
}
