#pragma once
// Pool::Locking::LocationLock: a lock over a whole secondary storage
// location, for processes that share no lock table (other machines too):
// byte-range locks on "PFLOCK.DAT" in the location's folder (whether or
// not the location is spelt with its trailing backslash). A reader holds
// byte 0 shared; a writer holds byte 1 and then byte 0 exclusive (byte 1
// keeps two upgrading readers from blocking each other). Locks are asked
// for without blocking; a refused attempt waits (through the injectable
// sleep) and tries again, by the caller's counts or the settings
// "SecondaryLockWaitSeconds" (60) and "SecondaryLockNumRetries" (120).
// The locks end with the file handle, so a process that ends frees its
// locations. One object holds at most one location and is used by one
// thread; after any error it holds nothing.

#include <string>

#include "storage_io/file_services_handle.h"

namespace Pool {
namespace Locking {

class LocationLock {
 public:
  enum Mode { NO_LOCK = 0, READ_LOCK_MODE = 1, WRITE_LOCK_MODE = 2 };
  static const char* const LOCK_FILE_NAME;  // "PFLOCK.DAT"

  // Holds nothing; reads "LocationLockDetails" (0).
  LocationLock();
  // Then lock(path, mode, waitSeconds, retries).
  LocationLock(const std::string& path, int mode, int waitSeconds, int retries);
  virtual ~LocationLock();
  LocationLock(const LocationLock&) = delete;
  LocationLock& operator=(const LocationLock&) = delete;

  // Takes `mode` on the location `path` (logical names allowed): releases a
  // lock on another location first; does nothing when the held mode is as
  // strong on the same location. A negative wait or retry count takes its
  // setting. With `goOn`, a lock file that cannot be opened is a warning and
  // the object holds nothing; other failures raise std::runtime_error.
  void lock(const std::string& path, int mode, bool goOn, int waitSeconds, int retries);
  void lock(const std::string& path, int mode, int waitSeconds, int retries);
  // lock with goOn and both settings.
  void lockOrContinue(const std::string& path, int mode);
  // One attempt without waiting; false for any failure.
  bool tryLock(const std::string& path, int mode);
  void release();
  // release, when the held mode is read.
  void releaseRead();

  int getMode() const { return mode_; }
  const std::string& getLocation() const { return location_; }

 protected:
  // Locks byte 0 (`readByte`) or byte 1, shared or exclusive, without
  // waiting: false when another holds it (errors 32 and 33); any other
  // failure drops everything and raises "Failed to obtain pool system lock. (%d)".
  bool lockRange(bool readByte, bool exclusive, const std::string& fileName);
  // Raises "Failed to release pool lock. (%d)".
  void unlockRange(bool readByte);

 private:
  void attempt(int mode, bool goOn, int waitSeconds, int retries, const std::string& path);
  void closeFile();

  FileServicesHandle file_;
  int mode_ = NO_LOCK;
  std::string location_;
  bool details_ = false;
};

}  // namespace Locking
}  // namespace Pool
