/*
 * Declares the provider that maps the FileServicesIf operations onto Win32. Opening calls return a
 * FileServicesHandle by value, and the calls that work on an open file or search take it by
 * reference. Failure shows in the return value, whose form differs from call to call, with the
 * cause usually in the thread's last error. Instances must be under shared ownership before they
 * open anything, and derived providers can reuse the protected helper to wrap handles in the same
 * way.
 */
#pragma once
// VaultStorageApi::WinApiFileServices, the provider of kind 3: every
// operation is exactly one Win32 call with its result and last error; no
// retries, no log lines, no event-log entries. The local provider builds on
// it for the operations it does not retry.

#include "storage_io/file_services_if.h"

namespace VaultStorageApi {

// Has no data members of its own; what calls share is kept by the system, such as the current
// directory of the process and the last error of the thread.
class WinApiFileServices : public FileServicesIf {
 public:
  WinApiFileServices();
  ~WinApiFileServices() override;

  int getMode() override;
  BOOL __CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security) override;
  BOOL __CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) override;
  // The result counts characters without the terminator on success, but with it when the buffer is
  // too small: for "C:\Temp" that is 7 or 8. A result not below length therefore means the buffer
  // was not filled.
  DWORD __GetCurrentDirectory(DWORD length, char* buffer) override;
  BOOL __RemoveDirectory(const char* path) override;
  // Affects the whole process, so relative paths used by other threads shift too.
  BOOL __SetCurrentDirectory(const char* path) override;
  BOOL __GetDiskFreeSpace(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                          DWORD* totalClusters) override;
  BOOL __GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                            ULARGE_INTEGER* totalFree) override;
  BOOL __CopyFile(const char* existing, const char* newName, BOOL failIfExists) override;
  // A failed create still returns a wrapper, one around INVALID_HANDLE_VALUE.
  FileServicesHandle __CreateFile(const char* name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, FileServicesHandle templateFile) override;
  BOOL __DeleteFile(const char* path) override;
  BOOL __FindClose(FileServicesHandle& handle) override;
  FileServicesHandle __FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData) override;
  FileServicesHandle __FindFirstFileEx(const char* pattern, FINDEX_INFO_LEVELS level,
                                       LPWIN32_FIND_DATAA findData) override;
  BOOL __FindNextFile(FileServicesHandle& handle, LPWIN32_FIND_DATAA findData) override;
  BOOL __FlushFileBuffers(FileServicesHandle& handle) override;
  // Failure is INVALID_FILE_ATTRIBUTES, which has all bits set; testing FILE_ATTRIBUTE_DIRECTORY
  // without ruling it out first takes a missing path for a directory.
  DWORD __GetFileAttributes(const char* path) override;
  BOOL __GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) override;
  DWORD __GetFileSize(FileServicesHandle& handle, DWORD* sizeHigh) override;
  BOOL __GetFileSizeEx(FileServicesHandle& handle, LARGE_INTEGER* size) override;
  UINT __GetTempFileName(const char* directory, const char* prefix, UINT unique, char* name) override;
  // The range starts at the offset inside overlapped, and its length is split in two halves:
  // bytesLow 0 with bytesHigh 1 covers 4294967296 bytes.
  BOOL __LockFileEx(FileServicesHandle& handle, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                    LPOVERLAPPED overlapped) override;
  BOOL __MoveFileEx(const char* existing, const char* newName, DWORD flags) override;
  BOOL __ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read,
                  LPOVERLAPPED overlapped) override;
  // Cuts or extends the file at its current pointer, so the pointer has to be placed first.
  BOOL __SetEndOfFile(FileServicesHandle& handle) override;
  BOOL __SetFileAttributes(const char* path, DWORD attributes) override;
  DWORD __SetFilePointer(FileServicesHandle& handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) override;
  BOOL __SetFilePointerEx(FileServicesHandle& handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                          DWORD moveMethod) override;
  BOOL __UnlockFileEx(FileServicesHandle& handle, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                      LPOVERLAPPED overlapped) override;
  BOOL __WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                   LPOVERLAPPED overlapped) override;
  BOOL __CloseHandle(FileServicesHandle& handle) override;
  int __SHFileOperation(LPSHFILEOPSTRUCTA operation) override;
  // No buffer length is passed, so path must have room for MAX_PATH characters. The result is an
  // HRESULT, where S_OK is 0; testing it like a BOOL turns the meaning round.
  HRESULT __SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path) override;
  BOOL __SHGetSpecialFolderPath(HWND window, char* path, int folder, BOOL create) override;
  // Answers a Win32 error code, with ERROR_SUCCESS (0) for success, unlike __CreateDirectory,
  // where 0 is failure.
  int __SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security) override;
  BOOL __PathFileExists(const char* path) override;
  BOOL __PathIsDirectory(const char* path) override;
  BOOL __PathIsDirectoryEmpty(const char* path) override;

 protected:
  // The handle a create answers: this provider, the OS handle and the
  // re-creation record (full after success, empty after failure).
  FileServicesHandle makeCreatedHandle(HANDLE handle, const char* name, DWORD access, DWORD shareMode,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                       HANDLE templateFile);
};

}  // namespace VaultStorageApi
