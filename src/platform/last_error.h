#pragma once
// The per-thread Win32 last error, and the mapping of errno values to it.

#include <string>

#include "platform/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD error);

namespace platform {

// What an EEXIST or ENOENT means depends on the call that failed.
enum class ErrnoContext {
  File,       // EEXIST -> ERROR_FILE_EXISTS
  Directory,  // EEXIST -> ERROR_ALREADY_EXISTS, ENOTDIR -> ERROR_DIRECTORY
  Object,     // EEXIST -> ERROR_ALREADY_EXISTS
};

// The Windows number for an errno value.
DWORD win_error_from_errno(int err, ErrnoContext context = ErrnoContext::File);

// Maps errno for a call on `posix_path`: a missing parent directory gives
// ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND, as on Windows.
DWORD win_error_for_path(int err, const std::string& posix_path,
                         ErrnoContext context = ErrnoContext::File);

// Sets the last error from errno (optionally for a path) and returns it.
DWORD set_last_error_from_errno(int err, ErrnoContext context = ErrnoContext::File);
DWORD set_last_error_for_path(int err, const std::string& posix_path,
                              ErrnoContext context = ErrnoContext::File);

// Our text for a Windows error number, or nullptr for a number we never produce.
const char* win_error_text(DWORD error);

}  // namespace platform
