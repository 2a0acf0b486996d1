#pragma once
// LibrarySearchPath: loads the system's own libraries ("Mestrid.dll") from
// the directory the settings choose. "UseLocalLibraries" 0 (the default)
// takes the program directory "QO_PROG:\", 2 the setting
// "UseLocalLibrariesPath" (empty: the default), anything else the default:
// the directory of the shared library itself. There is no process-wide DLL
// directory here: the guard keeps its choice, from its first load to its
// end, and other guards are not touched by it.

#include <string>

#include "platform/win_types.h"

class LibrarySearchPath {
 public:
  LibrarySearchPath() = default;
  LibrarySearchPath(const LibrarySearchPath&) = delete;
  LibrarySearchPath& operator=(const LibrarySearchPath&) = delete;
  ~LibrarySearchPath() = default;

  // Loads a library by its plain file name from the chosen directory
  // (choosing it first). Throws VaultUtilities::Error (module 1, message
  // 4099): "Could not load pool DLL: '%s', err=%d" for a library that does
  // not load or a name with a directory part (the loader's reason as the
  // causing error), "Could not set DLL directory: '%s', err=%d" for a chosen
  // directory that does not exist, "Unexpected nullptr name of the library
  // to load." for a null name.
  HMODULE loadVaultLibrary(const std::string& name);
  HMODULE loadVaultLibrary(const char* name);

  // The chosen directory (a Windows path, or a POSIX one from
  // "UseLocalLibrariesPath"); empty for the default.
  const std::string& directory() const { return directory_; }
  bool directorySet() const { return directorySet_; }

 protected:
  // The directory rule. Once a directory is set the settings are not read
  // again; with another "UseLocalLibraries" nothing is set and the next
  // load reads them again.
  void setLibraryPath();

 private:
  bool directorySet_ = false;
  std::string directory_;
};
