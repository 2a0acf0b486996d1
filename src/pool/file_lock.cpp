/*
 * Lets several readers or one writer in across processes, using a named mutex, a named event and a
 * shared table of reader counts. A reader takes the mutex just long enough to raise its process's
 * count, while a writer keeps the mutex and then waits for the counts to drop to zero. readHeld_
 * and writeHeld_ record what this object must give back, and unlock works from them alone; a
 * writer sets both. open must come first, and it drops whatever was held before.
 */
#include "pool/file_lock.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"

namespace Pool {
namespace Locking {

namespace {

// Rows are per process, so this bounds the processes that read one name, not the FileLock objects.
// lockForRead raises when no row is to be had.
constexpr std::uint32_t kReaderEntries = 128;
// How long a waiting writer sleeps before it looks for readers that ended
// without unlocking (a killed reader never signals).
constexpr DWORD kReaderPollMs = 50;

[[noreturn]] void raiseWaitFailed() {
  throw std::runtime_error("FileLock: Error waiting for mutually exclusive write.");
}

// The message of `format` (naming `name`, then the error's number), with
// what is wrong with the named object's entry where that refused it.
std::runtime_error objectError(const char* format, const std::string& name, DWORD error) {
  return std::runtime_error(VaultUtilities::formatMessage(format, name.c_str(), static_cast<int>(error)) +
                            platform::named_object_reason_text(error));
}

// What is left of `milliseconds` from `start`; INFINITE stays.
DWORD remaining(DWORD milliseconds, std::chrono::steady_clock::time_point start) {
  if (milliseconds == INFINITE) return INFINITE;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // With 200 ms allowed and 80 spent, 120 are left; with 250 spent the answer is 0, where a plain
  // unsigned subtraction would wrap to a huge wait.
  return spent.count() >= milliseconds ? 0 : milliseconds - static_cast<DWORD>(spent.count());
}

}  // namespace

FileLock::~FileLock() {
  try {
    // Comes before closeHandles, since unlocking still needs the mutex and the event. What it
    // raises is logged, as an exception must not leave a destructor.
    unlock();
  } catch (const std::exception& e) {
    log_show(1, 4099, "Error in Pool::Locking::FileLock::~FileLock: %s", e.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in Pool::Locking::FileLock::~FileLock");
  }
  closeHandles();
}

void FileLock::closeHandles() {
  if (readEvent_) CloseHandle(readEvent_);
  if (writeMutex_) CloseHandle(writeMutex_);
  // A null writeMutex_ is how the lock methods recognise an object that is not open, and nulls
  // make a second call harmless.
  readEvent_ = writeMutex_ = nullptr;
}

void FileLock::open(const char* name) {
  // The old lock is given back through the old handles, before the name can change.
  unlock();
  closeHandles();
  if (name) name_ = name;
  const std::string mutexName = objectName("_write");
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, MUTEX_ALL_ACCESS);
  writeMutex_ = CreateMutexA(security.GetSecurityAttributes(), FALSE, mutexName.c_str());
  if (!writeMutex_) {
    throw objectError("Failed to create Mutex %s. (%d)", mutexName, GetLastError());
  }
  const std::string tableName = objectName("_readers");
  if (!readers_.open(tableName, kReaderEntries)) {
    // Read before closeHandles, whose CloseHandle calls may overwrite it. Closing leaves the
    // object unopened, so a later lock call raises instead of running without a reader table.
    const DWORD error = GetLastError();
    closeHandles();
    throw objectError("Failed to create reader table %s. (%d)", tableName, error);
  }
}

bool FileLock::lockForRead(DWORD milliseconds) {
  if (!writeMutex_) throw std::runtime_error("Invalid File::lockRead calling context.");
  // A repeated read lock is not counted again, so one unlock ends it. A writer also has readHeld_
  // set and gets true here without being counted.
  if (readHeld_) return true;
  switch (WaitForSingleObject(writeMutex_, milliseconds)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED_0:  // a writer died holding it
      break;
    case WAIT_TIMEOUT:
      return false;
    default:
      raiseWaitFailed();
  }
  // Counted while the write mutex keeps writers out.
  try {
    const std::string eventName = objectName("_read");
    VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
    readEvent_ = CreateEventA(security.GetSecurityAttributes(), FALSE, FALSE, eventName.c_str());
    if (!readEvent_) {
      throw objectError("Could not open/create read event %s. (%d)", eventName, GetLastError());
    }
    readerEntry_ = readers_.own();
    if (!readerEntry_) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("FileLock: no room to count a reader of %s.", name_.c_str()));
    }
    // Atomic, because other FileLock objects of this process add to and subtract from the same
    // row.
    readerEntry_->count.fetch_add(1);
  } catch (...) {
    // A reader that could not be counted must not leave the mutex taken, or it would shut out
    // everyone else.
    if (readEvent_) CloseHandle(readEvent_);
    readEvent_ = nullptr;
    ReleaseMutex(writeMutex_);
    throw;
  }
  readHeld_ = true;
  ReleaseMutex(writeMutex_);
  return true;
}

bool FileLock::lockForWrite(DWORD milliseconds) {
  if (!writeMutex_) throw std::runtime_error("Invalid File::lockRead calling context.");
  // Taken before the mutex wait, so both waits share one allowance: of 200 ms, 150 spent on the
  // mutex leave 50 for the readers.
  const auto start = std::chrono::steady_clock::now();
  switch (WaitForSingleObject(writeMutex_, milliseconds)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED_0:  // its holder died
      break;
    case WAIT_TIMEOUT:
      return false;
    default:
      raiseWaitFailed();
  }
  writeHeld_ = true;
  const std::string eventName = objectName("_read");
  readEvent_ = CreateEventA(nullptr, FALSE, TRUE, eventName.c_str());
  if (!readEvent_) {
    // The error is built before ReleaseMutex, which may change the last error.
    const std::runtime_error error = objectError("Could not open/create read event %s.(%d)", eventName, GetLastError());
    ReleaseMutex(writeMutex_);
    writeHeld_ = false;
    throw error;
  }
  // Each unlock of a reader wakes us; the poll finds readers that were killed.
  for (;;) {
    // Passing nullptr leaves no row out, so readers in this same process hold the writer back too.
    // The count is looked at before the time, so a call with 0 ms still succeeds when nobody
    // reads.
    if (readers_.others(nullptr).count <= 0) {
      // No row is counted for a writer; the flag makes unlock signal and close the event.
      readHeld_ = true;
      break;
    }
    const DWORD left = remaining(milliseconds, start);
    if (left == 0) break;
    // With 120 ms left and no signal, the waits are about 50, 50 and 20 ms, with the count checked
    // again after each.
    const DWORD result = WaitForSingleObject(readEvent_, std::min(left, kReaderPollMs));
    if (result == WAIT_FAILED) break;
  }
  if (!readHeld_) {
    ReleaseMutex(writeMutex_);
    CloseHandle(readEvent_);
    readEvent_ = nullptr;
    writeHeld_ = false;
  }
  return readHeld_ && writeHeld_;
}

void FileLock::unlock() {
  if (writeHeld_) {
    // Windows lets only the owning thread release a mutex, so this must run on the thread that
    // locked.
    ReleaseMutex(writeMutex_);
    writeHeld_ = false;
  }
  if (readHeld_) {
    // Uncounted before the signal, so the writer it wakes sees it gone.
    if (readerEntry_) readerEntry_->count.fetch_sub(1);
    readerEntry_ = nullptr;
    // The event stays set until a wait consumes it, so a signal sent just before the writer starts
    // waiting is not lost.
    SetEvent(readEvent_);
    CloseHandle(readEvent_);
    readEvent_ = nullptr;
    readHeld_ = false;
  }
}

}  // namespace Locking
}  // namespace Pool
