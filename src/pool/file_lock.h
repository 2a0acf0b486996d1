#pragma once
// Pool::Locking::FileLock: a reader/writer lock between processes for any
// name, made of named objects: the write mutex "Global\<name>_write", which
// a writer holds for as long as it writes and a reader only while it
// announces itself, and the auto-reset read event "Global\<name>_read",
// which each unlock signals to wake a waiting writer.
//
// Readers are counted per process in the table "Global\<name>_readers"
// (process, its start, count); a writer that holds the write mutex waits
// until no live process counts a reader, so the first of several readers
// to unlock does not let it in, and a killed reader does not keep it out.
// The write mutex is robust: a killed writer's mutex counts as free.
//
// One thread uses an object; the write mutex belongs to the thread that
// waited for it, so a write lock is unlocked by that thread.

#include <string>

#include "platform/win_types.h"
#include "pool/holder_table.h"

namespace Pool {
namespace Locking {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Keeps `name` when given, creates or opens the write mutex; nothing is
  // held afterwards. Raises std::exception "Failed to create Mutex %s. (%d)".
  void open(const char* name);
  // Within `milliseconds` (INFINITE: no limit); false on a time-out,
  // holding nothing. Raise std::exception before open and when a wait fails.
  bool lockForRead(DWORD milliseconds);
  bool lockForWrite(DWORD milliseconds);
  void unlock();

 private:
  void closeHandles();
  std::string objectName(const char* suffix) const { return "Global\\" + name_ + suffix; }

  HANDLE writeMutex_ = nullptr;
  HANDLE readEvent_ = nullptr;
  bool readHeld_ = false;
  bool writeHeld_ = false;
  std::string name_;
  HolderTable readers_;
  HolderTable::Entry* readerEntry_ = nullptr;  // the process's row while this object reads
};

}  // namespace Locking
}  // namespace Pool
