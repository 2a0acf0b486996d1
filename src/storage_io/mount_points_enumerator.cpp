/*
 * Walks the computer's volumes with the Win32 volume search and gives a mount path for the fixed
 * ones. getNext drives the walk: findVolume steps the search, findValidVolume drops other drive
 * types, and getVolumeMountPoint turns the current volume name into a path. The search handle and
 * current volume carry the position from call to call.
 */
#include "storage_io/mount_points_enumerator.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "platform/volume_api.h"

namespace VaultUtilities {

namespace {

constexpr DWORD kNameBuffer = MAX_PATH;

// Keeps drives without media from raising system dialogs while it lives.
class ErrorModeGuard {
 public:
  // SetErrorMode returns the mode it replaces, which the destructor puts back. The mode belongs to
  // the whole process, so other threads are affected while a guard lives.
  ErrorModeGuard() : previous(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
  ~ErrorModeGuard() { SetErrorMode(previous); }
  ErrorModeGuard(const ErrorModeGuard&) = delete;
  ErrorModeGuard& operator=(const ErrorModeGuard&) = delete;

 private:
  UINT previous;
};

}  // namespace

MountPointsEnumerator::MountPointsEnumerator() : searchHandle(INVALID_HANDLE_VALUE), testMountPoints(false) {
  // Read once here, so a later change of the setting does not reach an existing enumerator.
  unsigned value = 0;
  sys_getconfignum("TestMountPoints", &value, 0);
  testMountPoints = value != 0;
}

MountPointsEnumerator::~MountPointsEnumerator() {
  // An exception leaving a destructor would end the program, so it is logged instead.
  try {
    close();
  } catch (const std::exception& error) {
    log_show(nullptr, 1, 4099,
             std::string("Error in VaultUtilities::MountPointsEnumerator::~MountPointsEnumerator: ") + error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099,
             std::string("Unknown error in VaultUtilities::MountPointsEnumerator::~MountPointsEnumerator"));
  }
  if (searchHandle != INVALID_HANDLE_VALUE) FindVolumeClose(searchHandle);
}

void MountPointsEnumerator::open() { close(); }

void MountPointsEnumerator::close() {
  if (searchHandle != INVALID_HANDLE_VALUE) {
    FindVolumeClose(searchHandle);
    searchHandle = INVALID_HANDLE_VALUE;
  }
  currentVolume.clear();
}

bool MountPointsEnumerator::getNext(VFileName& mountPath) {
  ErrorModeGuard guard;
  while (findValidVolume()) {
    const std::string path = getVolumeMountPoint();
    // A volume without a mount path is passed over and does not end the walk.
    if (path.empty()) continue;
    mountPath = path;
    return true;
  }
  return false;
}

bool MountPointsEnumerator::findVolume() {
  char name[kNameBuffer] = {};
  BOOL found;
  if (searchHandle == INVALID_HANDLE_VALUE) {
    HANDLE search = FindFirstVolumeA(name, kNameBuffer);
    found = search != INVALID_HANDLE_VALUE;
    // Stored on success alone: after a failed first search the handle stays invalid and the next
    // call begins a new search.
    if (found) searchHandle = search;
  } else {
    found = FindNextVolumeA(searchHandle, name, kNameBuffer);
  }
  if (!found) {
    const DWORD error = GetLastError();
    currentVolume.clear();
    // Both codes count as the normal end. An open handle is kept there, so the walk restarts only
    // through open or close.
    if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND) {
      throw std::runtime_error(formatMessage("findVolume failed with %d", static_cast<int>(error)));
    }
    return false;
  }
  currentVolume = name;
  return true;
}

bool MountPointsEnumerator::findValidVolume() {
  while (findVolume()) {
    if (isValidVolume(currentVolume)) return true;
  }
  return false;
}

bool MountPointsEnumerator::isValidVolume(const std::string& volume) {
  return GetDriveTypeA(volume.c_str()) == DRIVE_FIXED;
}

std::string MountPointsEnumerator::getVolumeMountPoint() const {
  char names[kNameBuffer] = {};
  DWORD length = 0;
  if (!GetVolumePathNamesForVolumeNameA(currentVolume.c_str(), names, kNameBuffer, &length)) return std::string();
  if (names[0] == '\0') return std::string();
  if (testMountPoints) {
    for (const char* name = names; *name; name += std::strlen(name) + 1) {
      if (std::strlen(name) > 3) return name;
    }
  }
  // The conversion stops at the first terminator, so this is the first path of the list.
  return names;
}

}  // namespace VaultUtilities
