/*
 * Owns one file handle and turns failed system calls into exceptions. Reads, writes, seeks and
 * size queries go to dataAccess_, a cache or a plain pass-through, which was given this same
 * object and calls back into readData, writeData, setPosition and the rest, where the system calls
 * are made. Without a cache an appender may take the writes. Once the handle is closed dataAccess_
 * is empty, so those calls need an open file.
 */
#include "storage_io/os_file.h"

#include <exception>
#include <functional>

#include <boost/make_shared.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/os_services.h"
#include "platform/last_error.h"
#include "storage_io/file_error.h"
#include "storage_io/file_services.h"
#include "storage_io/no_file_cache.h"
#include "storage_io/read_file_cache_settings.h"
#include "storage_io/volume_helpers.h"

namespace {

constexpr int kModule = 1;
constexpr unsigned kError = 4099;
constexpr DWORD kSharingViolation = 32;
constexpr DWORD kLockViolation = 33;

std::string systemText(DWORD error) { return GetSysError(error, ""); }

// A file that others hold open gets its own exception type, so a caller can tell it from other
// failures.
[[noreturn]] void raiseOpenError(const std::string& path, DWORD error) {
  if (error == kSharingViolation) throw FileLockException(path, error);
  throw VaultUtilities::Error(kModule, kError, systemText(error));
}

LARGE_INTEGER largeInteger(std::int64_t value) {
  LARGE_INTEGER result;
  result.QuadPart = value;
  return result;
}

// The lock calls take their start from this structure in two 32-bit halves: offset 0x100000002
// becomes Offset 2 and OffsetHigh 1.
OVERLAPPED overlappedAt(LARGE_INTEGER offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = offset.u.LowPart;
  overlapped.OffsetHigh = static_cast<DWORD>(offset.u.HighPart);
  return overlapped;
}

}  // namespace

FileLockException::FileLockException(const std::string& fileName, DWORD osError)
    : std::runtime_error(VaultUtilities::formatMessage("Could not lock file '%s' (OS error %d)", fileName.c_str(),
                                                       static_cast<int>(osError))),
      osError_(osError),
      fileName_(fileName) {}

OsFile::OsFile(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
               DWORD flagsAndAttributes, bool useCache)
    : path_(path), desiredAccess_(desiredAccess) {
  // Asked only for OPEN_EXISTING, since the other dispositions may create the file or report its
  // absence through the open itself.
  if (creationDisposition == OPEN_EXISTING && !qo_FileExists(nullptr, path_.c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) throw FileNotExistException(path_);
    throw VaultUtilities::Error(kModule, kError, systemText(error));
  }
  handle_ = FileServices().__CreateFile(path_.c_str(), desiredAccess, shareMode, nullptr, creationDisposition,
                                        flagsAndAttributes, FileServicesHandle());
  if (static_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE) raiseOpenError(path_, GetLastError());
  // The destructor does not run for a constructor that throws, so the handle must be closed here.
  try {
    DataAccessInterface& own = *this;
    dataAccess_ = useCache ? ReadFileCacheSettings::instance().createCache(own, path_, desiredAccess, shareMode,
                                                                           flagsAndAttributes)
                           : boost::make_shared<NoFileCache>(own);
    // An appender beside a cache would write past it, so it is taken only for the pass-through.
    // The type of the result is tested, not useCache, so a NoFileCache coming from createCache
    // counts too.
    if (boost::dynamic_pointer_cast<NoFileCache>(dataAccess_)) appender_ = FileServices::appenderFor(handle_);
  } catch (...) {
    FileServices().__CloseHandle(handle_);
    throw;
  }
}

OsFile::~OsFile() {
  if (static_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE) return;
  // An exception leaving a destructor would end the process. Each step is caught by itself, so a
  // failed one does not keep the next from running.
  const auto logged = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& error) {
      log_show(kModule, kError, "Error in OsFile::~OsFile: %s", error.what());
    } catch (...) {
      log_show(kModule, kError, "%s", "Unknown error in OsFile::~OsFile");
    }
  };
  // The handle goes whatever the flush did: a leaked descriptor of an
  // unlinked working file would keep its space until the process ends.
  logged([this] { flush(); });
  // Released while the handle is still open, because the data access refers back to this object.
  logged([this] { dataAccess_.reset(); });
  appender_ = platform::FileAppender();  // the descriptor, and its locks, go with the handle
  FileServicesHandle handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  logged([this, &handle] {
    if (!FileServices().__CloseHandle(handle)) {
      raiseTransferError(GetLastError(), "Could not close file '%s' (OS error %d): %s");
    }
  });
}

// May return fewer bytes than asked for; 0 means the end of the file.
DWORD OsFile::read(void* buffer, unsigned int length) {
  return boost::numeric_cast<DWORD>(dataAccess_->readData(buffer, length));
}

void OsFile::readAll(void* buffer, unsigned int length) {
  // A short read is an error here, but the bytes that did arrive are already in the buffer and the
  // position has moved.
  if (dataAccess_->readData(buffer, length) != length) {
    throw VaultUtilities::Error(kModule, kError, "Could not read entire buffer, file '%s'", path_.c_str());
  }
}

DWORD OsFile::write(const void* data, unsigned int length) {
  dataAccess_->writeData(data, length);
  // The data access gives no count back; what it could not write shows as an exception, so
  // returning means the full length.
  return length;
}

void OsFile::writeAll(const void* data, unsigned int length) {
  // An appender is kept only when no cache stands between: skip the hop through it.
  if (appender_) {
    writeData(data, length);
  } else {
    dataAccess_->writeData(data, length);
  }
}

void OsFile::seek(LARGE_INTEGER offset, DWORD origin) { dataAccess_->setPosition(offset.QuadPart, origin); }

void OsFile::seek(std::int64_t offset, DWORD origin) { dataAccess_->setPosition(offset, origin); }

LARGE_INTEGER OsFile::tell() { return largeInteger(tell64()); }

// Asked of the data access, not of the handle, so that a cache can answer with the caller's
// position rather than its own.
std::int64_t OsFile::tell64() { return static_cast<std::int64_t>(dataAccess_->getPosition()); }

LARGE_INTEGER OsFile::getSize() { return largeInteger(static_cast<std::int64_t>(dataAccess_->getFileSize())); }

int OsFile::flush() {
  // Either right is enough to flush. A file opened without them has nothing to flush, and the
  // system refuses to flush a handle that has no write access.
  if (desiredAccess_ & (GENERIC_WRITE | FILE_APPEND_DATA)) dataAccess_->flushData();
  return 1;
}

void OsFile::startWriteBack() {
  // Goes to the handle directly and not through dataAccess_.
  if (static_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE) FileServices::startWriteBack(handle_);
}

// Closes like close() but without the flush, for contents that need not be durable. A second call
// does nothing.
void OsFile::discard() {
  if (static_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE) return;
  dataAccess_.reset();
  appender_ = platform::FileAppender();
  FileServicesHandle handle = handle_;
  // Cleared before the close is tried: if that raises, the object already counts as closed and the
  // destructor does not close the handle again.
  handle_ = INVALID_HANDLE_VALUE;
  if (!FileServices().__CloseHandle(handle)) raiseTransferError(GetLastError(), "Could not close file '%s' (OS error %d): %s");
}

void OsFile::close() {
  if (static_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE) return;
  const bool writing = (desiredAccess_ & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
  // Comes before anything is released. If it raises, the handle stays open and the destructor
  // still flushes, logs a failure and closes.
  if (writing) dataAccess_->flushData();
  dataAccess_.reset();
  appender_ = platform::FileAppender();
  FileServicesHandle handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  if (!FileServices().__CloseHandle(handle)) raiseTransferError(GetLastError(), "Could not close file '%s' (OS error %d): %s");
}

void OsFile::lockRegion(LARGE_INTEGER offset, LARGE_INTEGER length, DWORD flags) {
  OVERLAPPED overlapped = overlappedAt(offset);
  if (!FileServices().__LockFileEx(handle_, flags, 0, length.u.LowPart, static_cast<DWORD>(length.u.HighPart),
                                   &overlapped)) {
    // Any failure of the lock call ends here, not only a conflict with another holder; the error
    // code in the exception tells them apart.
    throw FileLockException(path_, GetLastError());
  }
}

void OsFile::lockRegion(LARGE_INTEGER length, DWORD flags) { lockRegion(largeInteger(tell64()), length, flags); }

void OsFile::unlockRegion(LARGE_INTEGER offset, LARGE_INTEGER length) {
  OVERLAPPED overlapped = overlappedAt(offset);
  if (!FileServices().__UnlockFileEx(handle_, 0, length.u.LowPart, static_cast<DWORD>(length.u.HighPart),
                                     &overlapped)) {
    raiseTransferError(GetLastError(), "Could not unlock region of file '%s': %d %s");
  }
}

// The region starts at the current position, so the file must stand where it stood when the region
// was locked. After a lock at 100 and a read of 50 bytes this would name a region at 150, which
// does not match the lock.
void OsFile::unlockRegion(LARGE_INTEGER length) { unlockRegion(largeInteger(tell64()), length); }

// The format must take the path as %s, the error as %d and the system's text as %s, in this order.
void OsFile::raiseTransferError(DWORD error, const char* format) const {
  throw VaultUtilities::Error(kModule, kError, format, path_.c_str(), static_cast<int>(error),
                              systemText(error).c_str());
}

// Another holder's region lock shows up only when data is transferred, so reads and writes report
// it as FileLockException too.
void OsFile::raiseDataError(DWORD error, const char* format) const {
  if (error == kLockViolation || error == kSharingViolation) throw FileLockException(path_, error);
  raiseTransferError(error, format);
}

void OsFile::writeData(const void* data, std::uint64_t length) {
  // A length that does not fit 32 bits throws here, before anything is written.
  const DWORD toWrite = boost::numeric_cast<DWORD>(length);
  DWORD written = 0;
  // When transfers on this handle are being counted, the write takes the FileServices way even if
  // an appender exists.
  const bool direct = appender_ && !FileServices::countsTransfers(handle_);
  if (!(direct ? appender_.append(data, toWrite, &written)
               : FileServices().__WriteFile(handle_, data, toWrite, &written, nullptr))) {
    raiseDataError(GetLastError(), "Error writing file '%s': %d %s");
  }
  // The call can succeed and still write less; that counts as a failure, though part of the data
  // is then in the file.
  if (written != toWrite) {
    throw VaultUtilities::Error(kModule, kError, "Could not write entire buffer, file '%s'", path_.c_str());
  }
}

std::uint64_t OsFile::readData(void* buffer, std::uint64_t length) {
  const DWORD toRead = boost::numeric_cast<DWORD>(length);
  DWORD read = 0;
  if (!FileServices().__ReadFile(handle_, buffer, toRead, &read, nullptr)) {
    raiseDataError(GetLastError(), "Error reading file '%s': %d %s");
  }
  // A short count is passed on without an error; readAll is the place that insists on the full
  // length.
  return read;
}

std::uint64_t OsFile::setPosition(std::int64_t offset, std::uint32_t origin) {
  LARGE_INTEGER position = largeInteger(0);
  if (!FileServices().__SetFilePointerEx(handle_, largeInteger(offset), &position, origin)) {
    // Saved first, since building the message calls other functions that may change the last
    // error.
    const DWORD error = GetLastError();
    throw VaultUtilities::Error(kModule, kError, "Could not set file pointer to position %lld, file '%s': %d %s",
                                static_cast<long long>(offset), path_.c_str(), static_cast<int>(error),
                                systemText(error).c_str());
  }
  // The new position from the start of the file, whatever the origin was: -1 from the current
  // position 5 gives 4.
  return static_cast<std::uint64_t>(position.QuadPart);
}

std::uint64_t OsFile::getPosition() {
  LARGE_INTEGER position = largeInteger(0);
  // A move by zero bytes from the current position changes nothing and reports where the handle
  // stands.
  if (!FileServices().__SetFilePointerEx(handle_, largeInteger(0), &position, FILE_CURRENT)) {
    raiseTransferError(GetLastError(), "Could not determine current pointer, file '%s': %d %s");
  }
  return static_cast<std::uint64_t>(position.QuadPart);
}

std::uint64_t OsFile::getFileSize() {
  LARGE_INTEGER size = largeInteger(0);
  if (!FileServices().__GetFileSizeEx(handle_, &size)) {
    raiseTransferError(GetLastError(), "Could not determine file size, file '%s': %d %s");
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

void OsFile::flushData() {
  // What was not made durable must not be reported as saved.
  if (!FileServices().__FlushFileBuffers(handle_)) {
    raiseTransferError(GetLastError(), "Could not flush file '%s' (OS error %d): %s");
  }
}
