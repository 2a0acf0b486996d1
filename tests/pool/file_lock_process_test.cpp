// FileLock between processes: readers sharing, a writer waiting for every
// reader, time-outs holding nothing, and killed readers and writers.
#include <gtest/gtest.h>

#include <memory>

#include "platform/win_types.h"
#include "pool/file_lock.h"
#include "tests/support/forked_child.h"

namespace {

using Pool::Locking::FileLock;
using vault_test::ForkedChild;

constexpr char kName[] = "PoolFileLockShared";
// Long enough never to run out on a loaded machine; only reached on a fault.
constexpr DWORD kPatience = 20000;

// In a child: takes the lock for reading (or writing) and holds it until the
// parent says go; 1 when it could not.
int lockAndHold(ForkedChild& self, bool write) {
  FileLock lock;
  lock.open(kName);
  if (!(write ? lock.lockForWrite(0) : lock.lockForRead(0))) return 1;
  self.ready_and_wait();
  lock.unlock();
  return 0;
}

std::unique_ptr<ForkedChild> holder(bool write) {
  auto child = std::make_unique<ForkedChild>([write](ForkedChild& self) { return lockAndHold(self, write); });
  EXPECT_TRUE(child->await_ready());
  return child;
}

// In a child: whether the lock can be had at once (0) or not (1).
int tryOnce(bool write) {
  ForkedChild child([write](ForkedChild&) {
    FileLock lock;
    lock.open(kName);
    return (write ? lock.lockForWrite(0) : lock.lockForRead(0)) ? 0 : 1;
  });
  return child.wait();
}

class FileLockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { lock_.open(kName); }
  FileLock lock_;
};

TEST_F(FileLockProcessTest, ReadersInTwoProcessesShare) {
  auto reader = holder(false);
  EXPECT_TRUE(lock_.lockForRead(0));
  EXPECT_EQ(0, tryOnce(false));
  EXPECT_EQ(1, tryOnce(true));
  lock_.unlock();
  reader->go();
  EXPECT_EQ(0, reader->wait());
  EXPECT_EQ(0, tryOnce(true));
}

TEST_F(FileLockProcessTest, AWriterWaitsUntilEveryReaderHasUnlocked) {
  auto first = holder(false);
  auto second = holder(false);
  EXPECT_FALSE(lock_.lockForWrite(0));
  first->go();
  EXPECT_EQ(0, first->wait());
  // The first reader's unlock signalled the read event; the second still reads.
  EXPECT_FALSE(lock_.lockForWrite(50));
  second->go();
  EXPECT_EQ(0, second->wait());
  EXPECT_TRUE(lock_.lockForWrite(kPatience));
  EXPECT_EQ(1, tryOnce(false));
  lock_.unlock();
  EXPECT_EQ(0, tryOnce(false));
}

TEST_F(FileLockProcessTest, AWriterThatTimesOutHoldsNothing) {
  auto reader = holder(false);
  EXPECT_FALSE(lock_.lockForWrite(30));
  // Neither the write mutex nor the read event is left with this process.
  EXPECT_EQ(0, tryOnce(false));
  reader->go();
  EXPECT_EQ(0, reader->wait());
  EXPECT_EQ(0, tryOnce(true));
}

TEST_F(FileLockProcessTest, AKilledReaderBlocksNobody) {
  auto killed = holder(false);
  auto live = holder(false);
  killed->kill();
  EXPECT_EQ(-1, killed->wait());
  EXPECT_FALSE(lock_.lockForWrite(0));  // the live reader still counts
  live->go();
  EXPECT_EQ(0, live->wait());
  EXPECT_TRUE(lock_.lockForWrite(kPatience));
  lock_.unlock();
}

TEST_F(FileLockProcessTest, AKilledWriterBlocksNobody) {
  auto writer = holder(true);
  EXPECT_FALSE(lock_.lockForRead(0));
  writer->kill();
  EXPECT_EQ(-1, writer->wait());
  EXPECT_TRUE(lock_.lockForRead(kPatience));
  lock_.unlock();
  EXPECT_TRUE(lock_.lockForWrite(kPatience));
  lock_.unlock();
}

}  // namespace
