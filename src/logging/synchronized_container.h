#pragma once
// Container::SynchronizedContainer: the signalling base of a bounded buffer
// that producers fill and consumers drain. It owns the events through which
// the two sides tell each other that the buffer is empty, that the next
// item may be taken, that no more data will come, that the end of the data
// was reached or that the transfer is cancelled; it keeps the handle sets a
// reader and a writer wait on, and the counter instance "BoundedBuffer_"
// plus the process id that the buffers of the process count under. Element
// storage and the put and take operations belong to derived classes
// (BoundedBuffer in bounded_buffer.h is one).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/performance_instance_counter.h"
#include "platform/win_types.h"

namespace Container {

class SynchronizedContainer {
 public:
  // Creates the counter instance (and with it the counter manager) and the
  // events; raises std::exception texts when an event cannot be created.
  SynchronizedContainer();
  // Takes the events over from `other` (which is left without them) and
  // shares its handle sets and counter.
  SynchronizedContainer(SynchronizedContainer& other);
  // Closes this container's events first, then takes `other`'s as above.
  SynchronizedContainer& operator=(SynchronizedContainer& other);
  virtual ~SynchronizedContainer();

  HANDLE getEmptyEventHandle() const { return hEmpty; }
  HANDLE getCancelEventHandle() const { return hCancel; }
  HANDLE getGoToNextDataEventHandle() const { return hGoToNextData; }
  HANDLE getNotExpectingDataEventHandle() const { return hNotExpectingMoreData; }
  HANDLE getEndOfDataReachedEventHandle() const { return hEndOfDataReached; }
  std::uint32_t getLastError() const { return lastError; }

  // Sets the cancel event; it stays set for the container's life.
  void cancel();
  // The cancel event is set (tested without waiting).
  bool isCanceled() const;

  // Replace the handle sets (copied; the handles are not owned).
  void setReadWaitHandles(const HANDLE* handles, unsigned int count);
  void setWriteWaitHandles(const HANDLE* handles, unsigned int count);

 protected:
  typedef std::shared_ptr<std::vector<HANDLE>> HandleSet;

  virtual void Init();
  virtual void Terminate();

  // The current sets, taken under the lock.
  HandleSet readWaitSet() const;
  HandleSet writeWaitSet() const;
  // Waits for any handle of the set; WAIT_FAILED for an empty set.
  static DWORD waitForAny(const HandleSet& set, DWORD milliseconds);
  static bool isSignalled(HANDLE event);

  HandleSet readWaitHandles;
  unsigned int readWaitCount = 0;
  HandleSet writeWaitHandles;
  unsigned int writeWaitCount = 0;
  mutable std::mutex lock;  // guards the two handle sets

  HANDLE hEmpty = nullptr;
  HANDLE hCancel = nullptr;
  HANDLE hEndOfDataReached = nullptr;
  HANDLE hGoToNextData = nullptr;
  HANDLE hNotExpectingMoreData = nullptr;
  std::uint32_t lastError = 0;
  SharedPerformanceInstanceCounter bufferCounter;

 private:
  void closeEvents() noexcept;
  void takeFrom(SynchronizedContainer& other);
};

}  // namespace Container
