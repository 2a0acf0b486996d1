/*
 * Drives real threads through a counting action and checks when runs happen, when they stop and
 * what is logged. The action counts each run under a mutex and wakes the waiting test, then calls
 * the hook the test supplied. The tests share one shape: build the action, start the driver in an
 * inner block, wait for the runs, and let the end of the block stop the thread. What the hook
 * wrote is read only after that block.
 */
#include "foundation/destructable_thread_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "platform/process.h"
#include "platform/process_facts.h"
#include "platform/sync_objects.h"

namespace {

// An action that counts its runs and does what the test gives it on each.
class CountingAction : public IRepeatableAction {
 public:
  CountingAction(int interval, HANDLE starter) : interval_(interval), starter_(starter) {}

  void run() override {
    int run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run = ++runs_;
    }
    changed_.notify_all();
    // The hook runs outside the lock, so it may take its time or throw without holding up
    // awaitRuns. The count is already raised here: awaitRuns(1) can return while the first hook
    // call is still going.
    if (onRun) onRun(run);
  }
  int getIntervalSeconds() override { return interval_; }
  std::string getName() override { return "counting-action"; }
  HANDLE getStarterEvent() override { return starter_; }

  // Waits (up to 30 seconds) until the action has run `count` times.
  bool awaitRuns(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping too, so runs that came before the call are not
    // missed; a timeout returns false.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_ >= count; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

  // Set it before the driver is built, since the thread reads it without the lock.
  std::function<void(int)> onRun;

 private:
  int interval_;
  HANDLE starter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
};

// Gives 0 when the facts cannot be read, a count no running process can have.
std::uint32_t ownThreads() {
  platform::ProcessFacts facts;
  return platform::read_process_facts(GetCurrentProcessId(), facts) ? facts.threadCount : 0;
}

// Waits (up to 30 seconds) until the process runs `count` threads.
bool awaitThreads(std::uint32_t count) {
  for (int i = 0; i < 3000 && ownThreads() != count; ++i) Sleep(10);
  return ownThreads() == count;
}

TEST(DestructableThreadDriver, WithoutIntervalOrStarterItRunsOnceAndStopsPromptly) {
  CountingAction action(-1, nullptr);
  {
    DestructableThreadDriver driver(action);
    ASSERT_TRUE(action.awaitRuns(1));
  }
  EXPECT_EQ(action.runs(), 1);
}

TEST(DestructableThreadDriver, ItRepeatsOnItsIntervalUntilStopped) {
  CountingAction action(0, nullptr);
  int runsAtStop;
  {
    DestructableThreadDriver driver(action);
    ASSERT_TRUE(action.awaitRuns(3));
    runsAtStop = action.runs();
  }
  const int runsAfterStop = action.runs();
  // More runs may fit between the reading inside the block and the stop, so only a lower bound
  // holds.
  EXPECT_GE(runsAfterStop, runsAtStop);
  Sleep(20);
  EXPECT_EQ(action.runs(), runsAfterStop);  // joined: nothing runs any more
}

TEST(DestructableThreadDriver, TheStarterEventStartsAnExtraRunOnANamedThread) {
  HANDLE starter = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CountingAction action(-1, starter);
  std::string name;
  action.onRun = [&name](int) {
    // The thread reads its own name from the kernel. The name is 15 characters, just the length
    // Linux keeps, so it comes back whole.
    std::ifstream comm("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/comm");
    std::getline(comm, name);
  };
  ::testing::internal::CaptureStdout();
  {
    DestructableThreadDriver driver(action);
    ASSERT_TRUE(action.awaitRuns(1));
    SetEvent(starter);
    ASSERT_TRUE(action.awaitRuns(2));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("QOLT-I-0001 Thread driver starter event was signaled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nThread driver starter event was signaled\n"), std::string::npos) << out;
  EXPECT_EQ(name, "counting-action");
  CloseHandle(starter);
}

TEST(DestructableThreadDriver, ALogicErrorIsLoggedAndTheRunsGoOn) {
  CountingAction action(0, nullptr);
  action.onRun = [](int) { throw std::logic_error("bad state"); };
  ::testing::internal::CaptureStdout();
  {
    DestructableThreadDriver driver(action);
    ASSERT_TRUE(action.awaitRuns(3));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("QOLT-E-0003 Thread function ended with error: bad state"), std::string::npos) << out;
}

TEST(DestructableThreadDriver, ARuntimeErrorEndsTheThreadAfterOneLine) {
  HANDLE starter = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CountingAction action(0, starter);
  action.onRun = [](int) { throw std::runtime_error("give up"); };
  // Counted before the driver exists, so a return to this number means its thread has gone.
  const std::uint32_t threads = ownThreads();
  ::testing::internal::CaptureStdout();
  {
    DestructableThreadDriver driver(action);
    ASSERT_TRUE(action.awaitRuns(1));
    ASSERT_TRUE(awaitThreads(threads));  // ended on its own, before the destructor
    SetEvent(starter);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(action.runs(), 1);
  EXPECT_NE(out.find("QOLT-I-0001 Thread function exiting: give up"), std::string::npos) << out;
  CloseHandle(starter);
}

TEST(DestructableThreadDriver, StoppingWaitsForTheRunInProgress) {
  CountingAction action(-1, nullptr);
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool finished = false;
  action.onRun = [&](int) {
    SetEvent(entered);
    Sleep(50);
    finished = true;
  };
  {
    DestructableThreadDriver driver(action);
    // Waiting here until the hook has begun makes sure the destructor meets a run in progress, not
    // one still to start.
    ASSERT_EQ(WaitForSingleObject(entered, 30000), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(finished);
  CloseHandle(entered);
}

}  // namespace
