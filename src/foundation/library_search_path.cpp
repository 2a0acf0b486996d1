/*
 * Chooses the directory a guard loads its libraries from and turns failures into errors that carry
 * a Windows code. A load first checks the name, then runs setLibraryPath if no choice is kept yet,
 * then hands directory and name to the platform loader. directorySet_ and directory_ carry the
 * choice from one load to the next.
 */
#include "foundation/library_search_path.h"

#include <sys/stat.h>

#include <stdexcept>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"
#include "platform/path_map.h"

namespace {

const int kFoundationModule = 1;
const unsigned kMessageError = 4099;

// The POSIX directory of a chosen directory text; false with the Windows error.
bool existingDirectory(const std::string& dir, DWORD& error) {
  std::string posix = dir;
  // Text starting with '/' is already a POSIX path; other text is translated first, and when that
  // fails the translator's own error is reported.
  if (dir[0] != '/' && !platform::to_posix_path(dir, posix)) {
    error = GetLastError();
    return false;
  }
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  error = S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
  return error == ERROR_SUCCESS;
}

[[noreturn]] void loadFailed(const std::string& name, DWORD error, const std::string& why) {
  VaultUtilities::Error failure(kFoundationModule, kMessageError, "Could not load pool DLL: '%s', err=%d", name.c_str(),
                                static_cast<int>(error));
  if (!why.empty()) failure.addChildError(std::runtime_error(why));
  throw failure;
}

}  // namespace

void LibrarySearchPath::setLibraryPath() {
  unsigned int mode = 0;
  sys_getconfignum("UseLocalLibraries", &mode, 0);
  std::string dir;
  if (mode == 0 && !directorySet_) {
    // An undefined QO_PROG leaves the text as "QO_PROG:\", which then fails the directory check
    // with err=123.
    sys_trans(dir, std::string(LogicalNames::QO_PROG) + ":\\");
  } else if (mode == 2) {
    sys_getconfigstr("UseLocalLibrariesPath", dir, "");
  } else {
    return;
  }
  DWORD error = ERROR_SUCCESS;
  if (!dir.empty() && !existingDirectory(dir, error)) {
    throw VaultUtilities::Error(kFoundationModule, kMessageError, "Could not set DLL directory: '%s', err=%d",
                                dir.c_str(), static_cast<int>(error));
  }
  // Set only after the check: a throw above leaves the guard without a choice, so the next load
  // tries again.
  directory_ = dir;
  directorySet_ = true;
}

HMODULE LibrarySearchPath::loadVaultLibrary(const std::string& name) {
  // A name from a configuration file stays inside the chosen directory.
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..") {
    loadFailed(name, ERROR_INVALID_NAME, "not a plain library file name");
  }
  if (!directorySet_) setLibraryPath();
  HMODULE module = platform::load_library(directory_, name);
  if (!module) loadFailed(name, GetLastError(), platform::last_loader_error());
  return module;
}

HMODULE LibrarySearchPath::loadVaultLibrary(const char* name) {
  if (!name) {
    throw VaultUtilities::Error(kFoundationModule, kMessageError,
                                std::string("Unexpected nullptr name of the library to load."));
  }
  // The explicit std::string selects the other overload; passing the pointer on would call this
  // one again without end.
  return loadVaultLibrary(std::string(name));
}
