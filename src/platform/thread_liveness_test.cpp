#include "platform/thread_liveness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/process.h"
#include "tests/support/forked_child.h"

namespace {

// A thread met while it runs counts as running until a refresh after its
// end, in this process and in another; an unknown thread is not running.
TEST(ThreadLiveness, KnownThreadsEndAtTheNextRefresh) {
  platform::ThreadLiveness liveness;
  std::promise<DWORD> started;
  std::promise<void> finish;
  std::thread worker([&] {
    started.set_value(GetCurrentThreadId());
    finish.get_future().wait();
  });
  const DWORD id = started.get_future().get();
  EXPECT_TRUE(liveness.alive(GetCurrentProcessId(), id));
  EXPECT_TRUE(liveness.alive(GetCurrentProcessId(), GetCurrentThreadId()));
  liveness.refresh();
  EXPECT_TRUE(liveness.alive(GetCurrentProcessId(), id));
  EXPECT_TRUE(liveness.alive(GetCurrentProcessId(), GetCurrentThreadId()));
  EXPECT_FALSE(liveness.alive(GetCurrentProcessId() + 1, id));  // not a thread of that process
  finish.set_value();
  worker.join();
  bool ended = false;
  for (int tries = 0; tries < 2000 && !ended; ++tries) {
    liveness.refresh();
    ended = !liveness.alive(GetCurrentProcessId(), id);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(liveness.alive(GetCurrentProcessId(), id));

  vault_test::ForkedChild child([](vault_test::ForkedChild& self) {
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(child.await_ready());
  const DWORD pid = static_cast<DWORD>(child.pid());
  EXPECT_TRUE(liveness.alive(pid, pid));
  liveness.refresh();
  EXPECT_TRUE(liveness.alive(pid, pid));
  child.kill();
  EXPECT_EQ(-1, child.wait());
  liveness.refresh();
  EXPECT_FALSE(liveness.alive(pid, pid));
  EXPECT_FALSE(liveness.alive(0x7FFFFFF0u, 0x7FFFFFF0u));
}

}  // namespace
