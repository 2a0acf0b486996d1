// The locks between real processes (fork): exclusion under contention, and
// recovery when a holder is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/atomic_lock.h"
#include "foundation/lockable.h"
#include "foundation/read_write_lock.h"
#include "tests/support/child_process.h"

namespace {

using ReadLock = ReadWriteLock::ScopedReadLock;
using WriteLock = ReadWriteLock::ScopedWriteLock;
using NamedLock = OS::NamedLockableImpl<OS::Traits::NamedMutex>;

constexpr DWORD kPatience = 10000;

// What the processes of one test share.
struct Board {
  std::atomic<int> holding;  // children that hold what they were told to hold
  std::atomic<int> readers;
  std::atomic<int> writers;
  std::atomic<bool> overlap;
  int counter;  // guarded only by the lock under test
  volatile std::int32_t word;
};

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    void* memory = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, memory);
    board = new (memory) Board();
  }
  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::munmap(board, sizeof(Board));
  }

  // Runs `body` in a child process; its result is the exit code, an exception 99.
  pid_t spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) vault_test::exitWithResultOf(body, 99);
    children.push_back(pid);
    return pid;
  }

  // A child that takes something, says so and waits to be killed.
  pid_t spawnHolder(const std::function<void()>& take) {
    return spawn([this, take] {
      take();
      board->holding.fetch_add(1);
      for (;;) ::pause();
      return 0;
    });
  }

  // `count` processes that each run `turn` `turns` times; all reaped.
  void contend(int count, int turns, const std::function<bool()>& turn) {
    for (int p = 0; p < count; ++p) {
      spawn([turns, turn] {
        for (int i = 0; i < turns; ++i) {
          if (!turn()) return 2;
        }
        return 0;
      });
    }
    while (!children.empty()) EXPECT_EQ(0, reap(children.front()));
  }

  // Counts one turn, noting any other process inside at the same time.
  void countAlone() {
    if (board->writers.fetch_add(1) != 0) board->overlap = true;
    ++board->counter;
    board->writers.fetch_sub(1);
  }

  void awaitHolding(int count) {
    while (board->holding.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Kills a child; it stays a zombie until reaped, which must not matter.
  void killChild(pid_t pid) { ::kill(pid, SIGKILL); }

  int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    children.erase(std::find(children.begin(), children.end(), pid));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Board* board = nullptr;
  std::vector<pid_t> children;
};

TEST_F(Processes, UnitsOfAKilledReaderComeBackToAWriter) {
  ReadWriteLock lock("KilledReader");
  pid_t reader = spawnHolder([] {
    static ReadWriteLock own("KilledReader");
    static ReadLock held(own, kPatience);
  });
  awaitHolding(1);
  EXPECT_THROW(WriteLock(lock, 50), std::runtime_error);
  killChild(reader);
  { WriteLock writer(lock, kPatience); }
  reap(reader);
}

TEST_F(Processes, AKilledWriterLetsReadersAndWritersIn) {
  ReadWriteLock lock("KilledWriter");
  pid_t writer = spawnHolder([] {
    static ReadWriteLock own("KilledWriter");
    static WriteLock held(own, kPatience);
  });
  awaitHolding(1);
  EXPECT_THROW(ReadLock(lock, 50), std::runtime_error);
  killChild(writer);
  {
    std::vector<std::unique_ptr<ReadLock>> readers;
    readers.emplace_back(new ReadLock(lock, kPatience));
    while (readers.size() < ReadWriteLock::kUnits) readers.emplace_back(new ReadLock(lock, 0));
  }
  { WriteLock again(lock, kPatience); }
  reap(writer);
}

TEST_F(Processes, AWriterKilledWhileCollectingLeavesNothingHeld) {
  ReadWriteLock lock("KilledCollector");
  auto reader = std::make_unique<ReadLock>(lock, kPatience);
  pid_t writer = spawn([this] {
    ReadWriteLock own("KilledCollector");
    board->holding.fetch_add(1);
    WriteLock never(own, INFINITE);  // waits for our reader, holding the collecting mutex
    return 1;
  });
  awaitHolding(1);
  // Once it collects, nobody else gets in.
  for (;;) {
    try {
      ReadLock probe(lock, 0);
    } catch (const std::runtime_error&) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  killChild(writer);
  reader.reset();
  { WriteLock mine(lock, kPatience); }
  std::vector<std::unique_ptr<ReadLock>> readers;
  while (readers.size() < ReadWriteLock::kUnits) readers.emplace_back(new ReadLock(lock, 0));
  reap(writer);
}

TEST_F(Processes, ReadersAndWritersOfSeveralProcessesExcludeEachOtherPastAKilledHolder) {
  pid_t victim = spawnHolder([] {
    static ReadWriteLock own("Several");
    static WriteLock held(own, kPatience);
  });
  awaitHolding(1);
  std::vector<pid_t> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(spawn([this, w] {
      ReadWriteLock own("Several");
      for (int i = 0; i < 150; ++i) {
        if ((i + w) % 4 == 0) {
          WriteLock writer(own, kPatience);
          if (board->readers.load() != 0) board->overlap = true;
          countAlone();
        } else {
          ReadLock reader(own, kPatience);
          board->readers.fetch_add(1);
          if (board->writers.load() != 0) board->overlap = true;
          board->readers.fetch_sub(1);
        }
      }
      return 0;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, board->counter);  // all wait behind the victim
  killChild(victim);
  for (pid_t worker : workers) EXPECT_EQ(0, reap(worker));
  reap(victim);
  EXPECT_FALSE(board->overlap);
  EXPECT_EQ(150, board->counter);  // every process wrote a quarter of its turns
}

TEST_F(Processes, NamedLockUnderContentionAndPastAKilledHolder) {
  contend(4, 500, [this] {
    static NamedLock lock("Global\\Contended");
    OS::AutoLock guard(&lock, kPatience);
    if (guard.isLocked()) countAlone();
    return guard.isLocked();
  });
  EXPECT_FALSE(board->overlap);
  EXPECT_EQ(2000, board->counter);

  NamedLock lock("Global\\Contended");
  pid_t holder = spawnHolder([] {
    static NamedLock own("Global\\Contended");
    own.lock();
  });
  awaitHolding(1);
  EXPECT_FALSE(lock.lock(50));
  killChild(holder);
  EXPECT_TRUE(lock.lock(kPatience));
  EXPECT_TRUE(lock.unlock());
  reap(holder);
}

TEST_F(Processes, AtomicLockWordInSharedMemoryUnderContention) {
  contend(3, 300, [this] {
    AtomicLock lock(board->word);
    countAlone();
    return true;
  });
  EXPECT_FALSE(board->overlap);
  EXPECT_EQ(900, board->counter);
  EXPECT_EQ(0, board->word);
}

}  // namespace
