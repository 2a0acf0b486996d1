#include "foundation/c_read_write_lock.h"

// One mutex guards the gate and the count, so a reader that finds the gate
// open is counted in the same step and never has to back out.

void CReadWriteLock::LockReader() {
  std::unique_lock<std::mutex> guard(state);
  changed.wait(guard, [this] { return writerGate; });
  IncrementReaderCount();
}

void CReadWriteLock::UnlockReader() {
  std::lock_guard<std::mutex> guard(state);
  DecrementReaderCount();
}

void CReadWriteLock::LockWriter() {
  std::unique_lock<std::mutex> guard(state);
  changed.wait(guard, [this] { return writerGate; });
  writerGate = false;
  changed.wait(guard, [this] { return readerCount <= 0; });
}

void CReadWriteLock::UnlockWriter() {
  {
    std::lock_guard<std::mutex> guard(state);
    writerGate = true;
  }
  changed.notify_all();
}

void CReadWriteLock::IncrementReaderCount() { ++readerCount; }

void CReadWriteLock::DecrementReaderCount() {
  if (--readerCount <= 0) changed.notify_all();
}
