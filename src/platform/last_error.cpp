/*
 * Turns errno values into Win32 error numbers and keeps the last one per thread. The two setters
 * compute a number through their mapping function, store it with SetLastError and also return it,
 * while the mapping functions leave the stored value alone. The path variant looks at the file
 * system only for ENOENT and otherwise defers to the plain mapping.
 */
#include "platform/last_error.h"

#include <sys/stat.h>

#include <cerrno>

namespace {
thread_local DWORD t_last_error = 0;

struct ErrorText {
  DWORD number;
  const char* text;
};

// Each VAULT_WIN_ERROR row of the included table expands to one entry here, so the macro must be
// defined just before the include.
const ErrorText kErrorTexts[] = {
#define VAULT_WIN_ERROR(name, number, text) {number, text},
#include "platform/win_error_table.inc"
#undef VAULT_WIN_ERROR
};
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

namespace platform {

DWORD win_error_from_errno(int err, ErrnoContext context) {
  switch (err) {
    // An err of 0 maps to success, so passing it to set_last_error_from_errno clears the thread's
    // last error.
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return context == ErrnoContext::Directory ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return context == ErrnoContext::File ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_BUSY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ESPIPE: return ERROR_SEEK;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EAGAIN:
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ENODEV:
    case ENXIO: return ERROR_NOT_READY;
    // A link error of a FUSE or network file system (its server gone, a
    // handle the server no longer knows) is of the moment, not damage of
    // the medium: once the mount is back, the same call may pass.
    case ENOTCONN:
    case ESTALE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETRESET:
    case ENOLINK:
    case ECOMM: return ERROR_NETNAME_DELETED;
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED: return ERROR_REM_NOT_LIST;
    // EIO lands here with every errno not listed above, and callers read it as damage; a passing
    // failure needs its own case.
    default: return ERROR_IO_DEVICE;
  }
}

DWORD win_error_for_path(int err, const std::string& posix_path, ErrnoContext context) {
  if (err == ENOENT) {
    std::string::size_type slash = posix_path.find_last_of('/');
    // For "/a/b/c" the parent checked is "/a/b". A bare name or one directly under "/" has no
    // parent to check and stays ERROR_FILE_NOT_FOUND.
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      std::string parent = posix_path.substr(0, slash);
      // This stat may overwrite errno, which does no harm because err was passed by value.
      if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
  }
  return win_error_from_errno(err, context);
}

DWORD set_last_error_from_errno(int err, ErrnoContext context) {
  DWORD error = win_error_from_errno(err, context);
  SetLastError(error);
  return error;
}

DWORD set_last_error_for_path(int err, const std::string& posix_path, ErrnoContext context) {
  DWORD error = win_error_for_path(err, posix_path, context);
  SetLastError(error);
  return error;
}

const char* win_error_text(DWORD error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.number == error) return entry.text;
  }
  return nullptr;
}

}  // namespace platform
