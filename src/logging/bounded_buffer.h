#pragma once
// Container::BoundedBuffer: a bounded first-in first-out buffer over the
// signalling of SynchronizedContainer, for any number of producer and
// consumer threads. Producers wait while it is full, consumers while it is
// empty; cancel wakes both sides for good. Every item put or taken moves the
// process's "BoundedBuffer_" counter by one, so the counter shows the items
// held by all buffers of the process.

#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "logging/synchronized_container.h"
#include "platform/handle_table.h"
#include "platform/sync_objects.h"

namespace Container {

template <class T>
class BoundedBuffer : public SynchronizedContainer {
 public:
  explicit BoundedBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) throw std::invalid_argument("A bounded buffer needs room for one item");
    hNotFull_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!hNotFull_) throw std::runtime_error("Failed to create an event.");
    const HANDLE writers[] = {hNotFull_, hCancel};
    const HANDLE readers[] = {hGoToNextData, hNotExpectingMoreData, hCancel};
    setWriteWaitHandles(writers, 2);
    setReadWaitHandles(readers, 3);
  }
  BoundedBuffer(const BoundedBuffer&) = delete;
  BoundedBuffer& operator=(const BoundedBuffer&) = delete;
  ~BoundedBuffer() override {
    // Items still held leave the process's count with the buffer.
    if (!items_.empty()) bufferCounter.incrementBy(-static_cast<std::int64_t>(items_.size()));
    CloseHandle(hNotFull_);
  }

  // Waits while the buffer is full. False, with the item not put, when the
  // transfer is cancelled or the producers already said no more data.
  bool put(T item) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(itemsLock_);
        if (isCanceled() || isSignalled(hNotExpectingMoreData)) return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          ResetEvent(hEmpty);
          SetEvent(hGoToNextData);
          if (items_.size() == capacity_) ResetEvent(hNotFull_);
          bufferCounter.incrementBy(1);
          return true;
        }
      }
      if (waitForAny(writeWaitSet(), INFINITE) == WAIT_FAILED) return false;
    }
  }

  // Waits while the buffer is empty. False when the transfer is cancelled,
  // or when the producers said no more data and every item was taken (the
  // end of the data is then signalled).
  bool take(T& item) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(itemsLock_);
        if (isCanceled()) return false;
        if (!items_.empty()) {
          item = std::move(items_.front());
          items_.pop_front();
          if (items_.empty()) {
            SetEvent(hEmpty);
            ResetEvent(hGoToNextData);
          }
          SetEvent(hNotFull_);
          bufferCounter.incrementBy(-1);
          return true;
        }
        if (isSignalled(hNotExpectingMoreData)) {
          SetEvent(hEndOfDataReached);
          return false;
        }
      }
      if (waitForAny(readWaitSet(), INFINITE) == WAIT_FAILED) return false;
    }
  }

  // The producers are done: consumers drain what is left and then stop.
  void noMoreData() { SetEvent(hNotExpectingMoreData); }

  std::size_t size() const {
    std::lock_guard<std::mutex> guard(itemsLock_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  HANDLE hNotFull_ = nullptr;
  mutable std::mutex itemsLock_;
  std::deque<T> items_;
};

}  // namespace Container
