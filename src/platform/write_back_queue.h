#pragma once
// Starting a file's write-back without waiting. sync_file_range with
// SYNC_FILE_RANGE_WRITE only queues the writes, but it waits while the
// disk's request queue is full, which for a few hundred megabytes of
// changed pages is most of the time the disk takes; the caller asked not to
// wait. So the call is made on a thread of its own, started when there is
// work and ending when there is none left.

#include <memory>

namespace platform {

class WriteBackQueue {
 public:
  // Queues the write-back of descriptor `fd`, kept open by `owner` until it
  // is done. A write-back of the same owner queued and not yet begun covers
  // this one. Without a thread it is made here.
  static void start(std::shared_ptr<const void> owner, int fd);
  // Waits until no write-back of `owner` is queued or running.
  static void wait(const void* owner);
};

}  // namespace platform
