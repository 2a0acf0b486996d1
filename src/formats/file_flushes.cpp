#include "formats/file_flushes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "platform/file_io.h"
#include "platform/path_map.h"

void FileFlushes::add(const std::string& path) {
  std::string translated;
  sys_trans(translated, path);
  std::string posix;
  // Keyed by the file as found on disk: two spellings of one file are flushed once.
  if (!platform::to_posix_path(translated, posix)) return;
  files_.emplace(posix, translated);
  folders_.add(translated);
}

void FileFlushes::addFilesIn(const std::string& directory) {
  std::string folder;
  sys_trans(folder, directory);
  if (folder.empty()) return;
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  std::string posix;
  if (!platform::to_posix_path(folder, posix)) return;
  const int descriptor = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(descriptor >= 0 ? ::fdopendir(descriptor) : nullptr, ::closedir);
  if (!listing) {
    const int error = errno;
    if (descriptor >= 0) ::close(descriptor);
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to list the files in %s to flush them. err = %d", folder.c_str(), error));
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    struct stat seen;
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) {
      continue;
    }
    files_.emplace(posix + (posix.back() == '/' ? "" : "/") + entry->d_name, folder + entry->d_name);
  }
  folders_.add(folder);
}

void FileFlushes::flush() {
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) {
    // A file that is not there has nothing to flush: the step that uses
    // its name reports it.
    if (!platform::io::sync_file_data(it->first) && errno != ENOENT) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("Failed to flush the file %s. err = %d", it->second.c_str(), errno));
    }
  }
  // The names last: a folder's flush makes durable the names its files
  // were given, and the files' own flushes do not.
  folders_.flush();
}
