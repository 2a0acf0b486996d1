/*
 * Tests the singleton's creation under a race, its replacement after destroy() and a constructor
 * that throws. Counters record constructions and destructions, and checks compare them with values
 * taken beforehand. Each test ends with the instance destroyed, so the next one starts without it.
 */
#include "foundation/static_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};
// Number of coming constructor calls that throw.
std::atomic<int> g_failuresLeft{0};

class Counted : public StaticSingleton::CStaticSingleton<Counted> {
 public:
  Counted() {
    if (g_failuresLeft > 0) {
      --g_failuresLeft;
      throw std::runtime_error("constructor failed");
    }
    serial = ++g_constructed;
  }
  virtual ~Counted() { ++g_destroyed; }
  int serial = 0;
};

TEST(StaticSingleton, ThreadsRacingOnFirstUseShareOneInstance) {
  int before = g_constructed;
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(16);
  // Each thread writes only its own element, and the joins make them all readable here.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &Counted::instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(before + 1, g_constructed);
  for (Counted* p : seen) EXPECT_EQ(seen[0], p);
  Counted::destroy();
}

TEST(StaticSingleton, DestroyThenInstanceMakesAFreshObject) {
  int first = Counted::instance().serial;
  int destroyedBefore = g_destroyed;
  Counted::destroy();
  EXPECT_EQ(destroyedBefore + 1, g_destroyed);
  // Serials are compared because the allocator may reuse the old address.
  EXPECT_NE(first, Counted::instance().serial);
  Counted::destroy();
  try {
    Counted::destroy();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Singleton instance was not created", e.what());
  }
}

TEST(StaticSingleton, ThrowingConstructorLeavesItAbsent) {
  int before = g_constructed;
  g_failuresLeft = 1;
  EXPECT_THROW(Counted::instance(), std::runtime_error);
  EXPECT_THROW(Counted::destroy(), std::runtime_error);  // still absent
  int serial = Counted::instance().serial;
  // The failed constructor threw before counting, so the retry is number before + 1.
  EXPECT_EQ(before + 1, serial);
  Counted::destroy();
}

}  // namespace
