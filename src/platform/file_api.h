#pragma once
// Win32 file handles over POSIX descriptors, on Windows paths (path_map.h),
// every failure setting the Windows last error (last_error.h).
//
// CreateFileA follows the Windows rules for access, share mode and
// disposition. Share modes hold between handles of any threads and
// processes (share_lock.h): an open that another open's share mode forbids,
// or whose share mode forbids an access another open has, fails with
// ERROR_SHARING_VIOLATION. Opens with no data access (attributes only) take
// no part, as on Windows. Read-only files (FILE_ATTRIBUTE_READONLY, see
// file_attributes.h) refuse write and delete access with ERROR_ACCESS_DENIED
// whoever asks.
//
// Byte-range locks (LockFile, LockFileEx) belong to the handle that took
// them and conflict with every other handle, in this process or another;
// they are released by UnlockFile(Ex) with the same range or by closing.
// Reads and writes honour them as Windows does: another handle's exclusive
// lock refuses reads and writes of its bytes, a shared lock refuses writes
// of anyone (ERROR_LOCK_VIOLATION). Ranges reaching above 2^63 - 256 are
// cut there; no file grows that large.
//
// A file handle is closed with platform::file_close, which the process-wide
// CloseHandle dispatches to for the handles platform::is_file_handle accepts.

#include <memory>

#include "platform/file_types.h"

HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition, DWORD flags_and_attributes,
                   HANDLE template_file);

// With an OVERLAPPED record the transfer starts at its offset (the handle
// is still synchronous); the file pointer ends after the bytes moved.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written, LPOVERLAPPED overlapped);

DWORD SetFilePointer(HANDLE file, LONG distance_to_move, LONG* distance_to_move_high, DWORD move_method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance_to_move, LARGE_INTEGER* new_file_pointer, DWORD move_method);
DWORD GetFileSize(HANDLE file, DWORD* file_size_high);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* file_size);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetFileType(HANDLE file);

BOOL LockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD bytes_low, DWORD bytes_high);
BOOL UnlockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD bytes_low, DWORD bytes_high);
// The range starts at the OVERLAPPED record's offset, which is required.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);

BOOL GetFileTime(HANDLE file, FILETIME* creation_time, FILETIME* last_access_time, FILETIME* last_write_time);
BOOL SetFileTime(HANDLE file, const FILETIME* creation_time, const FILETIME* last_access_time,
                 const FILETIME* last_write_time);

namespace platform {

// Whether `handle` is a live file handle of CreateFileA.
bool is_file_handle(HANDLE handle);

// Closes a file handle: its byte-range locks and share-mode marks go, a
// FILE_FLAG_DELETE_ON_CLOSE file is removed. FALSE with ERROR_INVALID_HANDLE
// for anything else. This is what CloseHandle does for file handles.
BOOL file_close(HANDLE handle);

// The POSIX descriptor behind a file handle, or -1 (for tests and tools).
int file_descriptor(HANDLE handle);

// Starts writing a file's changed bytes to the disk without waiting, so
// that a later FlushFileBuffers finds less to wait for. Advice only: it
// makes nothing durable and does nothing for a handle without write access.
void file_start_write_back(HANDLE handle);

// A writer's hold on an append-only file handle (FILE_APPEND_DATA without
// other write access): each append is what WriteFile does with it, one
// write(2) on the O_APPEND descriptor, without looking the handle up again.
// The handle's position and every other use of it stay as WriteFile leaves
// them. Empty for any other handle; keeps the descriptor open while held.
class FileAppender {
 public:
  FileAppender() = default;
  static FileAppender of(HANDLE handle);

  explicit operator bool() const { return static_cast<bool>(file_); }
  // As WriteFile: FALSE with the last error set on a failure.
  BOOL append(const void* buffer, DWORD bytes, DWORD* bytes_written);

 private:
  std::shared_ptr<void> file_;
};

}  // namespace platform
