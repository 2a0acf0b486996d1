/*
 * Reads, replaces, removes and lists files named by Windows paths. Reading, replacing and removing
 * turn the path into a POSIX one through posixOfNew and hand that to the platform layer, while
 * listing passes its pattern to forEachMatch. The functions share no state, and a failure is
 * raised; only a read whose file is missing is told by the return value.
 */
#include "formats/mount_files.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "foundation/error.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"
#include "platform/owned_file.h"
#include "platform/path_map.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"

namespace Pool {

std::string posixOfNew(const std::string& windowsPath) {
  std::string posix;
  if (platform::to_posix_path_of_new(windowsPath, posix)) return posix;
  // Saved first, as the calls that follow may change errno before the message is built.
  const int error = errno;
  if (platform::look_failed(GetLastError())) {
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot look at %s: err = %d", windowsPath.c_str(), error));
  }
  throw std::runtime_error("Invalid path " + windowsPath);
}

bool readWholeFile(const std::string& shown, const std::string& windowsPath, std::size_t largest, std::string& text) {
  std::optional<std::string> found;
  try {
    // The path is mapped inside the try, so that a refusal by posixOfNew is also raised under the
    // name `shown`.
    found = platform::read_regular_file(posixOfNew(windowsPath), largest);
  } catch (const std::runtime_error& refused) {
    throw std::runtime_error(shown + " cannot be read: " + refused.what());
  }
  if (!found) return false;
  text = std::move(*found);
  return true;
}

void replaceDurably(const std::string& windowsPath, const std::string& text) {
  if (!platform::replace_file(posixOfNew(windowsPath), text)) {
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot write %s: err = %d", windowsPath.c_str(), errno));
  }
}

void removeDurably(const std::string& directory, const char* name) {
  const std::string path = directory + name;
  if (!platform::remove_durably(posixOfNew(path))) {
    throw std::runtime_error(VaultUtilities::formatMessage("Cannot delete %s: err = %d", path.c_str(), errno));
  }
}

std::vector<std::string> filesMatching(const std::string& pattern, bool stopAtDirectory) {
  std::vector<std::string> names;
  forEachMatch(pattern, FindExInfoStandard, [&](const WIN32_FIND_DATAA& found) {
    // The returned value tells the walk whether to go on. Names gathered before a directory that
    // ends it are kept.
    if (IsDir(found.dwFileAttributes)) return !stopAtDirectory;
    names.push_back(found.cFileName);
    return true;
  });
  return names;
}

}  // namespace Pool
