#pragma once
// OsFile: the system's random-access byte file, one handle of the file
// services (so every call reaches the provider that serves the path, with
// its retry rules and counters). Reads, writes and positioning go through a
// data-access object chosen at open: the file's own calls, or a sequential
// read or write cache in front of them. Used by one thread at a time.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/file_api.h"
#include "platform/file_types.h"
#include "storage_io/data_access_interface.h"
#include "storage_io/file_services_handle.h"

// A sharing or lock violation: "Could not lock file '%s' (OS error %d)".
class FileLockException : public std::runtime_error {
 public:
  FileLockException(const std::string& fileName, DWORD osError);
  FileLockException(const FileLockException&) = default;
  FileLockException& operator=(const FileLockException&) = default;
  ~FileLockException() override = default;

  std::string getFileName() const { return fileName_; }
  DWORD getOsError() const { return osError_; }

 private:
  DWORD osError_;
  std::string fileName_;
};

class OsFile : public DataAccessInterface, private boost::noncopyable {
 public:
  // Opens as CreateFile does. With OPEN_EXISTING a missing file raises
  // FileNotExistException; a sharing violation raises FileLockException;
  // other failures VaultUtilities::Error (module 1, 4099) with the system
  // text of the error. With `useCache` the cache settings may put a
  // sequential cache in front of the file.
  OsFile(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
         DWORD flagsAndAttributes, bool useCache);
  // Flushes, drops the cache and closes the handle whatever the flush did;
  // failures are logged, never raised.
  ~OsFile() override;

  // Fewer bytes than asked means the end of the file.
  DWORD read(void* buffer, unsigned int length);
  // Exactly `length` bytes or "Could not read entire buffer, file '%s'".
  void readAll(void* buffer, unsigned int length);
  DWORD write(const void* data, unsigned int length);
  void writeAll(const void* data, unsigned int length);
  void seek(LARGE_INTEGER offset, DWORD origin);
  void seek(std::int64_t offset, DWORD origin);
  // The logical position: bytes held by a cache count.
  LARGE_INTEGER tell();
  std::int64_t tell64();
  LARGE_INTEGER getSize();
  // When opened for writing, pushes cached bytes to the file and makes them
  // durable, raising when that fails; returns 1.
  int flush();
  // Writes out the cache, makes the file and its name durable and closes
  // the handle, raising on any failure (the destructor only logs). Nothing
  // may be called afterwards but the destructor.
  void close();
  // Closes the handle of a file about to be deleted: bytes a cache holds
  // are dropped and nothing is made durable. Nothing may be called
  // afterwards but the destructor.
  void discard();

  // Byte-range locks on the handle (LOCKFILE_EXCLUSIVE_LOCK and
  // LOCKFILE_FAIL_IMMEDIATELY as on Windows); a failure raises
  // FileLockException. The forms without an offset start at tell64().
  void lockRegion(LARGE_INTEGER offset, LARGE_INTEGER length, DWORD flags);
  void lockRegion(LARGE_INTEGER length, DWORD flags);
  void unlockRegion(LARGE_INTEGER offset, LARGE_INTEGER length);
  void unlockRegion(LARGE_INTEGER length);

  std::string getName() const { return path_; }
  // Starts writing the bytes the file has to the disk without waiting (a
  // later sync has less to do); bytes a cache holds are not included.
  void startWriteBack();

 private:
  // The raw calls to the file services, reached through the data access.
  void writeData(const void* data, std::uint64_t length) override;
  std::uint64_t readData(void* buffer, std::uint64_t length) override;
  std::uint64_t setPosition(std::int64_t offset, std::uint32_t origin) override;
  std::uint64_t getPosition() override;
  std::uint64_t getFileSize() override;
  void flushData() override;

  // "<format>" with the path, the error and its system text.
  [[noreturn]] void raiseTransferError(DWORD error, const char* format) const;
  // The same, but a lock or sharing violation raises FileLockException.
  [[noreturn]] void raiseDataError(DWORD error, const char* format) const;

  FileServicesHandle handle_;
  // Uncached appends to a local file skip the services' layers (a log writes one line per call).
  platform::FileAppender appender_;
  std::string path_;
  boost::shared_ptr<DataAccessInterface> dataAccess_;
  DWORD desiredAccess_;
};
