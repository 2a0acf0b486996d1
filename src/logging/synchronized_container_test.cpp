#include "logging/synchronized_container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/handle_table.h"
#include "platform/sync_objects.h"
#include "tests/standins/tibbolt_counters_file.h"
#include "tests/support/counter_library.h"

namespace {

// Exposes the handle sets.
class Probe : public Container::SynchronizedContainer {
 public:
  Probe() = default;
  // The reference is not const because the base strips its source of the events.
  Probe(Probe& other) : SynchronizedContainer(other) {}
  Probe& operator=(Probe& other) {
    SynchronizedContainer::operator=(other);
    return *this;
  }
  // A container that was never given a set has a null pointer here, shown as an empty vector.
  std::vector<HANDLE> reads() const { return readWaitSet() ? *readWaitSet() : std::vector<HANDLE>(); }
  unsigned readCount() const { return readWaitCount; }
  unsigned bufferInstance() const { return bufferCounter.getInstanceId(); }
};

bool signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

class SynchronizedContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::loadLibrariesFrom(vault_test::standin_dir()); }
  void TearDown() override { vault_test::destroyCounters(); }
};

TEST_F(SynchronizedContainerTest, StartsEmptyAndCancelStays) {
  Probe container;
  EXPECT_TRUE(signalled(container.getEmptyEventHandle()));
  for (HANDLE h : {container.getCancelEventHandle(), container.getGoToNextDataEventHandle(),
                   container.getNotExpectingDataEventHandle(), container.getEndOfDataReachedEventHandle()}) {
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(signalled(h));
  }
  EXPECT_EQ(container.getLastError(), 0u);
  EXPECT_FALSE(container.isCanceled());
  container.cancel();
  EXPECT_TRUE(container.isCanceled());
  EXPECT_TRUE(container.isCanceled());  // testing does not consume it
}

TEST_F(SynchronizedContainerTest, AHandleSetIsReplacedWhole) {
  Probe container;
  HANDLE three[] = {container.getEmptyEventHandle(), container.getCancelEventHandle(),
                    container.getGoToNextDataEventHandle()};
  container.setReadWaitHandles(three, 3);
  EXPECT_EQ(container.reads().size(), 3u);
  HANDLE one[] = {container.getCancelEventHandle()};
  container.setReadWaitHandles(one, 1);
  // The first set held this handle in second place; finding it alone shows that nothing of the old
  // set was kept.
  EXPECT_EQ(container.reads(), std::vector<HANDLE>{container.getCancelEventHandle()});
  EXPECT_EQ(container.readCount(), 1u);
}

TEST_F(SynchronizedContainerTest, ContainersOfAProcessShareOneCounterInstance) {
  tibbolt_standin::CountersView view;
  const std::string name = "BoundedBuffer_" + std::to_string(::getpid());
  {
    Probe first;
    Probe second;
    // Checked before the comparison, since two containers without an instance would also have
    // equal ids.
    EXPECT_NE(first.bufferInstance(), PerformanceCountersManager::kNoInstance);
    EXPECT_EQ(first.bufferInstance(), second.bufferInstance());
    EXPECT_EQ(static_cast<int>(first.bufferInstance()), view.find(Tibbolt::BoundedBufferGroup, name));
    // Each of the two live containers holds one reference to the shared instance.
    EXPECT_EQ(view.refs(first.bufferInstance()), 2);
  }
  EXPECT_EQ(view.find(Tibbolt::BoundedBufferGroup, name), -1);  // closed with the last container
}

TEST_F(SynchronizedContainerTest, CopyingTakesTheEventsOver) {
  Probe source;
  HANDLE set[] = {source.getCancelEventHandle()};
  source.setReadWaitHandles(set, 1);
  const HANDLE cancel = source.getCancelEventHandle();

  Probe copy(source);
  EXPECT_EQ(copy.getCancelEventHandle(), cancel);
  EXPECT_EQ(source.getCancelEventHandle(), nullptr);
  EXPECT_EQ(source.getEmptyEventHandle(), nullptr);
  // Sets hold plain handle values, so the copied set still names the cancel event that the copy
  // now owns.
  EXPECT_EQ(copy.reads(), std::vector<HANDLE>{cancel});
  // The counter is shared, not moved: the source keeps its instance although its events are gone.
  EXPECT_EQ(copy.bufferInstance(), source.bufferInstance());
  source.cancel();  // without events: nothing happens
  EXPECT_FALSE(source.isCanceled());

  Probe target;
  // The events that target's constructor made are closed first. The original ones have then passed
  // from source to copy to target, and only target will close them.
  target = copy;
  EXPECT_EQ(target.getCancelEventHandle(), cancel);
  EXPECT_EQ(copy.getCancelEventHandle(), nullptr);
  target.cancel();
  EXPECT_TRUE(target.isCanceled());
}

TEST_F(SynchronizedContainerTest, WithoutTheCounterLibraryTheContainerStillWorks) {
  // Replaces the directory chosen in SetUp, and must come before the container is constructed.
  vault_test::loadLibrariesFrom(vault_test::noLibraries());
  Probe container;
  // This is the id of a container without a counter instance; the events work regardless.
  EXPECT_EQ(container.bufferInstance(), 0xFFFFFFFFu);
  container.cancel();
  EXPECT_TRUE(container.isCanceled());
}

}  // namespace
