/*
 * Creates, hands over and closes the five events of a bounded buffer, and keeps the handle sets
 * that its readers and writers wait on. Init makes the events and Terminate closes them. A handle
 * set is replaced as a whole shared vector under the lock, so a waiter fetches its pointer under
 * the lock and then waits without holding it. Copying moves the event handles, which leaves one
 * owner to close them, while the sets and the counter instance are shared.
 */
#include "logging/synchronized_container.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/sync_objects.h"

namespace Container {

namespace {

const int kFoundationModule = 1;
const int kMessageError = 4099;

// The event is manual-reset: it stays set until it is reset, so a test or a wait does not consume
// it and several waiters can see it.
HANDLE newEvent(BOOL initialState, const char* failure) {
  HANDLE event = CreateEventA(nullptr, TRUE, initialState, nullptr);
  if (!event) throw std::runtime_error(failure);
  return event;
}

// Nulls the caller's handle, so closing again does nothing; the destructor relies on this when
// closeEvents follows Terminate.
void closeEvent(HANDLE& event) noexcept {
  if (event) CloseHandle(event);
  event = nullptr;
}

// The process id in the name makes the buffers of one process use the same instance: process 1234
// counts under "BoundedBuffer_1234".
SharedPerformanceInstanceCounter makeBufferCounter() {
  const std::string name = "BoundedBuffer_" + std::to_string(static_cast<long>(::getpid()));
  return SharedPerformanceInstanceCounter(
      std::make_shared<PerformanceCounterGroupInstance>(Tibbolt::BoundedBufferGroup, name.c_str()),
      Tibbolt::BoundedBufferItems);
}

}  // namespace

SynchronizedContainer::SynchronizedContainer() : bufferCounter(makeBufferCounter()) {
  try {
    // During construction the virtual call reaches this class's Init, not an override in a derived
    // class.
    Init();
  } catch (...) {
    // The destructor does not run when a constructor throws, so events made before the failure are
    // closed here.
    closeEvents();
    throw;
  }
}

SynchronizedContainer::SynchronizedContainer(SynchronizedContainer& other) { takeFrom(other); }

SynchronizedContainer& SynchronizedContainer::operator=(SynchronizedContainer& other) {
  // Self-assignment would close the very events to be taken over and then lock the same mutex
  // twice.
  if (this != &other) {
    closeEvents();
    takeFrom(other);
  }
  return *this;
}

SynchronizedContainer::~SynchronizedContainer() {
  try {
    Terminate();
  } catch (const std::exception& e) {
    log_show(kFoundationModule, kMessageError, "Error in Container::SynchronizedContainer::~SynchronizedContainer: %s",
             e.what());
  } catch (...) {
    log_show(kFoundationModule, kMessageError, "%s",
             "Unknown error in Container::SynchronizedContainer::~SynchronizedContainer");
  }
  bufferCounter = SharedPerformanceInstanceCounter();
  closeEvents();
}

// The locks cover only the handle sets; the events, lastError and the counter move without them,
// so no other thread may use either container meanwhile.
void SynchronizedContainer::takeFrom(SynchronizedContainer& other) {
  hEmpty = other.hEmpty;
  hCancel = other.hCancel;
  hEndOfDataReached = other.hEndOfDataReached;
  hGoToNextData = other.hGoToNextData;
  hNotExpectingMoreData = other.hNotExpectingMoreData;
  other.hEmpty = other.hCancel = other.hEndOfDataReached = other.hGoToNextData = other.hNotExpectingMoreData = nullptr;
  {
    std::lock_guard<std::mutex> theirs(other.lock);
    std::lock_guard<std::mutex> mine(lock);
    readWaitHandles = other.readWaitHandles;
    readWaitCount = other.readWaitCount;
    writeWaitHandles = other.writeWaitHandles;
    writeWaitCount = other.writeWaitCount;
  }
  lastError = other.lastError;
  bufferCounter = other.bufferCounter;
}

void SynchronizedContainer::Init() {
  // A new buffer holds nothing, so this event alone starts set.
  hEmpty = newEvent(TRUE, "Failed to create an event.");
  hCancel = newEvent(FALSE, "Failed to create an event.");
  hGoToNextData = newEvent(FALSE, "Failed to create hGoToNextData event.");
  hNotExpectingMoreData = newEvent(FALSE, "Failed to create hNotExpectingMoreData event.");
  hEndOfDataReached = newEvent(FALSE, "Failed to create hEndOfDataReached event.");
}

void SynchronizedContainer::Terminate() {
  closeEvent(hCancel);
  closeEvent(hEmpty);
  closeEvent(hGoToNextData);
  closeEvent(hNotExpectingMoreData);
  closeEvent(hEndOfDataReached);
}

// The qualified name bypasses virtual dispatch, so no override of Terminate runs from here.
void SynchronizedContainer::closeEvents() noexcept { SynchronizedContainer::Terminate(); }

void SynchronizedContainer::cancel() {
  if (hCancel) SetEvent(hCancel);
}

bool SynchronizedContainer::isSignalled(HANDLE event) {
  // A zero time-out only polls. A null event counts as not set, so a container whose events were
  // taken over reports that it is not cancelled.
  return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

bool SynchronizedContainer::isCanceled() const { return isSignalled(hCancel); }

void SynchronizedContainer::setReadWaitHandles(const HANDLE* handles, unsigned int count) {
  // The copy is made before the lock is taken. A waiter still holding the previous set keeps that
  // vector alive through its shared pointer.
  HandleSet set = std::make_shared<std::vector<HANDLE>>(handles, handles + count);
  std::lock_guard<std::mutex> guard(lock);
  readWaitHandles = set;
  readWaitCount = count;
}

void SynchronizedContainer::setWriteWaitHandles(const HANDLE* handles, unsigned int count) {
  HandleSet set = std::make_shared<std::vector<HANDLE>>(handles, handles + count);
  std::lock_guard<std::mutex> guard(lock);
  writeWaitHandles = set;
  writeWaitCount = count;
}

SynchronizedContainer::HandleSet SynchronizedContainer::readWaitSet() const {
  std::lock_guard<std::mutex> guard(lock);
  return readWaitHandles;
}

SynchronizedContainer::HandleSet SynchronizedContainer::writeWaitSet() const {
  std::lock_guard<std::mutex> guard(lock);
  return writeWaitHandles;
}

DWORD SynchronizedContainer::waitForAny(const HandleSet& set, DWORD milliseconds) {
  // The set is null until a setter has been called.
  if (!set || set->empty()) return WAIT_FAILED;
  // FALSE waits for any one handle; the result counts from WAIT_OBJECT_0 by position, so the order
  // given to the setter tells the caller which one fired.
  return WaitForMultipleObjects(static_cast<DWORD>(set->size()), set->data(), FALSE, milliseconds);
}

}  // namespace Container
