#pragma once
// A reader/writer lock for the threads of one process, with writer
// preference: a writer that waits closes the gate to new readers and is
// let in once the readers inside have left.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CReadWriteLock {
 public:
  CReadWriteLock() = default;
  virtual ~CReadWriteLock() = default;

  void LockReader();
  void UnlockReader();
  void LockWriter();
  void UnlockWriter();

 private:
  // Not copyable.
  CReadWriteLock(const CReadWriteLock&);
  CReadWriteLock& operator=(const CReadWriteLock&);

  void IncrementReaderCount();
  void DecrementReaderCount();

  std::mutex state;
  std::condition_variable changed;
  bool writerGate = true;  // open: no writer holds or waits for the lock
  std::int32_t readerCount = 0;
};
