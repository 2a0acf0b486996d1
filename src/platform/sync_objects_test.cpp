#include "platform/sync_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/shared_segment.h"
#include "tests/support/forked_child.h"
#include "tests/support/unmarked_end.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string helper() { return vault_test::helper_dir() + "/platform_ipc_helper"; }

HANDLE start_helper(const std::vector<std::string>& args) {
  std::vector<std::string> argv{helper()};
  argv.insert(argv.end(), args.begin(), args.end());
  HANDLE process = platform::start_process(argv);
  EXPECT_NE(nullptr, process) << GetLastError();
  return process;
}

DWORD finish(HANDLE process) {
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 20000));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  CloseHandle(process);
  return code;
}

bool shm_exists(const std::string& windows_name) {
  std::string entry;
  EXPECT_TRUE(platform::SharedSegment::entry_path(windows_name, entry));
  struct stat st;
  return ::stat(entry.c_str(), &st) == 0;
}

TEST(SyncObjects, MutexAbandonedWhenHolderIsKilled) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "Global\\HolderReady");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Abandoned");
  ASSERT_NE(nullptr, mutex);
  HANDLE holder = start_helper({"hold-mutex", "Global\\Abandoned", "Global\\HolderReady"});
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 20000));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(mutex, 20));

  ASSERT_TRUE(TerminateProcess(holder, 9));
  EXPECT_EQ(9u, finish(holder));
  EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(mutex, 20000));
  ASSERT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // abandoned only once
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  CloseHandle(ready);
}

TEST(SyncObjects, MutexAbandonedByEndedThreadAndInWaitForMultiple) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\ThreadOwned");
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); }).join();
  HANDLE both[] = {event, mutex};
  EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(2, both, FALSE, 20000));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  CloseHandle(event);
}

// The holder's thread still has the mutex on its list of held robust
// mutexes: its next lock wrote into the closed handle's memory, and its end
// could not mark the mutex abandoned for the other handles.
TEST(SyncObjects, MutexStaysHeldWhenItsHandleIsClosed) {
  HANDLE other = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE held = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held, 0));
  ASSERT_TRUE(CloseHandle(held));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other, 0));
  EXPECT_TRUE(ReleaseMutex(other));
  CloseHandle(other);

  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\ClosedWhileHeld");
  std::thread([] {
    HANDLE own = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\ClosedWhileHeld");
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(own, 0));
    CloseHandle(own);
  }).join();
  EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(mutex, 2000));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(SyncObjects, MutexIsRecursiveForItsOwnerOnly) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, "Global\\Recursive");
  ASSERT_NE(nullptr, mutex);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  std::thread([&] {
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(mutex, 10));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
  }).join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
  std::thread([&] {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    ReleaseMutex(mutex);
  }).join();

  HANDLE again = CreateMutexA(nullptr, TRUE, "Global\\Recursive");  // exists: not taken
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  std::thread([&] {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(again, 0));
    ReleaseMutex(again);
  }).join();
  CloseHandle(again);
  CloseHandle(mutex);
}

TEST(SyncObjects, MutexSerialisesProcesses) {
  // Two processes and this one take the lock in turns; a counter in a mapping
  // updated without atomics under the lock must come out exact.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Counter");
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\CounterMap");
  auto* counter = static_cast<volatile std::uint32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, counter);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\Counter");
      for (int i = 0; i < 2000; ++i) {
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) ::_exit(2);
        std::uint32_t v = *counter;
        *counter = v + 1;
        ReleaseMutex(m);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE));
    std::uint32_t v = *counter;
    *counter = v + 1;
    ReleaseMutex(mutex);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(6000u, *counter);
  UnmapViewOfFile(const_cast<std::uint32_t*>(counter));
  CloseHandle(mapping);
  CloseHandle(mutex);
}

// Starts `count` processes waiting for `event` for at most `ms`, and returns
// once each has announced itself on a semaphore just before its wait.
std::vector<HANDLE> start_waiters(const char* event, int count, const char* ms) {
  HANDLE started = CreateSemaphoreA(nullptr, 0, count, "Global\\Started");
  std::vector<HANDLE> waiters;
  for (int i = 0; i < count; ++i) waiters.push_back(start_helper({"wait-event", event, "Global\\Started", ms}));
  for (int i = 0; i < count; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(started, 20000));
  CloseHandle(started);
  return waiters;
}

TEST(SyncObjects, AutoResetEventReleasesExactlyOneWaitingProcess) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\Go");
  std::vector<HANDLE> waiters = start_waiters("Global\\Go", 4, "1500");
  ASSERT_TRUE(SetEvent(event));
  int released = 0, timed_out = 0;
  for (HANDLE w : waiters) {
    DWORD code = finish(w);
    released += code == 0;
    timed_out += code == 1;
  }
  EXPECT_EQ(1, released);
  EXPECT_EQ(3, timed_out);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));  // consumed
  CloseHandle(event);
}

TEST(SyncObjects, ManualResetEventReleasesEveryWaiter) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\All");
  std::vector<HANDLE> waiters = start_waiters("Global\\All", 3, "20000");
  SetEvent(event);
  for (HANDLE w : waiters) EXPECT_EQ(0u, finish(w));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  ResetEvent(event);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
  CloseHandle(event);
}

TEST(SyncObjects, WaitForMultipleGivesLowestSignalledIndex) {
  HANDLE events[3];
  for (int i = 0; i < 3; ++i) {
    std::string name = "Global\\Multi" + std::to_string(i);
    events[i] = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  }
  // Set by another process while we sleep in the wait.
  HANDLE setter = start_helper({"set-events", "Global\\Multi2"});
  EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, events, FALSE, 20000));
  EXPECT_EQ(0u, finish(setter));
  EXPECT_EQ(0u, finish(start_helper({"set-events", "Global\\Multi1"})));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, events, FALSE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, events, TRUE, 10));
  SetEvent(events[0]);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, events, FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, events, TRUE, 0));
  for (HANDLE e : events) CloseHandle(e);
}

TEST(SyncObjects, WaitAllTakesEverythingOrNothing) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 5, nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {semaphore, event};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 10));
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(1, previous);  // the failed wait-all took nothing
  SetEvent(event);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
  ReleaseSemaphore(semaphore, 0, &previous);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(1, previous);

  HANDLE twice[] = {event, event};
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, twice, TRUE, 0));
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, twice, FALSE, 0));
  CloseHandle(semaphore);
  CloseHandle(event);
}

TEST(SyncObjects, SemaphoreCountsAndMaximum) {
  EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, 3, 2, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  HANDLE s = CreateSemaphoreA(nullptr, 2, 3, "Global\\Sem");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s, 10));
  LONG previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(s, 4, &previous));
  EXPECT_EQ(ERROR_TOO_MANY_POSTS, GetLastError());
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(0, previous);
  HANDLE other = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\Sem");
  EXPECT_FALSE(ReleaseSemaphore(other, 1, nullptr));
  CloseHandle(other);
  CloseHandle(s);
}

TEST(SyncObjects, FileMappingWrittenInOneProcessReadInAnother) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, "Global\\Shared:Map");
  ASSERT_NE(nullptr, mapping);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(nullptr, view);
  EXPECT_EQ('\0', view[65535]);  // zero-filled
  EXPECT_EQ(0u, finish(start_helper({"write-mapping", "Global\\Shared:Map", "0", "hello"})));
  EXPECT_EQ(0u, finish(start_helper({"write-mapping", "Global\\Shared:Map", "40000", "far"})));
  EXPECT_STREQ("hello", view);
  EXPECT_STREQ("far", view + 40000);

  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "Global\\Shared:Map");
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_EQ(65536u, platform::file_mapping_size(again));
  // A view outlives its handle, and keeps the object.
  CloseHandle(again);
  CloseHandle(mapping);
  EXPECT_STREQ("hello", view);
  EXPECT_TRUE(shm_exists("Global\\Shared:Map"));
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(shm_exists("Global\\Shared:Map"));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\Shared:Map"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(SyncObjects, ObjectsVanishWithTheirLastHandle) {
  HANDLE a = CreateEventA(nullptr, TRUE, TRUE, "Global\\Lifetime");
  HANDLE b = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Lifetime");
  ASSERT_NE(nullptr, b);
  CloseHandle(a);
  EXPECT_TRUE(shm_exists("Global\\Lifetime"));
  CloseHandle(b);
  EXPECT_FALSE(shm_exists("Global\\Lifetime"));
  EXPECT_EQ(nullptr, OpenEventA(SYNCHRONIZE, FALSE, "Global\\Lifetime"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(CloseHandle(b));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(SyncObjects, ObjectsOfCrashedHoldersDoNotSurvive) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "Global\\Crashed");
  int to_child[2];
  ASSERT_EQ(0, ::pipe(to_child));
  pid_t pid = ::fork();
  if (pid == 0) {
    HANDLE mine = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Crashed");
    char c = mine ? 'y' : 'n';
    (void)!::write(to_child[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(1, ::read(to_child[0], &c, 1));
  ASSERT_EQ('y', c);
  CloseHandle(event);
  EXPECT_TRUE(shm_exists("Global\\Crashed"));  // the child still holds it
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(nullptr, OpenEventA(SYNCHRONIZE, FALSE, "Global\\Crashed"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "Global\\Crashed");
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(fresh, 0));  // not the old, signalled state
  CloseHandle(fresh);
  ::close(to_child[0]);
  ::close(to_child[1]);
}

// A name whose holders were all killed is never opened again; the next
// process removes its entry at its first object call, and leaves alone an
// entry a live process holds.
TEST(SyncObjects, EntriesOfKilledHoldersAreSweptByTheNextProcess) {
  vault_test::ForkedChild killed([](vault_test::ForkedChild& self) {
    if (!CreateEventA(nullptr, TRUE, FALSE, "Global\\LeftBehind")) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(killed.await_ready());
  vault_test::ForkedChild live([](vault_test::ForkedChild& self) {
    HANDLE held = CreateMutexA(nullptr, FALSE, "Global\\StillHeld");
    if (!held) return 1;
    self.ready_and_wait();
    return CloseHandle(held) ? 0 : 2;
  });
  ASSERT_TRUE(live.await_ready());
  killed.kill();
  killed.wait();
  EXPECT_TRUE(shm_exists("Global\\LeftBehind"));

  vault_test::ForkedChild next([](vault_test::ForkedChild&) {
    HANDLE other = CreateSemaphoreA(nullptr, 0, 1, "Global\\Unrelated");
    return other && CloseHandle(other) ? 0 : 1;
  });
  EXPECT_EQ(0, next.wait());
  EXPECT_FALSE(shm_exists("Global\\LeftBehind"));
  EXPECT_TRUE(shm_exists("Global\\StillHeld"));
  HANDLE reopened = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\StillHeld");
  EXPECT_NE(nullptr, reopened);
  CloseHandle(reopened);

  live.go();
  EXPECT_EQ(0, live.wait());
  EXPECT_FALSE(shm_exists("Global\\StillHeld"));
}

// In memory that forked lockers share; plain, since the lock guards it.
struct Tally {
  long inside;
  long counted;
};

// Threads of two processes each open the object, use it as a lock and
// close their handle, again and again, while the others use theirs: a
// closed handle's memory must not go while the process can still touch it
// through that handle's mapping (a mutex's holder table is locked through
// it as the handle closes, while the mutex passes between the processes).
// Each must let one thread in at a time; then a new process takes it at
// once. Views of a mapping opened and closed so must all reach one counter.
TEST(SyncObjects, HandlesOpenedAndClosedByThreadsOfTwoProcesses) {
  constexpr int kProcesses = 2, kThreads = 4;
  const struct {
    const char* name;
    int rounds;
    std::function<HANDLE(const char*)> open;
    std::function<bool(HANDLE)> give_back;
  } kinds[] = {
      {"Global\\ThreadsMutex", 500, [](const char* name) { return CreateMutexA(nullptr, FALSE, name); },
       [](HANDLE h) { return ReleaseMutex(h) != FALSE; }},
      {"Global\\ThreadsEvent", 200, [](const char* name) { return CreateEventA(nullptr, FALSE, TRUE, name); },
       [](HANDLE h) { return SetEvent(h) != FALSE; }},
      {"Global\\ThreadsSemaphore", 200, [](const char* name) { return CreateSemaphoreA(nullptr, 1, 1, name); },
       [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr) != FALSE; }},
  };
  void* memory = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  auto* tally = static_cast<volatile Tally*>(memory);
  for (const auto& kind : kinds) {
    tally->counted = 0;
    std::vector<std::unique_ptr<vault_test::ForkedChild>> lockers;
    for (int p = 0; p < kProcesses; ++p) {
      lockers.emplace_back(new vault_test::ForkedChild([&](vault_test::ForkedChild&) {
        std::atomic<int> failures{0};
        std::vector<std::thread> users;
        for (int t = 0; t < kThreads; ++t) {
          users.emplace_back([&] {
            for (int round = 0; round < kind.rounds; ++round) {
              HANDLE handle = kind.open(kind.name);
              if (!handle || WaitForSingleObject(handle, 20000) != WAIT_OBJECT_0) {
                ++failures;
                if (handle) CloseHandle(handle);
                continue;
              }
              if (++tally->inside != 1) ++failures;
              ++tally->counted;
              --tally->inside;
              if (!kind.give_back(handle) || !CloseHandle(handle)) ++failures;
            }
          });
        }
        for (std::thread& user : users) user.join();
        return failures == 0 ? 0 : 1;
      }));
    }
    // A crashed locker answers -1 (1 under the address sanitizer), one that hangs kHung.
    for (auto& locker : lockers) EXPECT_EQ(0, locker->wait_for(60)) << kind.name;
    EXPECT_EQ(kProcesses * kThreads * kind.rounds, tally->counted) << kind.name;
    vault_test::ForkedChild next([&](vault_test::ForkedChild&) {
      HANDLE handle = kind.open(kind.name);
      if (!handle || WaitForSingleObject(handle, 2000) != WAIT_OBJECT_0) return 1;
      return kind.give_back(handle) && CloseHandle(handle) ? 0 : 2;
    });
    EXPECT_EQ(0, next.wait_for(20)) << kind.name;
  }
  ::munmap(memory, sizeof(Tally));

  // A mapping: one handle stays open, the threads' come and go with their views.
  vault_test::ForkedChild mapped([](vault_test::ForkedChild&) {
    constexpr int kRounds = 200;
    HANDLE kept = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\ThreadsMap");
    auto* counter =
        static_cast<std::atomic<std::uint32_t>*>(kept ? MapViewOfFile(kept, FILE_MAP_READ, 0, 0, 0) : nullptr);
    if (!counter) return 1;
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t) {
      users.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          HANDLE handle = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "Global\\ThreadsMap");
          void* view = handle ? MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
          if (!view) {
            ++failures;
          } else {
            static_cast<std::atomic<std::uint32_t>*>(view)->fetch_add(1);
            if (!UnmapViewOfFile(view)) ++failures;
          }
          if (handle && !CloseHandle(handle)) ++failures;
        }
      });
    }
    for (std::thread& user : users) user.join();
    const bool counted = counter->load() == kThreads * kRounds;
    if (!UnmapViewOfFile(counter) || !CloseHandle(kept)) ++failures;
    return failures == 0 && counted ? 0 : 2;
  });
  EXPECT_EQ(0, mapped.wait_for(60));
}

// The kernel marks a mutex abandoned when its owner ends by walking the
// owner's list of held mutexes; where it could not (the list ran through
// memory unmapped since), the lock word keeps the id of a thread that is
// gone. A named mutex so held is had abandoned by the next wait, single or
// several; the holder table of an object so held neither stops a new
// process's look over the entries at its first object, nor the opening and
// closing of that object. Each step answers within its time-out rather
// than hanging: run in a child, whose exit code names the first that failed.
TEST(SyncObjects, LockWordsOfThreadsThatEndedUnmarkedAreRecovered) {
  vault_test::ForkedChild child([](vault_test::ForkedChild&) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Unmarked");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto take_unmarked = [&] {
      vault_test::run_on_thread_ending_unmarked([&] { WaitForSingleObject(mutex, 0); });
    };
    take_unmarked();
    if (WaitForSingleObject(mutex, 10000) != WAIT_ABANDONED_0 || !ReleaseMutex(mutex)) return 1;
    take_unmarked();
    HANDLE both[] = {event, mutex};
    if (WaitForMultipleObjects(2, both, FALSE, 10000) != WAIT_ABANDONED_0 + 1 || !ReleaseMutex(mutex)) return 2;

    bool existed = false;
    std::shared_ptr<platform::SharedSegment> segment =
        platform::SharedSegment::open("Global\\UnmarkedTable", platform::ObjectKind::Event, true, 64, nullptr, existed);
    if (!segment) return 3;
    vault_test::run_on_thread_ending_unmarked(
        [&] { platform::lock_robust_mutex(segment->meta_lock(), platform::Deadline::max()); });
    vault_test::ForkedChild next([](vault_test::ForkedChild&) {
      HANDLE other = CreateEventA(nullptr, TRUE, FALSE, "Global\\Next");
      return other && CloseHandle(other) ? 0 : 1;
    });
    if (next.wait_for(20) != 0) return 4;
    HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, "Global\\UnmarkedTable");
    if (!opened || !CloseHandle(opened)) return 5;
    segment.reset();
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Global\\UnmarkedTable");  // gone with its last handle
    if (again || GetLastError() != ERROR_FILE_NOT_FOUND) return 6;
    return CloseHandle(mutex) && CloseHandle(event) ? 0 : 7;
  });
  EXPECT_EQ(0, child.wait_for(60));
}

TEST(SyncObjects, NamesKindsAndModes) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\Kind");
  EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, "Global\\Kind"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(nullptr, OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\Kind"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  HANDLE local = OpenEventA(SYNCHRONIZE, FALSE, "Kind");  // one namespace for a service
  EXPECT_NE(nullptr, local);
  CloseHandle(local);

  EXPECT_EQ(nullptr, CreateEventA(nullptr, FALSE, FALSE, "Global\\a\\b"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  const std::string folder = platform::ipc_dir() + "/";
  std::string entry;
  ASSERT_TRUE(platform::SharedSegment::entry_path("Global\\../../etc/x y", entry));
  EXPECT_EQ(folder, entry.substr(0, folder.size()));
  EXPECT_EQ(std::string::npos, entry.find('/', folder.size()));  // stays one name in the folder
  ASSERT_TRUE(platform::SharedSegment::entry_path("Global\\" + std::string(200, 'x') + "%", entry));
  EXPECT_LE(entry.size() - folder.size(), 240u);

  ASSERT_TRUE(platform::SharedSegment::entry_path("Global\\Kind", entry));
  struct stat st;
  ASSERT_EQ(0, ::stat(entry.c_str(), &st));
  // The group may write it only where it is root's (or VAULT_IPC_GROUP's).
  EXPECT_EQ(st.st_gid == 0 ? 0660u : 0600u, st.st_mode & 0777);
  CloseHandle(event);

  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(reinterpret_cast<HANDLE>(0x12345), 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
