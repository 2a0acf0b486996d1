#include "formats/file_flushes.h"

#include <cerrno>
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
