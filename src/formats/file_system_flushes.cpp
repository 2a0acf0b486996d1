/*
 * Groups folders by the device number stat reports and syncs each device through one of its
 * folders. add resolves a path and records it, and flush works through the records, dropping each
 * after its sync succeeds. A failure therefore leaves that device and those after it for another
 * call.
 */
#include "formats/file_system_flushes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "platform/file_io.h"
#include "platform/path_map.h"

namespace {

std::runtime_error flushFailed(const std::string& directory, int error) {
  return std::runtime_error(
      VaultUtilities::formatMessage("Failed to flush the files in %s: err = %d", directory.c_str(), error));
}

}  // namespace

void FileSystemFlushes::add(const std::string& directory) {
  std::string folder;
  sys_trans(folder, directory);
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  std::string posix;
  if (!platform::to_posix_path(folder, posix)) return;
  struct stat seen;
  if (::stat(posix.c_str(), &seen) != 0) throw flushFailed(directory, errno);
  // emplace keeps the first folder noted on a device, so that one is opened and named in errors.
  systems_.emplace(seen.st_dev, std::make_pair(posix, directory));
}

void FileSystemFlushes::flush() {
  for (auto it = systems_.begin(); it != systems_.end(); it = systems_.erase(it)) {
    const int folder = ::open(it->second.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = folder >= 0 && platform::io::sync_file_system(folder) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (folder >= 0) ::close(folder);
    if (!flushed) throw flushFailed(it->second.second, error);
  }
}
