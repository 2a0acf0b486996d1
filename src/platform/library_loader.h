#pragma once
// Loading the system's libraries by their Windows names: "Name.dll" is
// loaded as libName.so from a directory the caller chooses, with an
// absolute path, and bound by exported extern "C" names.

#include <string>

#include "platform/win_types.h"

namespace platform {

// The file name a Windows library name maps to: "Mestrid.dll" -> "libMestrid.so".
std::string library_file_name(const std::string& windows_name);

// Loads `name` from `directory` (a POSIX directory when it starts with '/',
// else a Windows path; empty: the directory of the shared library itself).
// A name with a directory part is loaded from there. Returns null with the
// last error ERROR_MOD_NOT_FOUND (or the path error) on failure.
HMODULE load_library(const std::string& directory, const std::string& name);

// The exported function `symbol`, or null with the last error ERROR_PROC_NOT_FOUND.
FARPROC get_proc_address(HMODULE module, const char* symbol);

BOOL free_library(HMODULE module);

// The loader's text for this thread's last failure (for logs).
std::string last_loader_error();

// The POSIX directory holding the library or program that contains `address`.
std::string module_directory(const void* address);
// The absolute POSIX path of that library or program ("" when unknown).
std::string module_path(const void* address);

}  // namespace platform
