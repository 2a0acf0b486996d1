/*
 * Collects the folders of changed files in a map keyed by POSIX path, then syncs them one by one;
 * mapping a path and syncing a folder both raise on failure, so a lost mount cannot pass for a
 * finished flush.
 */
#include "formats/folder_flushes.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/path_map.h"

bool mappedForFlush(const std::string& windows, std::string& posix, const char* what) {
  if (platform::to_posix_path(windows, posix)) return true;
  // Saved first, since the calls below may overwrite errno.
  const int error = errno;
  if (!platform::look_failed(GetLastError())) return false;
  throw std::runtime_error(
      VaultUtilities::formatMessage("Failed to flush the %s %s. err = %d", what, windows.c_str(), error));
}

void FolderFlushes::add(const std::string& path) {
  std::string translated;
  sys_trans(translated, path);
  const std::string::size_type end = translated.find_last_of("\\/");
  if (end == std::string::npos) return;
  std::string folder = translated.substr(0, end);
  // Cutting "C:\root.dat" at index 2 leaves "C:", which in Windows means the drive's current
  // folder.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // a file in the drive's root
  std::string posix;
  // Keyed by the folder as found on disk: two spellings of one folder are flushed once.
  if (mappedForFlush(folder, posix, "folder")) folders_.emplace(posix, folder);
}

void FolderFlushes::flush() {
  // Erasing follows a successful sync, so a throw leaves the failed folder and those after it for
  // another call.
  for (auto it = folders_.begin(); it != folders_.end(); it = folders_.erase(it)) {
    if (!platform::io::sync_folder(it->first)) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("Failed to flush the folder %s. err = %d", it->second.c_str(), errno));
    }
  }
}

void FolderFlushes::forgetOn(std::uint64_t device) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    struct stat seen;
    // A folder that stat cannot reach stays noted, so flush still attempts it.
    const bool there = ::stat(it->first.c_str(), &seen) == 0 && static_cast<std::uint64_t>(seen.st_dev) == device;
    it = there ? folders_.erase(it) : std::next(it);
  }
}
