/*
 * Passes each operation to its Win32 counterpart, the ANSI variant for char paths, and hands the
 * result back as it came. Calls that open something wrap the OS handle in a FileServicesHandle,
 * built with a shared pointer to this provider and a HandleRecreationInfo; later operations unwrap
 * it through os(). The open calls save the thread's last error around that wrapping, since callers
 * read it after the return. A successful __CloseHandle clears the record again.
 */
#include "storage_io/win_api_file_services.h"

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/find_files.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"

namespace VaultStorageApi {

namespace {
HANDLE os(const FileServicesHandle& handle) { return static_cast<void*>(handle); }
}  // namespace

WinApiFileServices::WinApiFileServices() = default;
WinApiFileServices::~WinApiFileServices() = default;

int WinApiFileServices::getMode() { return 3; }

BOOL WinApiFileServices::__CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security) {
  return CreateDirectoryW(path, security);
}

BOOL WinApiFileServices::__CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) {
  return CreateDirectoryA(path, security);
}

DWORD WinApiFileServices::__GetCurrentDirectory(DWORD length, char* buffer) {
  return GetCurrentDirectoryA(length, buffer);
}

BOOL WinApiFileServices::__RemoveDirectory(const char* path) { return RemoveDirectoryA(path); }

BOOL WinApiFileServices::__SetCurrentDirectory(const char* path) { return SetCurrentDirectoryA(path); }

BOOL WinApiFileServices::__GetDiskFreeSpace(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                            DWORD* freeClusters, DWORD* totalClusters) {
  return GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
}

BOOL WinApiFileServices::__GetDiskFreeSpaceEx(const char* directory, ULARGE_INTEGER* freeToCaller,
                                              ULARGE_INTEGER* total, ULARGE_INTEGER* totalFree) {
  return GetDiskFreeSpaceExA(directory, freeToCaller, total, totalFree);
}

BOOL WinApiFileServices::__CopyFile(const char* existing, const char* newName, BOOL failIfExists) {
  return CopyFileA(existing, newName, failIfExists);
}

FileServicesHandle WinApiFileServices::makeCreatedHandle(HANDLE handle, const char* name, DWORD access, DWORD shareMode,
                                                         LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                         HANDLE templateFile) {
  HandleRecreationInfo info;
  // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null, so a null test here would
  // record a failed create as an open file.
  if (handle != INVALID_HANDLE_VALUE) {
    info.fileName = name ? name : "";
    info.desiredAccess = access;
    info.shareMode = shareMode;
    // Copies the structure and not the pointer, so the record does not depend on the caller's
    // SECURITY_ATTRIBUTES object staying alive. With null the field keeps its default.
    if (security) info.securityAttributes = *security;
    info.creationDisposition = disposition;
    info.flagsAndAttributes = flags;
    info.templateFile = templateFile;
  }
  // shared_from_this needs a provider already owned by a shared pointer, so an instance on the
  // stack cannot hand out handles.
  return FileServicesHandle(shared_from_this(), info, handle);
}

FileServicesHandle WinApiFileServices::__CreateFile(const char* name, DWORD access, DWORD shareMode,
                                                    LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                    FileServicesHandle templateFile) {
  HANDLE handle = CreateFileA(name, access, shareMode, security, disposition, flags, os(templateFile));
  // Read at once, before another call can replace it. It matters on success too: with
  // CREATE_ALWAYS or OPEN_ALWAYS, ERROR_ALREADY_EXISTS tells the caller that the file was there
  // before.
  const DWORD error = GetLastError();
  FileServicesHandle made =
      makeCreatedHandle(handle, name, access, shareMode, security, disposition, flags, os(templateFile));
  // Restored last, because building the wrapper copies strings and may allocate, which can change
  // the last error.
  SetLastError(error);
  return made;
}

BOOL WinApiFileServices::__DeleteFile(const char* path) { return DeleteFileA(path); }

// Search handles have their own closing call in Win32, so they end here and not in __CloseHandle.
BOOL WinApiFileServices::__FindClose(FileServicesHandle& handle) { return FindClose(os(handle)); }

FileServicesHandle WinApiFileServices::__FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData) {
  // At the standard info level the Ex call matches plain FindFirstFile, so both kinds of search
  // share one path that keeps the last error.
  return __FindFirstFileEx(pattern, FindExInfoStandard, findData);
}

FileServicesHandle WinApiFileServices::__FindFirstFileEx(const char* pattern, FINDEX_INFO_LEVELS level,
                                                         LPWIN32_FIND_DATAA findData) {
  HANDLE handle = FindFirstFileExA(pattern, level, findData, FindExSearchNameMatch, nullptr, 0);
  // ERROR_FILE_NOT_FOUND is how a caller tells "nothing matched" from other failures, so this
  // value has to outlast the wrapper's construction.
  const DWORD error = GetLastError();
  HandleRecreationInfo info;
  // A search records just its pattern; after a failure, or with a null pattern, the record stays
  // empty.
  if (handle != INVALID_HANDLE_VALUE && pattern) info.fileName = pattern;
  FileServicesHandle made(shared_from_this(), info, handle);
  SetLastError(error);
  return made;
}

BOOL WinApiFileServices::__FindNextFile(FileServicesHandle& handle, LPWIN32_FIND_DATAA findData) {
  // FALSE with ERROR_NO_MORE_FILES is the normal end of a search, so a step added after this call
  // must not disturb the last error.
  return FindNextFileA(os(handle), findData);
}

BOOL WinApiFileServices::__FlushFileBuffers(FileServicesHandle& handle) { return FlushFileBuffers(os(handle)); }

DWORD WinApiFileServices::__GetFileAttributes(const char* path) { return GetFileAttributesA(path); }

BOOL WinApiFileServices::__GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) {
  return GetFileAttributesExA(path, level, information);
}

DWORD WinApiFileServices::__GetFileSize(FileServicesHandle& handle, DWORD* sizeHigh) {
  // When sizeHigh is given, INVALID_FILE_SIZE can also be a true low half: a size of 0x1FFFFFFFF
  // gives low 0xFFFFFFFF and high 1. The last error then decides, NO_ERROR meaning success.
  return GetFileSize(os(handle), sizeHigh);
}

BOOL WinApiFileServices::__GetFileSizeEx(FileServicesHandle& handle, LARGE_INTEGER* size) {
  return GetFileSizeEx(os(handle), size);
}

UINT WinApiFileServices::__GetTempFileName(const char* directory, const char* prefix, UINT unique, char* name) {
  return GetTempFileNameA(directory, prefix, unique, name);
}

BOOL WinApiFileServices::__LockFileEx(FileServicesHandle& handle, DWORD flags, DWORD reserved, DWORD bytesLow,
                                      DWORD bytesHigh, LPOVERLAPPED overlapped) {
  return LockFileEx(os(handle), flags, reserved, bytesLow, bytesHigh, overlapped);
}

BOOL WinApiFileServices::__MoveFileEx(const char* existing, const char* newName, DWORD flags) {
  return MoveFileExA(existing, newName, flags);
}

BOOL WinApiFileServices::__ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read,
                                    LPOVERLAPPED overlapped) {
  // On an overlapped handle, FALSE with ERROR_IO_PENDING means the read has started; buffer and
  // overlapped must then stay valid until it completes. __WriteFile behaves the same way.
  return ReadFile(os(handle), buffer, toRead, read, overlapped);
}

BOOL WinApiFileServices::__SetEndOfFile(FileServicesHandle& handle) { return SetEndOfFile(os(handle)); }

BOOL WinApiFileServices::__SetFileAttributes(const char* path, DWORD attributes) {
  return SetFileAttributesA(path, attributes);
}

DWORD WinApiFileServices::__SetFilePointer(FileServicesHandle& handle, LONG distanceLow, LONG* distanceHigh,
                                           DWORD moveMethod) {
  // INVALID_SET_FILE_POINTER is also a legal low half when distanceHigh is given, so the last
  // error decides, as in __GetFileSize.
  return SetFilePointer(os(handle), distanceLow, distanceHigh, moveMethod);
}

BOOL WinApiFileServices::__SetFilePointerEx(FileServicesHandle& handle, LARGE_INTEGER distance,
                                            LARGE_INTEGER* newPosition, DWORD moveMethod) {
  return SetFilePointerEx(os(handle), distance, newPosition, moveMethod);
}

BOOL WinApiFileServices::__UnlockFileEx(FileServicesHandle& handle, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                                        LPOVERLAPPED overlapped) {
  // The range must match an earlier lock exactly; two adjacent locks cannot be released as one.
  return UnlockFileEx(os(handle), reserved, bytesLow, bytesHigh, overlapped);
}

BOOL WinApiFileServices::__WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                                     LPOVERLAPPED overlapped) {
  return WriteFile(os(handle), buffer, toWrite, written, overlapped);
}

BOOL WinApiFileServices::__CloseHandle(FileServicesHandle& handle) {
  const BOOL closed = CloseHandle(os(handle));
  // Cleared only after the close succeeded, so a handle that failed to close keeps its details. On
  // failure nothing runs after CloseHandle, and its last error stands.
  if (closed) handle.resetRectreationInfo();
  return closed;
}

// Zero means success here, the reverse of the BOOL calls around it.
int WinApiFileServices::__SHFileOperation(LPSHFILEOPSTRUCTA operation) { return SHFileOperationA(operation); }

HRESULT WinApiFileServices::__SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path) {
  return SHGetFolderPathA(window, folder, token, flags, path);
}

BOOL WinApiFileServices::__SHGetSpecialFolderPath(HWND window, char* path, int folder, BOOL create) {
  return SHGetSpecialFolderPathA(window, path, folder, create);
}

int WinApiFileServices::__SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security) {
  return SHCreateDirectoryExA(window, path, security);
}

// qo_FileExists compares the file services' answer with exactly 1, so a different nonzero value
// from here would read as "missing".
BOOL WinApiFileServices::__PathFileExists(const char* path) { return PathFileExistsA(path); }

BOOL WinApiFileServices::__PathIsDirectory(const char* path) { return PathIsDirectoryA(path); }

// FALSE also covers a path that is missing or not a directory, so it does not prove that there are
// entries inside.
BOOL WinApiFileServices::__PathIsDirectoryEmpty(const char* path) { return PathIsDirectoryEmptyA(path); }

}  // namespace VaultStorageApi
