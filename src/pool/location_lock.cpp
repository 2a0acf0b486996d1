/*
 * Takes, strengthens and gives up a lock on a storage folder through two bytes of one file in it.
 * A request is turned into a folder, a lock elsewhere is released, and attempt() opens the file
 * and tries the byte locks until it succeeds or runs out of tries. The mode, the location and the
 * handle belong together: the mode is set only once all its bytes are held, and a failed request
 * clears the three.
 */
#include "pool/location_lock.h"

#include <stdexcept>

#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "foundation/name_engine.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/case_blind.h"
#include "platform/last_error.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kModule = 1;
constexpr int kInfo = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;

const char* modeText(int mode) {
  switch (mode) {
    case LocationLock::READ_LOCK_MODE:
      return "read only shared lock";
    case LocationLock::WRITE_LOCK_MODE:
      return "read write exclusive lock";
    default:
      return "unknown lock";
  }
}

// Readers and writers meet at offset 0, writers alone at offset 1. Windows lets a range beyond the
// end of a file be locked, so the file can stay empty.
OVERLAPPED byteAt(bool readByte) {
  OVERLAPPED position = {};
  position.Offset = readByte ? 0 : 1;
  return position;
}

// A location's folder spelt as peers spell it, with its trailing backslash:
// "D:\pools\loc1" and "D:\pools\loc1\" are one location with one lock file.
std::string folderOf(const std::string& location) {
  std::string folder = location;
  AddTrailingSlash(folder);
  return folder;
}

// Zero counts as given, which tryLock() relies on for its wait of 0 seconds.
int setting(const char* name, int given, unsigned defaultValue) {
  if (given >= 0) return given;
  unsigned value = defaultValue;
  sys_getconfignum(name, &value, defaultValue);
  return static_cast<int>(value);
}

}  // namespace

const char* const LocationLock::LOCK_FILE_NAME = "PFLOCK.DAT";

LocationLock::LocationLock() {
  unsigned value = 0;
  sys_getconfignum("LocationLockDetails", &value, 0);
  details_ = value != 0;
}

// Delegating first makes the object complete, so the destructor still runs if lock() raises here.
LocationLock::LocationLock(const std::string& path, int mode, int waitSeconds, int retries) : LocationLock() {
  lock(path, mode, waitSeconds, retries);
}

LocationLock::~LocationLock() {
  try {
    release();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Error in Pool::Locking::LocationLock::~LocationLock: %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "Unknown error in Pool::Locking::LocationLock::~LocationLock");
  }
  closeFile();
}

// Can be called repeatedly, since the handle is emptied each time; release() and the destructor
// both end here.
void LocationLock::closeFile() {
  const HANDLE handle = static_cast<HANDLE>(file_);
  if (handle && handle != INVALID_HANDLE_VALUE) FileServices().__CloseHandle(file_);
  file_ = FileServicesHandle();
}

bool LocationLock::lockRange(bool readByte, bool exclusive, const std::string& fileName) {
  OVERLAPPED position = byteAt(readByte);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (!FileServices().__LockFileEx(file_, flags, 0, 1, 0, &position)) {
    // Read before closeFile(), which may overwrite the last error.
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return false;
    mode_ = NO_LOCK;
    closeFile();
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to obtain pool system lock. (%d)", static_cast<int>(error)));
  }
  if (details_) {
    log_show(kModule, kInfo, "Obtained %s %s lock %s ...", exclusive ? "exclusive" : "shared",
             readByte ? "read" : "write", fileName.c_str());
  }
  return true;
}

void LocationLock::unlockRange(bool readByte) {
  OVERLAPPED position = byteAt(readByte);
  if (!FileServices().__UnlockFileEx(file_, 0, 1, 0, &position)) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to release pool lock. (%d)", static_cast<int>(GetLastError())));
  }
  if (details_) log_show(kModule, kInfo, "Released %s lock ...", readByte ? "read" : "write");
}

void LocationLock::lock(const std::string& path, int mode, int waitSeconds, int retries) {
  lock(path, mode, false, waitSeconds, retries);
}

void LocationLock::lockOrContinue(const std::string& path, int mode) { lock(path, mode, true, -1, -1); }

// A failed try also drops a read lock already held on the location, because lock() clears the
// object on any error.
bool LocationLock::tryLock(const std::string& path, int mode) {
  try {
    lock(path, mode, false, 0, 1);
    return true;
  } catch (...) {
    return false;
  }
}

void LocationLock::lock(const std::string& path, int mode, bool goOn, int waitSeconds, int retries) {
  std::string translated;
  sys_trans(translated, path);
  const bool sameLocation = platform::equal_nocase(folderOf(translated), folderOf(location_));
  if (mode_ != NO_LOCK && !sameLocation) release();
  // With a write lock (2) held, a read request (1) for the same folder returns here and keeps the
  // stronger lock. For another folder release() has set the mode to 0, so the request goes on.
  if (!(mode > mode_ || (mode == mode_ && !sameLocation))) return;
  try {
    attempt(mode, goOn, setting("SecondaryLockWaitSeconds", waitSeconds, 60),
            setting("SecondaryLockNumRetries", retries, 120), path);
  } catch (...) {
    // After any error the object holds nothing.
    mode_ = NO_LOCK;
    location_.clear();
    closeFile();
    throw;
  }
}

void LocationLock::attempt(int mode, bool goOn, int waitSeconds, int retries, const std::string& path) {
  std::string translated;
  sys_trans(translated, path);
  location_ = translated;
  VFileName name(folderOf(translated).c_str());
  name.SetPart(NAM_CODE_FILEPART, LOCK_FILE_NAME);
  const std::string fileName = name.GetPath();
  if (details_) log_show(kModule, kInfo, "Request for %s at %s...", modeText(mode), fileName.c_str());

  FileServices services;
  const HANDLE open = static_cast<HANDLE>(file_);
  // A handle still open here means a read lock on this same folder that is to become a write lock.
  const bool upgrade = open && open != INVALID_HANDLE_VALUE;
  if (!upgrade) {
    // Sharing for reading and writing lets peers open the file together; they compete for its
    // bytes, not for the open. The first one creates it.
    file_ = services.__CreateFile(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    const HANDLE made = static_cast<HANDLE>(file_);
    if (!made || made == INVALID_HANDLE_VALUE) {
      const int error = static_cast<int>(GetLastError());
      file_ = FileServicesHandle();
      mode_ = NO_LOCK;
      location_.clear();
      // The caller gets no error here and must ask getMode() to learn that nothing is locked.
      if (goOn) {
        log_show(kModule, kWarning, "Failed to lock the pool system '%s' for reading.(%d) Continue...", path.c_str(),
                 error);
        return;
      }
      throw std::runtime_error(
          VaultUtilities::formatMessage("Failed to open %s lock file for writing.(%d)", fileName.c_str(), error));
    }
  }

  bool waited = false;
  bool done = false;
  // The wait follows each refused try, the last included: with 60 seconds and 120 tries, it takes
  // 7200 seconds before the error. A count of 0 raises without trying.
  for (int tries = 0; tries < retries && !done; ++tries) {
    if (mode == READ_LOCK_MODE) {
      done = lockRange(true, false, fileName);
    } else if (lockRange(false, true, fileName)) {
      // The shared lock on byte 0 must go first, as it would refuse the exclusive one even through
      // the same handle. Byte 1 stays held meanwhile and keeps other writers out.
      if (upgrade) unlockRange(true);
      done = lockRange(true, true, fileName);
      if (!done) {
        // Another reader still holds byte 0, so the upgrade goes back to its shared lock before it
        // waits.
        if (upgrade && !lockRange(true, false, fileName))
          throw std::runtime_error("Lost lock status. Cannot recover from failed lock.");
        unlockRange(false);
      }
    }
    if (done) break;
    if (!waited || details_) log_show(kModule, kInfo, "Resource lock. Waiting for access to the pool system...");
    waited = true;
    os_time::source().sleep(static_cast<DWORD>(waitSeconds) * 1000u);
  }
  if (!done) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to obtain pool file lock for %s after trying %d time(s).",
                                                           modeText(mode), retries));
  }
  mode_ = mode;
  if (waited || details_) log_show(kModule, kInfo, "Acquired resource lock. Continuing...");
}

void LocationLock::release() {
  const HANDLE open = static_cast<HANDLE>(file_);
  if (mode_ == NO_LOCK || !open || open == INVALID_HANDLE_VALUE) return;
  if (details_) log_show(kModule, kInfo, "Release request for %s at %s...", modeText(mode_), location_.c_str());
  const int held = mode_;
  const std::string location = location_;
  // Cleared before the unlocks, so that an unlock that raises leaves the object empty and a later
  // release() does nothing.
  mode_ = NO_LOCK;
  location_.clear();
  try {
    if (held == WRITE_LOCK_MODE) unlockRange(false);
    unlockRange(true);
  } catch (...) {
    closeFile();  // the locks end with the handle
    throw;
  }
  closeFile();
  if (details_) log_show(kModule, kInfo, "Lock released for %s at %s.", modeText(held), location.c_str());
}

void LocationLock::releaseRead() {
  if (mode_ == READ_LOCK_MODE) release();
}

}  // namespace Locking
}  // namespace Pool
