/*
 * Exercises the bounded buffer with real threads: nothing is lost or repeated, each side blocks
 * when it must, cancel releases waiters, and the end of data is signalled after the last item.
 * Each test also reads the process's item counter, which must agree with what the buffers hold.
 * The fixture loads the counter library before a test builds its buffers and destroys the counters
 * after those local buffers are gone, so their destructors can still count down.
 */
#include "logging/bounded_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/standins/tibbolt_counters_file.h"
#include "tests/support/counter_library.h"

namespace {

using Container::BoundedBuffer;

class BoundedBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::loadLibrariesFrom(vault_test::standin_dir()); }
  void TearDown() override { vault_test::destroyCounters(); }
  // The process's count of items held by its buffers.
  std::int64_t held() const {
    // The instance name ends in the process id, so buffers of another process do not disturb the
    // expected numbers.
    return view.value(Tibbolt::BoundedBufferGroup, "BoundedBuffer_" + std::to_string(::getpid()),
                      Tibbolt::BoundedBufferItems);
  }
  // Gives a thread that should be blocked the time to get there.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  tibbolt_standin::CountersView view;
};

TEST_F(BoundedBufferTest, ManyProducersAndConsumersLoseAndRepeatNothing) {
  const int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  // Room for 8 against 20,000 items makes both sides run into their waits again and again.
  BoundedBuffer<int> buffer(8);
  std::atomic<std::int64_t> lowestSeen{0}, highestSeen{0};
  std::vector<std::vector<int>> taken(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      int item;
      while (buffer.take(item)) {
        taken[c].push_back(item);
        const std::int64_t now = held();
        if (now < lowestSeen) lowestSeen = now;
        if (now > highestSeen) highestSeen = now;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Values are unique across producers and carry their origin: producer 2 at i = 2345 puts
      // 12345, and 12345 / 5000 gives 2 again.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(buffer.put(p * kPerProducer + i));
    });
  }
  for (std::thread& t : producers) t.join();
  // Must come after the producers are joined, since put refuses items from then on, and before the
  // consumers are joined, since they would otherwise wait on the empty buffer forever.
  buffer.noMoreData();
  for (std::thread& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& part : taken) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // Sorted, the items must be exactly 0 to 19999; a lost or repeated one shifts the values after
  // it.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  // Each producer's items come out in the order it put them, per consumer.
  for (const auto& part : taken) {
    // Starts at -1 so that item 0, the first of producer 0, passes the strict comparison.
    std::vector<int> last(kProducers, -1);
    for (int item : part) {
      ASSERT_GT(item, last[item / kPerProducer]);
      last[item / kPerProducer] = item;
    }
  }
  EXPECT_TRUE(WaitForSingleObject(buffer.getEndOfDataReachedEventHandle(), 0) == WAIT_OBJECT_0);
  EXPECT_TRUE(WaitForSingleObject(buffer.getEmptyEventHandle(), 0) == WAIT_OBJECT_0);
  EXPECT_EQ(held(), 0);
  EXPECT_GE(lowestSeen, 0);
  EXPECT_LE(highestSeen, 8);
}

TEST_F(BoundedBufferTest, AProducerWaitsWhileFullAndAConsumerWhileEmpty) {
  BoundedBuffer<std::string> buffer(2);
  EXPECT_TRUE(buffer.put("a"));
  EXPECT_TRUE(buffer.put("b"));
  EXPECT_EQ(held(), 2);
  EXPECT_FALSE(WaitForSingleObject(buffer.getEmptyEventHandle(), 0) == WAIT_OBJECT_0);

  std::atomic<bool> putDone{false};
  std::thread producer([&] {
    EXPECT_TRUE(buffer.put("c"));
    putDone = true;
  });
  // A producer that is slow to start also leaves putDone false, so a busy machine cannot fail the
  // check below.
  settle();
  EXPECT_FALSE(putDone);  // full
  std::string item;
  // Taking "a" frees the slot the producer waits for; after the join the buffer holds "b" and "c".
  ASSERT_TRUE(buffer.take(item));
  EXPECT_EQ(item, "a");
  producer.join();
  EXPECT_EQ(buffer.size(), 2u);

  ASSERT_TRUE(buffer.take(item));
  ASSERT_TRUE(buffer.take(item));
  EXPECT_EQ(item, "c");
  EXPECT_EQ(held(), 0);
  std::atomic<bool> takeDone{false};
  std::string late;
  std::thread consumer([&] {
    EXPECT_TRUE(buffer.take(late));
    takeDone = true;
  });
  settle();
  EXPECT_FALSE(takeDone);  // empty
  EXPECT_TRUE(buffer.put("d"));
  consumer.join();
  EXPECT_EQ(late, "d");
}

TEST_F(BoundedBufferTest, CancelReleasesBothSidesForGood) {
  // Two buffers, because one cannot be full for a blocked producer and empty for a blocked
  // consumer at once.
  BoundedBuffer<int> full(1), empty(1);
  ASSERT_TRUE(full.put(1));
  std::thread producer([&] { EXPECT_FALSE(full.put(2)); });
  std::thread consumer([&] {
    int item;
    EXPECT_FALSE(empty.take(item));
  });
  settle();
  full.cancel();
  empty.cancel();
  producer.join();
  consumer.join();
  int item;
  // Cancel wins over the contents: take fails although an item is held, and put fails although
  // there is room.
  EXPECT_FALSE(full.take(item));
  EXPECT_FALSE(empty.put(3));
  EXPECT_EQ(held(), 1);  // still held by `full`
}

TEST_F(BoundedBufferTest, TheEndOfDataComesAfterTheLastItem) {
  BoundedBuffer<int> keeper(1);  // keeps the process's counter instance open
  {
    BoundedBuffer<int> buffer(4);
    ASSERT_TRUE(buffer.put(7));
    buffer.noMoreData();
    EXPECT_FALSE(buffer.put(8));  // nothing more after the producers said so
    int item = 0;
    ASSERT_TRUE(buffer.take(item));
    EXPECT_EQ(item, 7);
    // Taking the last item does not signal the end; the next take, which finds the buffer empty,
    // does.
    EXPECT_FALSE(WaitForSingleObject(buffer.getEndOfDataReachedEventHandle(), 0) == WAIT_OBJECT_0);
    EXPECT_FALSE(buffer.take(item));
    EXPECT_TRUE(WaitForSingleObject(buffer.getEndOfDataReachedEventHandle(), 0) == WAIT_OBJECT_0);

    BoundedBuffer<int> other(4);
    ASSERT_TRUE(other.put(1));
    ASSERT_TRUE(other.put(2));
    EXPECT_EQ(held(), 2);  // the process's buffers count together
  }
  EXPECT_EQ(held(), 0);  // items still held leave the count with their buffer
}

}  // namespace
