#include "platform/write_back_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/vault_test_environment.h"

namespace {

// A descriptor of a file with `bytes` changed and not yet written back.
int dirtyFile(const std::string& name, std::size_t bytes) {
  const int fd = ::open((vault_test::root() + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::vector<char> block(1 << 20, 'w');
  for (std::size_t done = 0; fd >= 0 && done < bytes; done += block.size()) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return -1;
  }
  return fd;
}

// Each write-back keeps its owner until it is done, and waiting for an
// owner returns once none of its write-backs is queued or running; a
// second start while the first is queued adds none.
TEST(WriteBackQueueTest, WaitingReturnsWhenTheOwnerIsReleased) {
  const int fd = dirtyFile("queued.bin", 16u << 20);
  ASSERT_GE(fd, 0);
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watched = owner;
  platform::WriteBackQueue::start(owner, fd);
  platform::WriteBackQueue::start(owner, fd);
  const void* key = owner.get();
  owner.reset();
  platform::WriteBackQueue::wait(key);
  EXPECT_TRUE(watched.expired());
  platform::WriteBackQueue::wait(key);  // nothing left: returns at once
  ::close(fd);
}

}  // namespace
